// The Linux lock: org.freedesktop.login1.Manager.Inhibit on the system bus (the bus named by
// DBUS_SYSTEM_BUS_ADDRESS when set), asking to block sleep and idle. The login manager hands
// back a file descriptor; the lock lasts until every copy of it is closed.
#pragma once

#include <string>

#include "power/sleep_inhibitor.h"

namespace lumiset {

class LogindSleepInhibitor final : public SleepInhibitor {
 public:
  explicit LogindSleepInhibitor(std::string who);
  ~LogindSleepInhibitor() override;
  LogindSleepInhibitor(const LogindSleepInhibitor&) = delete;
  LogindSleepInhibitor& operator=(const LogindSleepInhibitor&) = delete;

  bool Acquire() override;
  void Release() override;
  bool Held() const override { return fd_ >= 0; }
  std::string WhyNotHeld() const override { return why_; }

  // The descriptor that holds the lock, -1 when none; for tests.
  int Descriptor() const { return fd_; }

  static constexpr const char* kWhat = "sleep:idle";
  static constexpr const char* kMode = "block";

 private:
  std::string who_;
  std::string why_;
  int fd_ = -1;
};

}  // namespace lumiset
