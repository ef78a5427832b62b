// The quiet time before a decisive answer: how long it is, that nothing goes out before it is
// over, and that whatever ends the run meanwhile ends it too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "app/flow_checks.h"

namespace lumiset::testing {
namespace {

// Flow C on the fake clock, every answer taking answerMs: at the answer to the last block the
// run listens 4 times the longest answer time, 10 ms at least and 250 ms at most, and sends
// 0x13 only once that time is over and the reader's last look found nothing.
TEST(QuietTime, FollowsTheAnswerTimesOfTheRun) {
  struct Case {
    std::uint32_t answerMs, quietMs;
  };
  for (const Case& c : {Case{0, 10}, Case{2, 10}, Case{3, 12}, Case{30, 120}, Case{62, 248},
                        Case{63, 250}, Case{1000, 250}}) {
    SCOPED_TRACE(c.answerMs);
    Harness h;
    h.hid.SetRecording(true);
    auto device = h.Connect("1");
    h.ChooseImage(Pattern(1000));  // 0x11, 4 blocks, 0x13, 0x14
    StepLog log(h);
    log.after = [&] { h.clock.tick += c.answerMs; };
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunUntil([&] { return h.form->MsUntilQuietEnds() >= 0; }));
    log.after = nullptr;
    EXPECT_EQ(h.form->Engine.UpdateStep, 203);
    EXPECT_EQ(h.form->MsUntilQuietEnds(), c.quietMs);
    EXPECT_EQ(h.form->MsUntilTimer(), c.quietMs);  // no answer time-out runs meanwhile
    const std::size_t sent = device->Received().size();
    h.clock.tick += c.quietMs - 1;
    h.form->CheckTimers();
    h.queue.WaitAndDrain(std::chrono::milliseconds(20));
    EXPECT_EQ(device->Received().size(), sent);
    EXPECT_EQ(h.form->MsUntilQuietEnds(), 1);
    h.clock.tick += 1;
    h.form->CheckTimers();
    EXPECT_EQ(h.form->MsUntilQuietEnds(), -1);  // the reader's look is under way
    ASSERT_TRUE(h.queue.DrainUntil([&] { return device->Received().size() > sent; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(Harness::Codes(device->Received(), true).back(), 0x13u);
  }
}

// A report while the run listens, at each decisive answer of flows C and D: the run ends out of
// step there, with nothing further sent, every timer stopped and the controls given back.
TEST(QuietTime, AReportMeanwhileEndsTheRunOutOfStep) {
  struct Case {
    std::int32_t step;
    std::size_t size;
  };
  for (const Case& c :
       {Case{203, 1000}, Case{204, 1000}, Case{205, 1000}, Case{301, 393216}, Case{304, 393216}}) {
    SCOPED_TRACE(c.step);
    Harness h;
    h.hid.SetRecording(true);
    auto device = h.Connect("1,mask=5");
    h.ChooseImage(Pattern(c.size));
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunUntil(
        [&] { return h.form->MsUntilQuietEnds() >= 0 && h.form->Engine.UpdateStep == c.step; }));
    const std::size_t sent = device->Received().size();
    std::vector<std::uint8_t> report(1025, 0);
    report[9] = 5;
    device->Inject(report);
    ASSERT_TRUE(h.RunUntil([&] { return !h.dialogs.shown.empty(); }));
    h.Drain();
    EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Device out of step!!"});
    EXPECT_EQ(device->Received().size(), sent);
    const auto& ctl = h.form->Controls;
    EXPECT_EQ(h.form->Engine.UpdateStep, 0);
    EXPECT_FALSE(ctl.Timer1.Enabled);
    EXPECT_EQ(h.form->MsUntilTimer(), -1);
    EXPECT_TRUE(ctl.ProgBtn.Enabled);
    EXPECT_EQ(ctl.ProgBtn.Caption, "Start");
    EXPECT_TRUE(ctl.TargetSel.Enabled);
    EXPECT_TRUE(h.form->IsLinked);  // the device is healthy: the link stays
  }
}

// DisConnect, or the device going away, while the run listens: the run ends as any other, the
// quiet time with it, and the next link and Start run as if it never was.
TEST(QuietTime, EndsWithTheLink) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "device lost" : "DisConnect");
    Harness h;
    auto device = h.Connect("1");
    h.ChooseImage(Pattern(1000));
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunUntil([&] { return h.form->MsUntilQuietEnds() >= 0; }));
    if (lost) {
      h.Detach(device);
      ASSERT_TRUE(h.RunUntil([&] { return !h.dialogs.shown.empty(); }));
      EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Device lost!!"});
      device = h.Attach("1");
    } else {
      h.form->LinkBtnClick();
      EXPECT_TRUE(h.dialogs.shown.empty());
    }
    EXPECT_EQ(h.form->MsUntilTimer(), -1);
    EXPECT_EQ(h.form->MsUntilQuietEnds(), -1);
    h.dialogs.shown.clear();
    h.form->LinkBtnClick();
    ASSERT_TRUE(h.form->IsLinked);
    h.clock.tick += 1500;
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunFlow());
    ASSERT_EQ(h.dialogs.shown.size(), 1u);
    EXPECT_EQ(h.dialogs.shown[0].text.rfind("Process Done!! [ ", 0), 0u) << h.dialogs.shown[0].text;
  }
}

// The reader answers each look once: after a run the link hands over nothing more than the
// device sends (here nothing, its idle reports being off).
TEST(QuietTime, EachLookIsAnsweredOnce) {
  Harness h;
  h.Connect("1,version-every=0");
  h.ChooseImage(Pattern(1000));
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  h.Drain();
  std::atomic<int> handedOver{0};
  h.queue.SetWakeHandler([&] { ++handedOver; });
  h.queue.DrainUntil([] { return false; }, std::chrono::milliseconds(200));
  h.queue.SetWakeHandler(nullptr);
  EXPECT_LE(handedOver.load(), 2);
}

}  // namespace
}  // namespace lumiset::testing
