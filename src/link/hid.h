// What the updater relies on of a HID device and of the controller that hands devices out.
//
// Report byte 0 is always the report ID, on writes and on reads (0 for a device without
// numbered reports), and every report is whole: a write sends OutputReportByteLength bytes, a
// read delivers InputReportByteLength bytes. Both lengths count the report-ID byte. A backend
// that sees it otherwise underneath (hidapi drops the ID byte on some reads) hides it here.
//
// Backends: hidapi (hidapi_controller.h, the real one) and sim/ (in-process devices).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lumiset {

// The supported devices: this vendor, and one product ID per device variant 0, 1, 2.
inline constexpr std::uint16_t kVendorId = 0x0416;
inline constexpr std::uint16_t kProductIds[3] = {0x0277, 0xFE02, 0xFE01};

// The variant of a supported product ID, or -1 for any other.
inline int VariantOfProductId(std::uint16_t productId) {
  for (int variant = 0; variant < 3; ++variant) {
    if (kProductIds[variant] == productId) return variant;
  }
  return -1;
}
// The product ID to look for on a device of this variant (variant 0's for anything else).
inline std::uint16_t ProductIdOfVariant(int variant) {
  return kProductIds[(variant == 1 || variant == 2) ? variant : 0];
}

struct HidAttributes {
  std::uint16_t VendorID = 0;
  std::uint16_t ProductID = 0;
};

struct HidCaps {
  std::uint16_t InputReportByteLength = 0;
  std::uint16_t OutputReportByteLength = 0;
};

enum class ReadWait {
  Completed,  // one whole input report is in the buffer
  Failed,     // the read ended without a report (device gone, I/O error)
  Pending,    // the wait ran out; the read is still pending
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;

  virtual HidAttributes Attributes() const = 0;
  virtual HidCaps Caps() const = 0;
  // A name that tells this device from others of the same IDs (hidraw node, simulator slot).
  virtual std::string Path() const = 0;
  // The USB serial number and product strings, empty where the device or backend has none.
  virtual std::string SerialNumber() const { return {}; }
  virtual std::string ProductString() const { return {}; }
  // Where the device sits on the USB tree ("1-4.2": bus, then the hub ports), empty when unknown.
  virtual std::string PortPath() const { return {}; }

  // Main thread. Sends one output report, report ID first; returns the bytes taken, 0 when
  // the write failed. Blocks until the system has taken the report.
  virtual std::size_t Write(const std::uint8_t* report, std::size_t length) = 0;

  // Reader thread. Starts one read of an input report of `length` bytes into `buffer`; false
  // when no read can be started (the device is gone). Reads use their own handle, so a write
  // may go out while a read is pending.
  virtual bool StartRead(std::uint8_t* buffer, std::size_t length) = 0;
  // Reader thread. Waits at most `timeout` for the pending read to end.
  virtual ReadWait WaitRead(std::chrono::milliseconds timeout) = 0;
  // Reader thread. Cancels the pending read; the buffer is not written afterwards.
  virtual void CancelRead() = 0;
  // Any thread. Makes the current or the next WaitRead return soon (Pending if nothing came),
  // so a reader that was told to stop need not sit out its wait. A backend that cannot do this
  // keeps the default: the reader then notices within one wait.
  virtual void InterruptWait() {}
};

// Hands out the attached devices. Events are delivered on the main thread.
class HidController {
 public:
  virtual ~HidController() = default;

  // Calls fn(device, index) for each attached device, checked-out ones included, in list
  // order (devices found at start in the system's order, later arrivals appended), until fn
  // returns false.
  virtual void Enumerate(const std::function<bool(HidDevice&, int)>& fn) = 0;

  // The first attached device in list order with both IDs that is not checked out, now marked
  // checked out; null when there is none or it could not be opened (CheckOutError says why).
  virtual std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t vendorId,
                                                  std::uint16_t productId) = 0;
  // Why the last CheckOutByID gave null: empty when no device matched, else a sentence for
  // the user (for instance a permission problem and its fix).
  virtual std::string CheckOutError() const = 0;
  // Gives a checked-out device back: its handles close; if it is still attached it can be
  // enumerated and checked out again.
  virtual void CheckIn(const std::shared_ptr<HidDevice>& device) = 0;

  // Called on the main thread after each arrival or departure, and once soon after Start().
  virtual void SetDeviceChangeHandler(std::function<void()> handler) = 0;
  virtual void Start() = 0;
};

}  // namespace lumiset
