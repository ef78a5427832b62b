#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "power/logind_inhibitor.h"

namespace lumiset {

namespace {

// The login manager answers in milliseconds; one that hangs must not hold up Start for long.
constexpr std::uint64_t kCallTimeoutUs = 3'000'000;

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

std::string ErrnoText(int negativeErrno) {
  return std::strerror(-negativeErrno);
}

}  // namespace

LogindSleepInhibitor::LogindSleepInhibitor(std::string who) : who_(std::move(who)) {}

LogindSleepInhibitor::~LogindSleepInhibitor() {
  Release();
}

bool LogindSleepInhibitor::Acquire() {
  if (fd_ >= 0) return true;
  why_.clear();

  sd_bus* rawBus = nullptr;
  int r = sd_bus_open_system(&rawBus);
  std::unique_ptr<sd_bus, BusUnref> bus(rawBus);
  if (r < 0) {
    why_ = "no system bus (" + ErrnoText(r) + ")";
    return false;
  }
  sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);

  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
  sd_bus_message* rawReply = nullptr;
  r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &rawReply, "ssss",
                         kWhat, who_.c_str(), kSleepInhibitReason, kMode);
  std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
  if (r < 0) {
    why_ = std::string("the login manager refused or is absent (") +
           (error.message != nullptr ? error.message : ErrnoText(r).c_str()) + ")";
    sd_bus_error_free(&error);
    return false;
  }

  int fd = -1;
  r = sd_bus_message_read(reply.get(), "h", &fd);
  if (r < 0) {
    why_ = "the login manager's answer carries no descriptor (" + ErrnoText(r) + ")";
    return false;
  }
  // The reply owns its descriptor and closes it with the reply: keep a copy of our own, not
  // inherited by programs we start.
  fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0) {
    why_ = "cannot keep the login manager's descriptor (" + ErrnoText(-errno) + ")";
    return false;
  }
  return true;
}

void LogindSleepInhibitor::Release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

std::unique_ptr<SleepInhibitor> MakeSystemSleepInhibitor(const std::string& who) {
  return std::make_unique<LogindSleepInhibitor>(who);
}

}  // namespace lumiset
