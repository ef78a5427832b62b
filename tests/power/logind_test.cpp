// The login manager's lock end to end: a window form on simulated devices, a guard fed from
// the form's change callback as the front ends do, and a fake login manager on a private
// system bus. The lock must be taken at Start and its descriptor closed at every ending.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "power/fake_logind.h"
#include "power/logind_inhibitor.h"
#include "power/update_sleep_guard.h"
#include "support/harness.h"
#include "update/texts.h"

namespace lumiset::testing {
namespace {

const ListedInhibitor kListed{"sleep:idle", "lumiset-test", "Updating device firmware", "block"};

// What the front ends report: a flow is under way on a link. A time-out ends the link but
// leaves the flow's step behind, so the step alone would keep the lock forever.
bool UpdateUnderWay(const TMainForm& form) {
  return form.Engine.UpdateRunning() && form.ActiveDevice != nullptr;
}

// A form whose every change is reported to the guard.
struct GuardedForm {
  explicit GuardedForm(std::unique_ptr<SleepInhibitor> inhibitor) : guard(std::move(inhibitor)) {
    h.form->OnChanged = [this] { guard.Update(h.form.get(), UpdateUnderWay(*h.form)); };
  }
  ~GuardedForm() { h.form->OnChanged = nullptr; }
  GuardedForm(const GuardedForm&) = delete;
  GuardedForm& operator=(const GuardedForm&) = delete;

  UpdateSleepGuard guard;
  Harness h;
};

class UnderFakeLogind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logind_ = std::make_unique<FakeLogind>(); }
  static void TearDownTestSuite() { logind_.reset(); }
  void SetUp() override {
    if (!logind_->SkipReason().empty()) GTEST_SKIP() << logind_->SkipReason();
    ASSERT_TRUE(logind_->Failure().empty()) << logind_->Failure();
    env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", logind_->Address());
  }
  void TearDown() override { env_.reset(); }

  static FakeLogind& Logind() { return *logind_; }

 private:
  static std::unique_ptr<FakeLogind> logind_;
  std::unique_ptr<ScopedEnv> env_;
};
std::unique_ptr<FakeLogind> UnderFakeLogind::logind_;

TEST_F(UnderFakeLogind, TheLockIsAskedForAsSleepAndIdleAndEndsWithItsDescriptor) {
  LogindSleepInhibitor lock("lumiset-test");
  ASSERT_TRUE(lock.Acquire()) << lock.WhyNotHeld();
  ASSERT_TRUE(lock.Acquire());  // held already: no second lock
  EXPECT_TRUE(lock.Held());
  EXPECT_EQ(lock.WhyNotHeld(), "");
  EXPECT_EQ(Logind().Inhibitors(), std::vector<ListedInhibitor>{kListed});

  OpenFileWatch watch;
  watch.Remember(lock.Descriptor());
  lock.Release();
  EXPECT_FALSE(lock.Held());
  EXPECT_FALSE(watch.StillOpen());  // no copy left behind, not even the bus message's
  EXPECT_TRUE(Logind().WaitUntilNoneHeld());
  lock.Release();  // harmless when not held
}

struct Ending {
  std::string name;
  std::string setup;
  std::size_t size;
  std::string verdict;  // the box that ends it (its beginning)
  bool timesOut = false;
};
void PrintTo(const Ending& e, std::ostream* os) {
  *os << e.name;
}

class LockDuringUpdate : public UnderFakeLogind, public ::testing::WithParamInterface<Ending> {};

