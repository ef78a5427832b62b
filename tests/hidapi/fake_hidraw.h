// A fake hidraw device under umockdev, for testing the hidapi backend without hardware.
//
// The sysfs tree is hidraw node -> hid device (HID_ID, HID_NAME, HID_UNIQ, the binary report
// descriptor) -> USB interface -> USB device, so hidapi enumerates it as it would a real one.
// An ioctl handler answers the descriptor and info ioctls and receives every write (one whole
// output report, report ID included). Input reports travel through a packet-mode pipe that
// stands in for the node, so each read returns one report and poll() works. Given a SimModel,
// the device answers each output report as the real one would; without one it only records.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_model.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace lumiset::testing {

// Whether this process runs under umockdev-wrapper (the preload library is in place).
bool UnderUmockdev();

bool RunningAsRoot();
void SetFsUser(unsigned uid);

// One per test: the fake /sys and /dev that umockdev shows this process.
class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  UMockdevTestbed* Get() const { return tb_; }
  std::string Root() const;

 private:
  UMockdevTestbed* tb_;
};

struct FakeHidrawOptions {
  int Number = 0;  // hidrawN
  std::uint16_t VendorId = 0x0416;
  std::uint16_t ProductId = 0x0277;
  std::vector<std::uint8_t> Descriptor;
  // Report ID put in front of the model's answers; 0 sends them without an ID byte, as hidraw
  // does for a device without numbered reports.
  std::uint8_t InputReportId = 0;
  std::optional<SimOptions> Model;  // none: record writes, answer nothing
  std::string Serial;               // USB serial number; empty: "F" and the number
  std::string Port;  // the USB device's name ("1-4.2" sits behind hub 1-4); empty: "1-N"
};

FakeHidrawOptions Hidraw(int number, std::uint16_t productId, std::vector<std::uint8_t> descriptor,
                         std::optional<SimOptions> model = std::nullopt);

// Runs fn with this thread's file-system user set to "nobody" when the tests run as root, whom
// mode bits do not stop; an ordinary user runs it as is.
template <class F>
auto AsUnprivilegedUser(F&& fn) {
  const bool root = RunningAsRoot();
  if (root) SetFsUser(65534);
  auto result = fn();
  if (root) SetFsUser(0);
  return result;
}

// A 64-byte vendor-defined input and output report, not numbered: 65/65 with the ID byte.
std::vector<std::uint8_t> Vendor64Descriptor();

class FakeHidraw {
 public:
  // Adds the device to the testbed, which raises its "add" uevent.
  FakeHidraw(Testbed& testbed, FakeHidrawOptions options);
  ~FakeHidraw();
  FakeHidraw(const FakeHidraw&) = delete;
  FakeHidraw& operator=(const FakeHidraw&) = delete;

  std::string Node() const { return "/dev/hidraw" + std::to_string(options_.Number); }
  // Sets the node's mode bits. The testbed around it (its root and the ioctl socket) opens up
  // to everyone, so an unprivileged open gets as far as the node itself.
  void SetNodeMode(unsigned mode);

  // Queues bytes exactly as the kernel would hand them to a read.
  void Send(const std::vector<std::uint8_t>& wire);
  // Every write received, in order.
  std::vector<std::vector<std::uint8_t>> Writes() const;
  std::uint32_t Answers() const;
  std::vector<std::uint8_t> McuImage() const;

  // Departure: the "remove" uevent goes out and the sysfs tree goes; writes are refused
  // (ENODEV, as the kernel's). Unlike the kernel's node, which fails a pending read at once
  // (POLLHUP, then EIO), the pipe here cannot hang up while the program holds it open
  // read-write: a read ends only once the controller has seen the uevent. The kernel suite
  // (tests/kernel) covers the real order. umockdev also delivers the uevent to the kernel's
  // event group as well as to udevd's, so both monitors of the backend may see it.
  void Unplug();

 private:
  static int OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
  static int OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
  std::string UsbPath() const;
  std::string SysPath() const;

  Testbed& testbed_;
  const FakeHidrawOptions options_;
  UMockdevIoctlBase* handler_ = nullptr;
  int pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::optional<SimModel> model_;
  std::vector<std::vector<std::uint8_t>> writes_;
  bool unplugged_ = false;
};

}  // namespace lumiset::testing
