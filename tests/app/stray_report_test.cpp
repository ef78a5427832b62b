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

}  // namespace
}  // namespace lumiset::testing
