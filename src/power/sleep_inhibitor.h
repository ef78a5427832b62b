// Keeping the machine from sleeping while a device is being written: a laptop that suspends
// in the middle of an update leaves a half-written device. On Linux the lock is the login
// manager's inhibitor (a file descriptor: held while open), on Windows the thread's execution
// state; elsewhere there is none. Not getting the lock is no error: the update runs anyway and
// the front end may say why. Main thread only.
#pragma once

#include <memory>
#include <string>

namespace lumiset {

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Takes the lock; true when it is held (also when it already was).
  virtual bool Acquire() = 0;
  // Gives the lock back; nothing when it is not held.
  virtual void Release() = 0;
  virtual bool Held() const = 0;
  // Why the last Acquire failed, for people; empty when it succeeded.
  virtual std::string WhyNotHeld() const = 0;
};

// The reason the system is given for the lock.
inline constexpr const char* kSleepInhibitReason = "Updating device firmware";

// This system's lock. `who` names the program in the system's list of locks.
std::unique_ptr<SleepInhibitor> MakeSystemSleepInhibitor(const std::string& who);

}  // namespace lumiset
