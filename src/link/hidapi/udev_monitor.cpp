#include "link/hidapi/udev_monitor.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace lumiset {

UdevMonitor::UdevMonitor() {
  udev_ = udev_new();
  if (udev_ == nullptr) return;
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_ == nullptr) return;
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
    udev_monitor_unref(monitor_);
    monitor_ = nullptr;
  }
}

UdevMonitor::~UdevMonitor() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
}

void UdevMonitor::Start(std::function<void(const UdevEvent&)> handler) {
  if (monitor_ == nullptr || thread_.joinable()) return;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { Run(); });
}

void UdevMonitor::Stop() {
  if (!thread_.joinable()) return;
  const char stop = 1;
  while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void UdevMonitor::Run() {
  pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) continue;
    UdevEvent event;
    if (const char* action = udev_device_get_action(device)) event.Action = action;
    if (const char* node = udev_device_get_devnode(device)) event.DevNode = node;
    udev_device_unref(device);
    handler_(event);
  }
}

}  // namespace lumiset
