// Reports the device sends unasked (a variant 1 or 2 device sends its version while idle) must
// not be taken as the answer to a command written after they were read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/flow_checks.h"
#include "update/texts.h"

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
  EXPECT_EQ(h.dialogs.shown[0].text, text::OutOfStep);
  EXPECT_EQ(h.form->Engine.UpdateStep, 0);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->MsUntilTimer(), -1);
}

INSTANTIATE_TEST_SUITE_P(Flows, StrayReport,
                         ::testing::Values(StrayCase{"C", "1", 1000},
                                           StrayCase{"D_variant1", "1", 393216},
                                           StrayCase{"D_variant2", "2", 393216}),
                         [](const auto& info) { return info.param.name; });

// An idle report that is on its way when Start writes cannot be told from the answer by when
// it is read. Where it is cheap (the device's period is known and its next report is due
// soon), Start holds its first command (flows C and D) until right after that report: the
// report that would have raced the command is read first, while the command still waits.
// Images that a run one answer behind would pass are among the cases: all zero bytes and a
// byte sum with zero low 16 bits against a bad channel (a "Process Done!!" there would be
// false), and flow D, where a version report taken as the answer to the channel query would
// give its byte 9 as the mask.
struct InFlightCase {
  std::string name;
  std::string setup;
  std::vector<std::uint8_t> image;
  std::string verdict;  // its beginning
  std::uint32_t mask;   // flow D: the mask the run must use
};

void PrintTo(const InFlightCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<std::uint8_t> Low16Zero() {
  std::vector<std::uint8_t> image(258, 0xFF);  // 257 x 0xFF + 0x01 = 0x10000
  image.back() = 0x01;
  return image;
}

class InFlightAtStart : public ::testing::TestWithParam<InFlightCase> {};

// Two idle reports 20 ms apart tell the device's period.
void ShowTwoIdleReports(Harness& h, const std::shared_ptr<SimDevice>& device) {
  for (int i = 0; i < 2; ++i) {
    if (i > 0) h.clock.tick += 20;
    const std::size_t memo = h.form->Controls.TntMemo1.Total();
    device->Inject(VersionReport());
    ASSERT_TRUE(h.RunUntil([&] { return h.form->Controls.TntMemo1.Total() > memo; }));
  }
}

TEST_P(InFlightAtStart, TheFirstCommandGoesOutBehindTheIdleReport) {
  const InFlightCase& c = GetParam();
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect(c.setup);
  h.ChooseImage(c.image);
  ShowTwoIdleReports(h, device);
  h.clock.tick += 5;  // the next report is due in 15 ms
  const std::size_t memo = h.form->Controls.TntMemo1.Total();

  h.form->ProgBtnClick();
  EXPECT_TRUE(device->Received().empty());  // held
  EXPECT_EQ(h.form->MsUntilTimer(), 15 + TMainForm::kCheapHoldMs);
  // The next idle report: read while the command waits, and the command goes out behind it.
  device->Inject(VersionReport());
  ASSERT_TRUE(
      h.queue.DrainUntil([&] { return !h.form->Engine.Waiting(); }, std::chrono::seconds(20)));
  EXPECT_EQ(h.clock.tick, h.form->Engine.StartTick);  // no time passed on the fake clock
  ASSERT_TRUE(h.RunFlow());

  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text.rfind(c.verdict, 0), 0u) << h.dialogs.shown[0].text;
  EXPECT_EQ(MemoSince(h, memo).front(), "VER:1.2a");
  const auto codes = Harness::Codes(device->Received(), true);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), c.mask ? 0x90u : 0x11u);
  if (c.mask) {
    EXPECT_EQ(h.form->Engine.ChannelMask, c.mask);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, InFlightAtStart,
    ::testing::Values(InFlightCase{"C", "1,version-every=0", Pattern(1000), "Process Done!! [ ", 0},
                      InFlightCase{"C_zero_bad", "1,version-every=0,bad-channel=1",
                                   std::vector<std::uint8_t>(1000, 0), "Process Error!!", 0},
                      InFlightCase{"C_low16_bad", "1,version-every=0,bad-channel=1", Low16Zero(),
                                   "Process Error!!", 0},
                      InFlightCase{"D_variant1", "1,version-every=0,mask=5", Pattern(393216),
                                   "Process Done!! [ ", 5},
                      InFlightCase{"D_variant2_zero_bad", "2,version-every=0,mask=3,bad-channel=2",
                                   std::vector<std::uint8_t>(393216, 0), "Process Error!!", 3}),
    [](const auto& info) { return info.param.name; });

// A report nobody asked for that is read after a command went out is taken for its answer, and
// the run goes one answer behind. It can slip in at the first answer (an idle report on its way
// as Start writes) or later; either way the run must find out before anything it cannot take
// back: never a "Process Done!!", never the confirmation 0x14 of a checksum that does not
// match, never a channel mask taken from a version report.
struct BehindCase {
  std::string name;
  std::string setup;
  std::vector<std::uint8_t> image;
  bool atFirstAnswer;  // else right behind the first answer
};

void PrintTo(const BehindCase& c, std::ostream* os) {
  *os << c.name;
}

class OneAnswerBehind : public ::testing::TestWithParam<BehindCase> {};

