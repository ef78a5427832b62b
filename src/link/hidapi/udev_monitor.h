// Arrivals and departures of hidraw nodes, from a libudev monitor watched by a thread of its
// own. The thread polls the monitor's socket and a wake pipe (so the destructor can stop it
// at once) and calls the handler for each event, on that thread.
//
// The monitor listens to udevd's events, which come once the rules (the node's permissions)
// are applied. A system without udevd (a container, an initramfs, a minimal install) sends
// none of those: there a second monitor takes the kernel's own events, so arrivals and
// departures are still seen.
#pragma once

#include <functional>
#include <string>
#include <thread>

struct udev;
struct udev_monitor;

namespace lumiset {

struct UdevEvent {
  std::string Action;   // "add", "remove", "change", ...
  std::string DevNode;  // "/dev/hidraw3"; empty when the event names none
};

class UdevMonitor {
 public:
  // Starts listening at once; events wait in the socket until Start().
  UdevMonitor();
  ~UdevMonitor();

  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;

  // False when libudev could not give a monitor; the handler is then never called.
  bool Listening() const { return monitor_ != nullptr; }
  // Starts the thread; handler runs on it, once per event, in order.
  void Start(std::function<void(const UdevEvent&)> handler);
  // Stops the thread and waits for it; the handler is not called afterwards.
  void Stop();

 private:
  void Run();

  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  struct udev_monitor* kernel_ = nullptr;  // only while udevd is not running
  int wake_[2] = {-1, -1};
  std::function<void(const UdevEvent&)> handler_;
  std::thread thread_;
};

}  // namespace lumiset
