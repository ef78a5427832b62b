// The real HID backend on Linux: hidapi over hidraw for the devices, sysfs report descriptors
// for the report lengths, and a udev monitor for arrivals and departures.
//
// Each checked-out device holds two hidapi handles, one for writes on the main thread and one
// for the reader thread, because hidapi keeps its error state per handle. hidapi delivers the
// input reports of a device without numbered reports without their ID byte; the device puts
// a 0 in front, so the rest of the program always sees the report ID at byte 0.
//
// Tests run it against fake hidraw nodes under umockdev (tests/hidapi).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/device_roster.h"
#include "link/hid.h"
#include "link/hidapi/report_descriptor.h"
#include "link/hidapi/udev_monitor.h"
#include "link/main_thread_queue.h"

struct hid_device_;
struct udev;

namespace lumiset {

// What the system tells about a device besides its IDs; any of it may be empty.
struct DeviceStrings {
  std::string Serial;
  std::string Product;
  std::string Port;  // "1-4.2": the USB device's name in sysfs
};

class HidapiDevice final : public HidDevice {
 public:
  HidapiDevice(std::string path, HidAttributes attributes, ReportLengths lengths,
               DeviceStrings strings = {});
  ~HidapiDevice() override;

  HidAttributes Attributes() const override { return attributes_; }
  HidCaps Caps() const override;
  std::string Path() const override { return path_; }
  std::string SerialNumber() const override { return strings_.Serial; }
  std::string ProductString() const override { return strings_.Product; }
  std::string PortPath() const override { return strings_.Port; }
  std::size_t Write(const std::uint8_t* report, std::size_t length) override;
  bool StartRead(std::uint8_t* buffer, std::size_t length) override;
  ReadWait WaitRead(std::chrono::milliseconds timeout) override;
  void CancelRead() override;
  void InterruptWait() override { interrupted_.store(true); }

  const ReportLengths& Lengths() const { return lengths_; }

  // Main thread, while no reader runs. Opens the write and the read handle; on failure both
  // stay closed and *error says why, for the user (looking for the udev rule in ruleDirs).
  bool Open(std::string* error, const std::vector<std::string>& ruleDirs);
  void Close();
  // Any thread: the device departed. Reads fail from the next wait on, writes fail.
  void MarkGone() { gone_.store(true); }
  bool Gone() const { return gone_.load(); }

 private:
  const std::string path_;
  const HidAttributes attributes_;
  const ReportLengths lengths_;
  const DeviceStrings strings_;
  hid_device_* write_ = nullptr;
  hid_device_* read_ = nullptr;
  std::atomic<bool> gone_{false};
  std::atomic<bool> interrupted_{false};
  std::vector<std::uint8_t> out_;  // the whole output report, padded
  std::uint8_t* readBuffer_ = nullptr;
  std::size_t readLength_ = 0;
};

// Where udev reads rules from; a copy in /etc takes precedence.
std::vector<std::string> SystemUdevRuleDirs();
inline constexpr const char* kUdevRuleName = "70-lumiset-updater.rules";
// The installed copy of our rule in the first of dirs that has one; empty when none has.
std::string FindUdevRule(const std::vector<std::string>& dirs);

class HidapiController final : public HidController {
 public:
  // ruleDirs: where to look for the udev rule when a device may not be opened.
  explicit HidapiController(MainThreadQueue& queue,
                            std::vector<std::string> ruleDirs = SystemUdevRuleDirs());
  ~HidapiController() override;

  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override;
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t vendorId, std::uint16_t productId) override;
  std::string CheckOutError() const override { return error_; }
  void CheckIn(const std::shared_ptr<HidDevice>& device) override;
  void SetDeviceChangeHandler(std::function<void()> handler) override;
  void Start() override;

  // False when no udev monitor could be opened: arrivals and departures then go unseen.
  bool Watching() const { return monitor_.Listening(); }

 private:
  // Brings the list up to date with the system; `removed` names a node that departed. True
  // when the list changed.
  bool Refresh(const std::string& removed);

  const std::vector<std::string> ruleDirs_;
  struct udev* udev_ = nullptr;  // for descriptor look-ups; used by one thread at a time
  DeviceRoster<HidapiDevice> devices_;
  std::string error_;
  DeviceChangeRaiser changes_;
  UdevMonitor monitor_;
};

// The report lengths of a hidraw node ("/dev/hidraw3") from its sysfs report descriptor;
// all zero when the descriptor cannot be read.
ReportLengths ReadNodeReportLengths(struct udev* udev, const std::string& devNode);

// The USB device above a hidraw node ("/dev/hidraw3") as "BUS-PORT[.PORT...]"; empty when
// the node sits on no USB device.
std::string ReadNodePortPath(struct udev* udev, const std::string& devNode);

// What CheckOutError says when the node may not be opened (permission denied): with the udev
// rule installed (installedRule names it) the device wants replugging or the user the group;
// without it, how to install it.
std::string PermissionErrorText(const std::string& devNode, const std::string& installedRule);

}  // namespace lumiset
