// Systems without a known way to keep them awake: the update runs and the front end says why.
#include "power/sleep_inhibitor.h"

namespace lumiset {

namespace {

class NoSleepInhibitor final : public SleepInhibitor {
 public:
  bool Acquire() override { return false; }
  void Release() override {}
  bool Held() const override { return false; }
  std::string WhyNotHeld() const override {
    return "this build has no way to keep the system awake";
  }
};

}  // namespace

std::unique_ptr<SleepInhibitor> MakeSystemSleepInhibitor(const std::string& /*who*/) {
  return std::make_unique<NoSleepInhibitor>();
}

}  // namespace lumiset
