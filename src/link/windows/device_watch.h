// Arrivals and departures of HID interfaces on Windows. Where cfgmgr32 has
// CM_Register_Notification (Windows 8 on) the system calls back on its own threads; elsewhere
// a thread of ours re-enumerates once a second and the handler compares the lists.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace lumiset {

class DeviceWatch {
 public:
  enum class Mode { None, Notification, Polling };

  DeviceWatch() = default;
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Calls `changed` on a thread of the system or of its own after each arrival or departure
  // (Notification) or once a second (Polling), never twice at a time.
  void Start(std::function<void()> changed);
  // No call of `changed` runs or follows once this returns.
  void Stop();
  Mode WatchMode() const { return mode_; }

  // For the system's callback: one change to pass on.
  void Fire();

 private:
  Mode mode_ = Mode::None;
  std::mutex fireMutex_;
  std::function<void()> changed_;
  void* notification_ = nullptr;  // HCMNOTIFICATION
  void* stop_ = nullptr;          // event that ends the polling thread
  std::thread thread_;
};

}  // namespace lumiset
