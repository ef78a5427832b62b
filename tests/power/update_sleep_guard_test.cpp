// The guard's bookkeeping over one or many forms, against a recording lock.
#include "power/update_sleep_guard.h"

#include <gtest/gtest.h>

namespace lumiset {
namespace {

// What the guard did to its lock; outlives the guard.
struct LockLog {
  bool available = true;
  bool held = false;
  int acquires = 0;
  int releases = 0;
};

class RecordingInhibitor final : public SleepInhibitor {
 public:
  explicit RecordingInhibitor(LockLog& log) : log_(log) {}
  bool Acquire() override {
    ++log_.acquires;
    log_.held = log_.available;
    return log_.held;
  }
  void Release() override {
    if (log_.held) ++log_.releases;
    log_.held = false;
  }
  bool Held() const override { return log_.held; }
  std::string WhyNotHeld() const override { return log_.available ? "" : "no lock here"; }

 private:
  LockLog& log_;
};

struct Fixture {
  LockLog log;
  UpdateSleepGuard guard{std::make_unique<RecordingInhibitor>(log)};
};

TEST(UpdateSleepGuard, FirstStartTakesTheLockAndLastEndGivesItBack) {
  Fixture f;
  const int a = 0, b = 0;  // two forms
  struct Report {
    const void* form;
    bool running;
    bool held;
    int acquires;
    int releases;
  };
  const Report reports[] = {
      {&a, false, false, 0, 0},  // idle changes take nothing
      {&a, true, true, 1, 0},    // Start
      {&a, true, true, 1, 0},    // every further answer: no new call
      {&b, true, true, 1, 0},    // a second form starts under the same lock
      {&a, false, true, 1, 0},   // the first ends, the second still runs
      {&a, false, true, 1, 0},  {&b, false, false, 1, 1},  // the last one ends
      {&b, true, true, 2, 1},                              // a new update takes it again
      {&b, false, false, 2, 2},
  };
  for (std::size_t i = 0; i < std::size(reports); ++i) {
    const Report& r = reports[i];
    f.guard.Update(r.form, r.running);
    EXPECT_EQ(f.log.held, r.held) << "report " << i;
    EXPECT_EQ(f.log.acquires, r.acquires) << "report " << i;
    EXPECT_EQ(f.log.releases, r.releases) << "report " << i;
  }
}

TEST(UpdateSleepGuard, AMissingLockIsToldOnceAndAskedForAgainAtTheNextStartOnly) {
  Fixture f;
  f.log.available = false;
  std::vector<std::string> told;
  f.guard.OnUnavailable = [&](const std::string& why) { told.push_back(why); };
  const int form = 0;
  f.guard.Update(&form, true);
  f.guard.Update(&form, true);
  EXPECT_EQ(f.log.acquires, 1);
  EXPECT_TRUE(f.guard.AnyRunning());  // the update goes on without it
  f.guard.Update(&form, false);
  f.guard.Update(&form, true);
  EXPECT_EQ(f.log.acquires, 2);
  EXPECT_EQ(told, std::vector<std::string>{"no lock here"});

  f.log.available = true;  // e.g. the login manager came up meanwhile
  f.guard.Update(&form, false);
  f.guard.Update(&form, true);
  EXPECT_TRUE(f.guard.Held());
}

TEST(UpdateSleepGuard, GoingAwayWhileAnUpdateRunsGivesTheLockBack) {
  LockLog log;
  {
    UpdateSleepGuard guard(std::make_unique<RecordingInhibitor>(log));
    const int form = 0;
    guard.Update(&form, true);
    ASSERT_TRUE(log.held);
  }
  EXPECT_FALSE(log.held);
  EXPECT_EQ(log.releases, 1);
}

}  // namespace
}  // namespace lumiset
