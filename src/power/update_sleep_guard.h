// Holds the sleep lock while any update runs, for one window or many forms on one main thread.
// A front end reports each form's state after every change; the first form to start takes
// the lock, the last one to end (done, error, lost device, time-out) gives it back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "power/sleep_inhibitor.h"

namespace lumiset {

class UpdateSleepGuard {
 public:
  explicit UpdateSleepGuard(std::unique_ptr<SleepInhibitor> inhibitor);
  // Gives the lock back, whatever still runs.
  ~UpdateSleepGuard();
  UpdateSleepGuard(const UpdateSleepGuard&) = delete;
  UpdateSleepGuard& operator=(const UpdateSleepGuard&) = delete;

  // Whether the update of `source` (a form) runs now. Cheap when nothing changes, so it can be
  // called after every hand-over. A form that goes away reports false first.
  void Update(const void* source, bool running);

  bool AnyRunning() const { return !running_.empty(); }
  bool Held() const { return inhibitor_->Held(); }
  const SleepInhibitor& Inhibitor() const { return *inhibitor_; }

  // Called the first time the lock cannot be taken, with the reason; never again, so a
  // station running many updates says it once.
  std::function<void(const std::string& why)> OnUnavailable;

 private:
  std::unique_ptr<SleepInhibitor> inhibitor_;
  std::vector<const void*> running_;
  bool told_ = false;
};

}  // namespace lumiset
