// The answer time-out of a running update, driven the way a host loop drives it: the host asks
// MsUntilTimer how long it may wait and calls CheckTimers, and the fake clock stands in for
// the time a slow device takes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/flow_checks.h"

namespace lumiset::testing {
namespace {

// Every answer is already waiting (queued in the device or handed over) when the clock has
// jumped to or past the time-out: it is read before the time-out is judged, as after a pause of
// the whole process (a stopped and resumed program, a suspended machine).
class SlowDevice : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SlowDevice, AnAnswerThatHasArrivedIsReadBeforeTheTimeOutIsJudged) {
  const std::uint32_t perAnswerMs = GetParam();
  Harness h;
  h.clock.tick = 0xFFFFFFFFu - 50000;  // the tick count wraps during the run
  h.form->AnswerTimeoutMs = 20000;
  h.Connect("0");
  h.ChooseImage(Pattern(300));
  StepLog log(h);
  // After each step the clock moves on, and the timers are looked at (as the window's event
  // loop would) before the next hand-over, which the reader can only queue behind this check.
  log.after = [&] {
    h.clock.tick += perAnswerMs;
    h.queue.Post([&] { h.form->CheckTimers(); });
  };
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunUntil([&] {
    h.form->CheckTimers();
    return !h.dialogs.shown.empty();
  }));
  const std::string text = h.dialogs.shown[0].text;
  EXPECT_EQ(text.rfind("Process Done!! [ ", 0), 0u) << text;
  h.Drain();
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Times, SlowDevice, ::testing::Values(19999u, 20000u, 3600000u),
                         [](const auto& info) {
                           return "answersAfter" + std::to_string(info.param) + "ms";
                         });

// A command that gets no answer: the time-out fires at its time, once the reader's last look
// has found nothing, and not a millisecond before. Every position in flow A.
TEST(AnswerTimeOut, FiresAtItsTimeWhenNoAnswerCame) {
  for (std::uint32_t answered = 0; answered < 6; ++answered) {
    SCOPED_TRACE(answered);
    Harness h;
    h.hid.SetRecording(true);
    h.form->AnswerTimeoutMs = 20000;
    auto device = h.Connect("0,silent-after=" + std::to_string(answered));
    h.ChooseImage(Pattern(100));  // 0x80 0x82 3 x 0x83 0x84
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunUntil([&] { return device->Received().size() == answered + 1; }));
    h.Drain();
    EXPECT_EQ(h.form->MsUntilTimer(), 20000);
    h.clock.tick += 19999;
    h.form->CheckTimers();
    h.queue.WaitAndDrain(std::chrono::milliseconds(50));
    EXPECT_TRUE(h.dialogs.shown.empty());
    h.clock.tick += 1;
    h.form->CheckTimers();
    EXPECT_EQ(h.form->MsUntilTimer(), -1);  // the look is under way: nothing is due before it
    ASSERT_TRUE(
        h.queue.DrainUntil([&] { return !h.dialogs.shown.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Device not responding!!"});
    ExpectLinkEndedAndIdle(h);
  }
}

// Flow D's final check runs under Timer1: an answer handed over when the clock is already past
// it is read first too.
TEST(AnswerTimeOut, FlowDsCheckAnswerWaitingPastTimer1IsRead) {
  Harness h;
  auto device = h.Connect("1,silent=0x93");
  const auto image = Pattern(393216);
  h.ChooseImage(image);
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunUntil([&] { return h.form->Engine.UpdateStep == 304; }));
  std::vector<std::uint8_t> answer(1025, 0);
  for (int channel = 0; channel < 4; ++channel) PutLe32(&answer[9 + 4 * channel], SumOf(image));
  std::atomic<bool> posted{false};
  h.queue.SetWakeHandler([&] { posted = true; });
  device->Inject(answer);
  while (!posted) std::this_thread::yield();
  h.queue.SetWakeHandler(nullptr);
  h.clock.tick += 180000 + 1;
  h.form->CheckTimers();
  ASSERT_TRUE(h.RunFlow());
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text.rfind("Process Done!! [ ", 0), 0u) << h.dialogs.shown[0].text;
}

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
