// Reports the device sends unasked (a variant 1 or 2 device sends its version while idle) must
// not be taken as the answer to a command written after they were read.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/flow_checks.h"

namespace lumiset::testing {
namespace {

std::vector<std::uint8_t> VersionReport() {
  std::vector<std::uint8_t> report(1025, 0);
  report[9] = 1;
  report[10] = 2;
  report[11] = 0x0A;
  return report;
}

struct StrayCase {
  std::string name;
  std::string setup;
  std::size_t size;
};

void PrintTo(const StrayCase& c, std::ostream* os) {
  *os << c.name;
}

class StrayReport : public ::testing::TestWithParam<StrayCase> {};

TEST_P(StrayReport, ReadBeforeStartIsAVersionLineNotTheFirstAnswer) {
  const StrayCase& c = GetParam();
  Harness h;
  auto device = h.Connect(c.setup);
  const auto image = Pattern(c.size);
  h.ChooseImage(image);
  // The report is read and waits in the hand-over while Start writes the first command.
  std::atomic<bool> posted{false};
  h.queue.SetWakeHandler([&] { posted = true; });
  device->Inject(VersionReport());
  while (!posted) std::this_thread::yield();
  h.queue.SetWakeHandler(nullptr);
  const std::size_t memo = h.form->Controls.TntMemo1.Total();
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());

  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text.rfind("Process Done!! [ ", 0), 0u) << h.dialogs.shown[0].text;
  const auto lines = MemoSince(h, memo);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "VER:1.2a");
  EXPECT_EQ(device->Model().ChannelImage(), image);
}

// A report that comes after a command went out cannot be told from that command's answer by
// when it was read. The run is then one answer behind; it must still end, and never with a
// success judged on the wrong answer.
TEST_P(StrayReport, ArrivingAfterAWriteLeavesTheRunBehindButNeverFalselyDone) {
  const StrayCase& c = GetParam();
  Harness h;
  auto device = h.Connect(c.setup);
  h.ChooseImage(Pattern(c.size));
  h.form->ProgBtnClick();
  device->Inject(VersionReport());  // queued behind the first answer, before the second
  ASSERT_TRUE(h.RunFlow());
  h.Drain();
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text.rfind("Process Error!!", 0), 0u) << h.dialogs.shown[0].text;
  EXPECT_EQ(h.form->Engine.UpdateStep, 0);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->MsUntilTimer(), -1);
}

INSTANTIATE_TEST_SUITE_P(Flows, StrayReport,
                         ::testing::Values(StrayCase{"C", "1", 1000},
                                           StrayCase{"D_variant1", "1", 393216},
                                           StrayCase{"D_variant2", "2", 393216}),
                         [](const auto& info) { return info.param.name; });

// Start is enabled again while flow C waits for the answer to its confirmation 0x14. When that
// answer was read before Start wrote its first command, the new run is not thrown out of step.
// (Pressed before the answer was read, the run stays one answer behind: see flow C's tests.)
TEST(StrayReport, StartAfterTheConfirmationsAnswerWasReadRunsInStep) {
  Harness h;
  auto device = h.Connect("1");
  const auto image = Pattern(600, 3);
  h.ChooseImage(image);
  std::atomic<bool> posted{false};
  h.queue.SetWakeHandler([&] { posted = true; });
  StepLog log(h);
  bool pressed = false;
  log.after = [&] {
    if (pressed || h.form->Engine.UpdateStep != 205) return;
    pressed = true;
    // Start runs once the answer to 0x14 has been read and waits in the hand-over.
    h.queue.Post([&] {
      while (!posted) std::this_thread::yield();
      h.form->ProgBtnClick();
    });
    posted = false;  // the reader is held in this hand-over: its next post is that answer
  };
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunUntil([&] { return pressed && h.form->Engine.UpdateStep != 205; }));
  ASSERT_TRUE(h.RunFlow());
  h.queue.SetWakeHandler(nullptr);
  // The old run's answer is no answer to the new 0x11: the new run is in step and succeeds.
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text.rfind("Process Done!! [ ", 0), 0u) << h.dialogs.shown[0].text;
  EXPECT_EQ(device->Model().ConfirmedSum(), SumOf(image));
}

}  // namespace
}  // namespace lumiset::testing
