/*
 * Watches hidraw devices through libudev netlink monitors and hands each event to a handler on a
 * thread of its own. The constructor creates the udev context, the monitor for udevd's events and
 * a nonblocking wake pipe; it adds a monitor for kernel events only when udevd is not active. A
 * failure at any of the first three steps leaves monitor_ null, and the object stays idle. Start
 * launches Run, which polls the pipe and the monitor sockets. Stop writes a byte into the pipe and
 * joins, and the destructor calls Stop before it releases the descriptors.
 */
#include "link/hidapi/udev_monitor.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace lumiset {

namespace {

udev_monitor* HidrawMonitor(udev* udev, const char* source) {
  udev_monitor* monitor = udev_monitor_new_from_netlink(udev, source);
  if (monitor == nullptr) return nullptr;
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    udev_monitor_unref(monitor);
    return nullptr;
  }
  return monitor;
}

bool UdevdRunning(udev* udev) {
  udev_queue* queue = udev_queue_new(udev);
  // When the queue cannot be created, udevd is taken to be running, so no kernel monitor is added.
  if (queue == nullptr) return true;
  const bool active = udev_queue_get_udev_is_active(queue) != 0;
  udev_queue_unref(queue);
  return active;
}

}  // namespace

UdevMonitor::UdevMonitor() {
  udev_ = udev_new();
  if (udev_ == nullptr) return;
  monitor_ = HidrawMonitor(udev_, "udev");
  if (monitor_ == nullptr) return;
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
    udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    return;
  }
  if (!UdevdRunning(udev_)) kernel_ = HidrawMonitor(udev_, "kernel");
}

UdevMonitor::~UdevMonitor() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (kernel_ != nullptr) udev_monitor_unref(kernel_);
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
  // Retried only on EINTR. One byte is enough to make poll return on the read end.
  while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void UdevMonitor::Run() {
  udev_monitor* monitors[2] = {monitor_, kernel_};
  pollfd fds[3] = {{wake_[0], POLLIN, 0},
                   {udev_monitor_get_fd(monitor_), POLLIN, 0},
                   {kernel_ != nullptr ? udev_monitor_get_fd(kernel_) : -1, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i + 1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      if ((fds[i + 1].revents & POLLIN) == 0) continue;
      udev_device* device = udev_monitor_receive_device(monitors[i]);
      if (device == nullptr) continue;
      UdevEvent event;
      if (const char* action = udev_device_get_action(device)) event.Action = action;
      if (const char* node = udev_device_get_devnode(device)) event.DevNode = node;
      // Action and node have already been copied into the event as strings, so the device is
      // released before the handler runs.
      udev_device_unref(device);
      handler_(event);
    }
  }
}

}  // namespace lumiset