TEST_P(OneAnswerBehind, IsFoundBeforeAnyVerdictOrConfirmation) {
  const BehindCase& c = GetParam();
  const bool flowD = c.image.size() >= 393216;
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect(c.setup);
  h.ChooseImage(c.image);
  if (c.atFirstAnswer) {
    // The reader holds one report in its hand-over, so the second is read only after Start
    // has written: it is taken for the answer to the first command.
    std::atomic<bool> posted{false};
    h.queue.SetWakeHandler([&] { posted = true; });
    device->Inject(VersionReport());
    while (!posted) std::this_thread::yield();
    h.queue.SetWakeHandler(nullptr);
    device->Inject(VersionReport());
    h.form->ProgBtnClick();
  } else {
    h.form->ProgBtnClick();
    device->Inject(VersionReport());  // queued behind the first answer, before the second
  }
  ASSERT_TRUE(h.RunFlow());
  h.Drain();

  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  const Shown& ending = h.dialogs.shown[0];
  EXPECT_EQ(ending.text.rfind("Process Done!!", 0), std::string::npos) << ending.text;
  EXPECT_EQ(ending.kind, Shown::Error);
  EXPECT_EQ(ending.text, text::OutOfStep);
  const auto codes = Harness::Codes(device->Received(), true);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x14u), 0);
  if (flowD) {
    const std::uint32_t mask = device->Options().Mask;
    EXPECT_TRUE(h.form->Engine.ChannelMask == 0 || h.form->Engine.ChannelMask == mask)
        << h.form->Engine.ChannelMask;
  }
  EXPECT_EQ(h.form->Engine.UpdateStep, 0);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->MsUntilTimer(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Images, OneAnswerBehind,
    ::testing::Values(
        BehindCase{"C_zero_first", "1,bad-channel=1", std::vector<std::uint8_t>(1000, 0), true},
        BehindCase{"C_zero_later", "1,bad-channel=1", std::vector<std::uint8_t>(1000, 0), false},
        BehindCase{"C_low16_first", "1,bad-channel=1", Low16Zero(), true},
        BehindCase{"C_low16_later", "1,bad-channel=1", Low16Zero(), false},
        // The check 0x13 goes unanswered: only the last block's answer can show the run behind.
        BehindCase{"C_zero_unanswered_check", "1,bad-channel=1,silent=0x13",
                   std::vector<std::uint8_t>(1000, 0), false},
        BehindCase{"D_mask_first", "1,mask=5", Pattern(393216), true},
        BehindCase{"D_zero_bad_first", "2,mask=3,bad-channel=2",
                   std::vector<std::uint8_t>(393216, 0), true},
        BehindCase{"D_zero_bad_later", "2,mask=3,bad-channel=2",
                   std::vector<std::uint8_t>(393216, 0), false}),
    [](const auto& info) { return info.param.name; });

// How long Start holds: only when two idle reports since the link (or the last Start) tell the
// period and the next one is due within kCheapHoldMs; then until it comes, but no longer than
// kCheapHoldMs past its time (a device that fell silent). Anything else sends at once: a run
// that an idle report puts one answer behind is found by the quiet time, not by the hold.
TEST(InFlightAtStart, TheHoldIsCheapAndBounded) {
  struct Case {
    const char* name;
    int reports;           // idle reports seen, 20 ms apart
    std::uint32_t period;  // the second one's distance from the first
    std::uint32_t since;   // from the last one to Start
    std::uint32_t hold;
  };
  for (const Case& c : {Case{"fresh link", 0, 0, 0, 0}, Case{"one report", 1, 0, 5, 0},
                        Case{"due in 15", 2, 20, 5, 65}, Case{"due in 50", 2, 1000, 950, 100},
                        Case{"due in 51", 2, 1000, 949, 0}, Case{"overdue", 2, 20, 400, 50}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.hid.SetRecording(true);
    h.clock.tick = 0xFFFFFF00;  // across the tick wrap
    auto device = h.Attach("1,version-every=0");
    h.form->LinkBtnClick();
    for (int i = 0; i < c.reports; ++i) {
      if (i > 0) h.clock.tick += c.period;
      const std::size_t memo = h.form->Controls.TntMemo1.Total();
      device->Inject(VersionReport());
      ASSERT_TRUE(h.RunUntil([&] { return h.form->Controls.TntMemo1.Total() > memo; }));
    }
    h.clock.tick += c.since;
    h.ChooseImage(Pattern(1000));
    h.form->ProgBtnClick();
    if (c.hold == 0) {
      EXPECT_EQ(device->Received().size(), 1u);
      continue;
    }
    EXPECT_TRUE(device->Received().empty());
    EXPECT_EQ(h.form->MsUntilTimer(), c.hold);
    h.clock.tick += c.hold - 1;
    h.form->CheckTimers();
    EXPECT_TRUE(device->Received().empty());
    h.clock.tick += 1;
    h.form->CheckTimers();
    EXPECT_EQ(device->Received().size(), 1u);
    ASSERT_TRUE(h.RunFlow());
    ASSERT_EQ(h.dialogs.shown.size(), 1u);
    EXPECT_EQ(h.dialogs.shown[0].text.rfind("Process Done!! [ ", 0), 0u);
  }
}

// A device that sent idle reports before its first update and none after it: the next Start
// on the same link is not held.
TEST(InFlightAtStart, OnlyReportsSinceTheLastStartHoldTheNext) {
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("1,version-every=0");
  h.ChooseImage(Pattern(1000));
  ShowTwoIdleReports(h, device);
  h.form->ProgBtnClick();
  EXPECT_TRUE(h.form->Engine.Waiting());
  ASSERT_TRUE(h.RunFlow());
  const std::size_t sent = device->Received().size();
  h.form->ProgBtnClick();
  EXPECT_FALSE(h.form->Engine.Waiting());
  EXPECT_EQ(device->Received().size(), sent + 1);
  ASSERT_TRUE(h.RunFlow());
  ASSERT_EQ(h.dialogs.shown.size(), 2u);
  for (const Shown& box : h.dialogs.shown) EXPECT_EQ(box.text.rfind("Process Done!! [ ", 0), 0u);
}

}  // namespace
}  // namespace lumiset::testing
