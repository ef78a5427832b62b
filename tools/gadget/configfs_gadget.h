// A USB HID gadget made through configfs (the kernel's libcomposite and its hid function): the
// device's identity, one configuration with one HID interface, bound to a device controller
// (UDC). Binding is plugging in, unbinding is unplugging; the destructor unplugs and removes
// the gadget. The device side talks through /dev/hidgN, which the binding creates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumiset::gadget {

struct GadgetIdentity {
  std::uint16_t VendorId = 0;
  std::uint16_t ProductId = 0;
  std::uint16_t Device = 0x0100;  // bcdDevice
  std::string Manufacturer;
  std::string Product;
  std::string Serial;
  std::vector<std::uint8_t> ReportDescriptor;
  std::uint16_t ReportLength = 0;  // bytes on the wire, without a report ID
  std::string MaxSpeed;            // "full-speed", "high-speed"; empty: the controller's best
};

class ConfigfsGadget {
 public:
  // Creates the gadget under /sys/kernel/config/usb_gadget. Throws std::runtime_error with a
  // sentence for the user (configfs or libcomposite missing, no permission).
  explicit ConfigfsGadget(const GadgetIdentity& identity);
  ~ConfigfsGadget();
  ConfigfsGadget(const ConfigfsGadget&) = delete;
  ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

  // Plugs the gadget into `udc`, or into the first free controller when empty. Throws
  // std::runtime_error when none is free or the named one is taken.
  void Bind(const std::string& udc);
  // Unplugs it; the host sees the device leave. Nothing when not bound.
  void Unbind();
  const std::string& Udc() const { return udc_; }
  // The device side's node, /dev/hidgN, once bound.
  std::string DeviceNode() const;

 private:
  void Remove();

  std::string dir_;
  std::string udc_;
  std::vector<std::string> made_;  // directories and links, in the order made
};

// The controllers the kernel offers (/sys/class/udc), sorted by name.
std::vector<std::string> ListUdcs();

}  // namespace lumiset::gadget
