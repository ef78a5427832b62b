// The answer time-out of a running update, driven the way a host loop drives it: the host asks
// MsUntilTimer how long it may wait and calls CheckTimers, and the fake clock stands in for
// the time a slow device takes.
#include <gtest/gtest.h>

#include "app/flow_checks.h"

namespace lumiset::testing {
namespace {

struct SlowCase {
  std::uint32_t perAnswerMs;
  bool timesOut;
};

class SlowDevice : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowDevice, EachAnswerHasTheWholeTimeOutAndStartsItAgain) {
  const SlowCase& c = GetParam();
  Harness h;
  h.clock.tick = 0xFFFFFFFFu - 50000;  // the tick count wraps during the run
  h.form->AnswerTimeoutMs = 20000;
  h.Connect("0");
  h.ChooseImage(Pattern(300));
  StepLog log(h);
  // Every answer takes this long to come: the clock moves on, and the timers are looked at
  // (as the window's event loop would) before the next hand-over, which the reader can only
  // queue behind this check. Without it an instant answer could be handed over first.
  log.after = [&] {
    h.clock.tick += c.perAnswerMs;
    h.queue.Post([&] { h.form->CheckTimers(); });
  };
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunUntil([&] {
    h.form->CheckTimers();
    return !h.dialogs.shown.empty();
  }));
  const std::string text = h.dialogs.shown[0].text;
  if (c.timesOut) {
    EXPECT_EQ(text, "Device not responding!!");
    EXPECT_EQ(h.form->Engine.UpdateStep, 0);
    ExpectLinkEndedAndIdle(h);
  } else {
    EXPECT_EQ(text.rfind("Process Done!! [ ", 0), 0u) << text;
  }
  h.Drain();
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Times, SlowDevice,
                         ::testing::Values(SlowCase{19999, false}, SlowCase{20000, true}),
                         [](const auto& info) {
                           return "answersAfter" + std::to_string(info.param.perAnswerMs) + "ms";
                         });

TEST(AnswerTimeOut, NotArmedWhileIdleOrOnAFlowDsFinalCheck) {
  Harness h;
  auto device = h.Connect("1,silent=0x93");
  EXPECT_EQ(h.form->MsUntilTimer(), -1);  // linked and idle in step 200
  h.ChooseImage(Pattern(393216));
  h.form->ProgBtnClick();
  EXPECT_EQ(h.form->MsUntilTimer(), 30000);
  ASSERT_TRUE(h.RunUntil([&] { return h.form->Engine.UpdateStep == 304; }));
  EXPECT_EQ(h.form->MsUntilTimer(), 180000);  // Timer1 alone
  h.form->LinkBtnClick();                     // DisConnect stops both
  EXPECT_EQ(h.form->MsUntilTimer(), -1);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

}  // namespace
}  // namespace lumiset::testing
