// Windows: the thread's execution state keeps the system from sleeping while the flag is set.
// It belongs to the calling thread, which is the main thread for every call here.
#include <windows.h>

#include <string>

#include "power/sleep_inhibitor.h"

namespace lumiset {

namespace {

class ExecutionStateInhibitor final : public SleepInhibitor {
 public:
  ~ExecutionStateInhibitor() override { Release(); }

  bool Acquire() override {
    if (held_) return true;
    why_.clear();
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
      why_ = "the system refused to stay awake (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    held_ = true;
    return true;
  }

  void Release() override {
    if (!held_) return;
    SetThreadExecutionState(ES_CONTINUOUS);
    held_ = false;
  }

  bool Held() const override { return held_; }
  std::string WhyNotHeld() const override { return why_; }

 private:
  bool held_ = false;
  std::string why_;
};

}  // namespace

std::unique_ptr<SleepInhibitor> MakeSystemSleepInhibitor(const std::string& /*who*/) {
  return std::make_unique<ExecutionStateInhibitor>();
}

}  // namespace lumiset
