// The HID backend on Windows: SetupAPI lists the HID interfaces, hid.dll gives IDs, report
// lengths (HidP_GetCaps counts the report-ID byte, as the rest of the program does) and strings,
// and overlapped ReadFile/WriteFile move the reports. Windows already puts the report ID at
// byte 0 both ways; writes are padded to the whole output report, which Windows requires.
//
// A device holds one overlapped handle: the main thread writes while the reader thread keeps
// one read pending on it. A read that fails (the device was pulled: Windows ends the pending
// read with an error) ends as ReadWait::Failed.
//
// Tests run it under Wine against the fake hidraw devices of the Linux tests (tests/windows).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/device_roster.h"
#include "link/hid.h"
#include "link/main_thread_queue.h"
#include "link/windows/device_watch.h"

namespace lumiset {

// What enumeration learns of one HID interface without opening it for reading or writing.
struct WindowsHidInfo {
  std::string Path;  // the interface path, \\?\hid#vid_0416&pid_fe02#...
  HidAttributes Attributes;
  HidCaps Caps;
  std::string Product;
  std::string Serial;
  std::string Port;  // the USB port path ("1-4.2"), empty where the system does not say
};

class WindowsHidDevice final : public HidDevice {
 public:
  explicit WindowsHidDevice(WindowsHidInfo info);
  ~WindowsHidDevice() override;
  WindowsHidDevice(const WindowsHidDevice&) = delete;
  WindowsHidDevice& operator=(const WindowsHidDevice&) = delete;

  HidAttributes Attributes() const override { return info_.Attributes; }
  HidCaps Caps() const override { return info_.Caps; }
  std::string Path() const override { return info_.Path; }
  std::string SerialNumber() const override { return info_.Serial; }
  std::string ProductString() const override { return info_.Product; }
  std::string PortPath() const override { return info_.Port; }

  std::size_t Write(const std::uint8_t* report, std::size_t length) override;
  bool StartRead(std::uint8_t* buffer, std::size_t length) override;
  ReadWait WaitRead(std::chrono::milliseconds timeout) override;
  void CancelRead() override;
  void InterruptWait() override;

  // Main thread, while no reader runs. Opens the device for reading and writing; on failure
  // it stays closed and *error says why, for the user.
  bool Open(std::string* error);
  void Close();
  // Any thread: the device departed. Reads fail from the next wait on, writes fail.
  void MarkGone() { gone_.store(true); }
  bool Gone() const { return gone_.load(); }

 private:
  // Waits for the pending read to end after a cancel, so its buffer is no longer written.
  void FinishPendingRead();

  const WindowsHidInfo info_;
  void* handle_;      // INVALID_HANDLE_VALUE while closed
  void* writeEvent_;  // manual-reset, one per direction
  void* readEvent_;
  void* interruptEvent_;  // auto-reset: wakes the current or the next WaitRead once
  std::atomic<bool> gone_{false};
  std::vector<std::uint8_t> out_;  // the whole output report, padded
  std::vector<std::uint8_t> in_;   // what Windows reads into: the whole input report
  struct Overlapped;
  std::unique_ptr<Overlapped> writeOv_;
  std::unique_ptr<Overlapped> readOv_;
  bool readPending_ = false;
  bool readDone_ = false;  // the read ended at once, in StartRead
  std::uint8_t* readBuffer_ = nullptr;
  std::size_t readLength_ = 0;
};

class WindowsHidController final : public HidController {
 public:
  explicit WindowsHidController(MainThreadQueue& queue);
  ~WindowsHidController() override;

  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override;
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t vendorId, std::uint16_t productId) override;
  std::string CheckOutError() const override { return error_; }
  void CheckIn(const std::shared_ptr<HidDevice>& device) override;
  void SetDeviceChangeHandler(std::function<void()> handler) override;
  void Start() override;

  // How arrivals and departures are seen: a configuration-manager notification, or a
  // periodic re-enumeration where the system has none.
  DeviceWatch::Mode WatchMode() const { return watch_.WatchMode(); }

 private:
  // Brings the list up to date with the system; true when anything arrived or departed.
  bool Refresh();

  std::mutex refreshMutex_;  // one enumeration at a time (main thread, watch thread)
  DeviceRoster<WindowsHidDevice> devices_;
  std::string error_;
  DeviceChangeRaiser changes_;
  DeviceWatch watch_;
};

// The paths of the HID interfaces attached now, in the system's order.
std::vector<std::string> EnumerateHidPaths();
// What can be learnt of one interface without opening it for reading or writing; nothing when
// it cannot be opened at all (it has gone).
std::optional<WindowsHidInfo> QueryHidInterface(const std::string& path);
// Both together.
std::vector<WindowsHidInfo> EnumerateHidInterfaces();

// The sentence CheckOutError gives when Windows refuses to open the device.
std::string AccessDeniedText(const std::string& path);

}  // namespace lumiset
