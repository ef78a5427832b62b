#include "power/update_sleep_guard.h"

#include <algorithm>
#include <utility>

namespace lumiset {

UpdateSleepGuard::UpdateSleepGuard(std::unique_ptr<SleepInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)) {}

UpdateSleepGuard::~UpdateSleepGuard() {
  inhibitor_->Release();
}

void UpdateSleepGuard::Update(const void* source, bool running) {
  const auto it = std::find(running_.begin(), running_.end(), source);
  const bool wasRunning = it != running_.end();
  if (running == wasRunning) return;

  if (running) {
    running_.push_back(source);
    // One try per start: a lock that cannot be had now is not asked for at every answer.
    if (running_.size() == 1 && !inhibitor_->Acquire() && !told_) {
      told_ = true;
      if (OnUnavailable) OnUnavailable(inhibitor_->WhyNotHeld());
    }
    return;
  }
  running_.erase(it);
  if (running_.empty()) inhibitor_->Release();
}

}  // namespace lumiset