TEST_P(LockDuringUpdate, TakenAtStartAndClosedAtTheEnding) {
  const Ending& e = GetParam();
  auto owned = std::make_unique<LogindSleepInhibitor>("lumiset-test");
  LogindSleepInhibitor& lock = *owned;
  GuardedForm g(std::move(owned));
  Harness& h = g.h;
  auto device = h.Connect(e.setup);
  h.ChooseImage(Pattern(e.size));
  EXPECT_FALSE(lock.Held());  // linking is no update

  h.form->ProgBtnClick();
  ASSERT_TRUE(lock.Held()) << lock.WhyNotHeld();
  EXPECT_EQ(Logind().Inhibitors(), std::vector<ListedInhibitor>{kListed});
  OpenFileWatch watch;
  watch.Remember(lock.Descriptor());

  if (e.timesOut) {
    ASSERT_TRUE(h.RunUntil([&] { return h.form->Controls.Timer1.Enabled; }));
    h.Drain();
    EXPECT_TRUE(lock.Held());  // still waiting for the device's verdict
    h.clock.tick += 180000;
    ASSERT_TRUE(h.CheckTimers());
  } else {
    ASSERT_TRUE(h.RunUntil([&] { return !UpdateUnderWay(*h.form); }));
  }

  ASSERT_FALSE(h.dialogs.shown.empty());
  EXPECT_EQ(h.dialogs.shown.back().text.rfind(e.verdict, 0), 0u) << h.dialogs.shown.back().text;
  EXPECT_FALSE(lock.Held());
  EXPECT_FALSE(watch.StillOpen());
  EXPECT_TRUE(Logind().WaitUntilNoneHeld());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, LockDuringUpdate,
    ::testing::Values(Ending{"DoneFlowA", "0", 100, text::DonePrefix},
                      Ending{"DoneFlowD", "2", 393216, text::DonePrefix},
                      Ending{"ErrorFlowC", "1,bad-channel=1", 1000, text::ErrorPrefix},
                      Ending{"BoardNotFoundFlowB", "0,board-after=0", 393216, text::BoardNotFound},
                      Ending{"LostDeviceFlowD", "1,drop-after=3", 393216, text::DeviceLost},
                      Ending{"LostDeviceFlowA", "0,drop-after=2", 100, text::DeviceLost},
                      Ending{"TimeOutFlowD", "1,silent=147", 393216, text::TimeOut, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(UnderFakeLogind, TwoFormsShareTheLockUntilTheLastEnds) {
  auto owned = std::make_unique<LogindSleepInhibitor>("lumiset-test");
  LogindSleepInhibitor& lock = *owned;
  UpdateSleepGuard guard(std::move(owned));
  Harness waiting, quick;
  for (Harness* h : {&waiting, &quick}) {
    h->form->OnChanged = [h, &guard] { guard.Update(h->form.get(), UpdateUnderWay(*h->form)); };
  }
  waiting.Connect("1,silent=147");
  waiting.ChooseImage(Pattern(393216));
  waiting.form->ProgBtnClick();
  ASSERT_TRUE(waiting.RunUntil([&] { return waiting.form->Controls.Timer1.Enabled; }));
  quick.Connect("0");
  quick.ChooseImage(Pattern(100));
  quick.form->ProgBtnClick();
  ASSERT_TRUE(quick.RunFlow());
  EXPECT_TRUE(lock.Held());
  EXPECT_EQ(Logind().Inhibitors(), std::vector<ListedInhibitor>{kListed});

  waiting.clock.tick += 180000;
  ASSERT_TRUE(waiting.CheckTimers());
  EXPECT_FALSE(lock.Held());
  EXPECT_TRUE(Logind().WaitUntilNoneHeld());
  for (Harness* h : {&waiting, &quick}) h->form->OnChanged = nullptr;
}

// Where no login manager answers, the update runs as it would with one, and the reason is
// told once however many updates run.
struct NoLock {
  std::string name;
  bool bus;             // a system bus, without a login manager on it
  std::string because;  // part of the reason
};
void PrintTo(const NoLock& c, std::ostream* os) {
  *os << c.name;
}

class WithoutLoginManager : public ::testing::TestWithParam<NoLock> {};

TEST_P(WithoutLoginManager, TheUpdateRunsAndTheReasonIsToldOnce) {
  const NoLock& c = GetParam();
  std::unique_ptr<FakeLogind> bareBus;
  std::string address = "unix:path=/nonexistent/lumiset-test/system_bus_socket";
  if (c.bus) {
    bareBus = std::make_unique<FakeLogind>(false);
    if (!bareBus->SkipReason().empty()) GTEST_SKIP() << bareBus->SkipReason();
    ASSERT_TRUE(bareBus->Failure().empty()) << bareBus->Failure();
    address = bareBus->Address();
  }
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", address);
  GuardedForm g(std::make_unique<LogindSleepInhibitor>("lumiset-test"));
  std::vector<std::string> told;
  g.guard.OnUnavailable = [&](const std::string& why) { told.push_back(why); };
  Harness& h = g.h;
  h.Connect("1");
  h.ChooseImage(Pattern(1000));
  for (int run = 0; run < 2; ++run) {
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunFlow());
  }
  ASSERT_EQ(h.dialogs.shown.size(), 2u);
  for (const auto& shown : h.dialogs.shown) {
    EXPECT_EQ(shown.text.rfind(text::DonePrefix, 0), 0u) << shown.text;
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(c.because), std::string::npos) << told[0];
  EXPECT_FALSE(g.guard.Held());
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutLoginManager,
                         ::testing::Values(NoLock{"NoSystemBus", false, "no system bus"},
                                           NoLock{"NoLoginManagerOnTheBus", true,
                                                  "org.freedesktop.login1"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumiset::testing
