// The state machine frame and the pieces every flow shares, on the engine alone: a recording
// output port stands in for the device.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "update/update_engine.h"

namespace lumiset::testing {
namespace {

// Keeps a copy of every report and reports all n bytes as written; length is the output report
// length the engine asks for.
class RecordingPort final : public OutputPort {
 public:
  std::uint16_t OutputReportByteLength() override { return length; }
  std::uint32_t WriteReport(const std::uint8_t* report, std::size_t n) override {
    sent.emplace_back(report, report + n);
    return static_cast<std::uint32_t>(n);
  }
  std::uint16_t length = 65;
  std::vector<std::vector<std::uint8_t>> sent;
};

// The engine is declared last because it takes the members above by reference, and members are
// built in declaration order.
struct EngineFixture : ::testing::Test {
  UpdateControls controls;
  RecordingPort port;
  FakeClock clock;
  RecordingDialogs dialogs;
  CLocaleDateTimeFormat format;
  UpdateEngine engine{controls, port, clock, dialogs, format};

  // Gives the bar a 10 % margin on each side, as a flow does: size 100000 gives min -10000 and max
  // 110000.
  void SetRange(std::int64_t size) {
    controls.ProgressBar1.SetPosition(0);
    controls.ProgressBar1.SetMax(static_cast<std::int32_t>(size + size / 10));
    controls.ProgressBar1.SetMin(static_cast<std::int32_t>(-(size / 10)));
  }
};

TEST_F(EngineFixture, StepNumbersOutsideTheFlowsDoNothing) {
  engine.OutReport[7] = 0x5A;
  // None of these numbers names a step, so each leaves UpdateStep as it was, sends nothing and
  // shows nothing.
  for (int step : {0, 6, 99, 108, 206, 305, -1}) {
    engine.UpdateStep = step;
    engine.RunUpdateStep();
    EXPECT_EQ(engine.UpdateStep, step);
  }
  EXPECT_TRUE(port.sent.empty());
  EXPECT_TRUE(dialogs.shown.empty());
  EXPECT_EQ(controls.PLabel.Caption, "0 %");
  EXPECT_EQ(controls.TntMemo1.Lines.size(), 1u);
}

TEST_F(EngineFixture, ProgressIsTheTruncatedShareOfTheRange) {
  SetRange(100000);
  struct Case {
    std::int32_t position;
    const char* text;
  } cases[] = {{0, "8 %"}, {48000, "48 %"}, {100000, "91 %"}, {-20000, "0 %"}, {200000, "100 %"}};
  for (const Case& c : cases) {
    engine.ShowProgress(c.position);
    EXPECT_EQ(controls.PLabel.Caption, c.text) << c.position;
  }
  EXPECT_EQ(controls.ProgressBar1.Position, 110000);  // kept within the range
  engine.ShowProgress(5);
  // ShowFullProgress puts the bar back at its maximum after ShowProgress(5).
  engine.ShowFullProgress();
  EXPECT_EQ(controls.PLabel.Caption, "100 %");
  EXPECT_EQ(controls.ProgressBar1.Position, 110000);
}

TEST_F(EngineFixture, AnEmptyRangeShowsZeroPercent) {
  // Min and max are both 0, so the range is empty; the expected text is "0 %".
  SetRange(0);
  engine.ShowProgress(0);
  EXPECT_EQ(controls.PLabel.Caption, "0 %");
}

TEST_F(EngineFixture, DoneMessageCountsWholeSecondsAcrossATickWrap) {
  struct Case {
    std::uint32_t start, now;
    const char* text;
  } cases[] = {
      {1000, 1999, "Process Done!! [ 0s ]"},
      {1000, 61500, "Process Done!! [ 60s ]"},
      {0xFFFFF000u, 0x00001000u, "Process Done!! [ 8s ]"},  // 8192 ms across the wrap
  };
  for (const Case& c : cases) {
    engine.StartTick = c.start;
    clock.tick = c.now;
    engine.ShowDoneMessage();
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.shown.back().kind, Shown::Information);
    EXPECT_EQ(dialogs.shown.back().text, c.text);
  }
  engine.ShowErrorMessage(0x1A2B);
  EXPECT_EQ(dialogs.shown.back().kind, Shown::Error);
  EXPECT_EQ(dialogs.shown.back().text, "Process Error!!1A2B");
  // Codes are written as four uppercase hex digits with leading zeros.
  engine.ShowErrorMessage(0x00AB);
  EXPECT_EQ(dialogs.shown.back().text, "Process Error!!00AB");
}

TEST_F(EngineFixture, BoardNotFoundEmptiesTheBarButKeepsThePercentText) {
  SetRange(1000);
  engine.ShowFullProgress();
  controls.ProgBtn = {"Downloading", false};
  controls.TargetSel.Enabled = false;
  engine.UpdateStep = 103;
  engine.EndBoardNotFound();
  EXPECT_EQ(dialogs.shown.back().text, "Board not found!!");
  EXPECT_EQ(dialogs.shown.back().kind, Shown::Error);
  EXPECT_EQ(controls.ProgressBar1.Position, controls.ProgressBar1.Min);
  EXPECT_EQ(controls.PLabel.Caption, "100 %");
  EXPECT_EQ(engine.UpdateStep, 0);
  EXPECT_TRUE(controls.ProgBtn.Enabled);
  EXPECT_EQ(controls.ProgBtn.Caption, "Start");
  EXPECT_TRUE(controls.TargetSel.Enabled);
  EXPECT_EQ(controls.TntMemo1.Lines.size(), 1u);  // no diagnostic line
}

TEST_F(EngineFixture, DiagLinesFormatOrCopyAndFitTheBuffer) {
  engine.AddDiagLine("VID:%04X PID:%04X", 0x0416u, 0x0277u);
  engine.AddDiagText("50 % done %s %x");  // a ready text is not a format
  engine.AddDiagLine("VER:%x.%x%x", 1u, 2u, 10u);
  engine.AddDiagText(std::string(5000, 'x'));
  engine.AddDiagText("\xC3\xA9t\xC3\xA9");  // non-ASCII survives the 16-bit buffer
  const auto& lines = controls.TntMemo1.Lines;
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "TntMemo1");
  EXPECT_EQ(lines[1], "VID:0416 PID:0277");
  EXPECT_EQ(lines[2], "50 % done %s %x");
  // %x of 10 is "a", so 1, 2 and 10 give "1.2a".
  EXPECT_EQ(lines[3], "VER:1.2a");
  // The 5000-character text is cut to 4095 characters.
  EXPECT_EQ(lines[4], std::string(4095, 'x'));
  EXPECT_EQ(lines[5], "\xC3\xA9t\xC3\xA9");
  engine.LogRetryCount();
  EXPECT_EQ(engine.RetryText, "0");
  EXPECT_EQ(lines.back(), "0");
}

TEST_F(EngineFixture, TheMemoKeepsItsLast10000LinesAndFrontEndsMissNoneKept) {
  MemoState& memo = controls.TntMemo1;
  std::size_t shown = 0;
  std::vector<std::string> seen;
  auto show = [&] { memo.ForEachSince(shown, [&](const std::string& l) { seen.push_back(l); }); };
  show();  // "TntMemo1"
  for (int i = 1; i <= 10002; ++i) engine.AddDiagText(std::to_string(i));
  EXPECT_EQ(memo.Lines.size(), 10000u);
  // Total counts every line ever added, the one present at the start included: 1 + 10002 = 10003;
  // the 3 oldest were dropped.
  EXPECT_EQ(memo.Total(), 10003u);
  EXPECT_EQ(memo.Lines.front(), "3");  // the first line and lines 1 and 2 went
  EXPECT_EQ(memo.Lines.back(), "10002");
  // A front end that fell behind by more than the memo keeps resumes at its oldest line.
  show();
  // The first show gave 1 line; the second resumes at the oldest kept line and gives all 10000.
  ASSERT_EQ(seen.size(), 1u + 10000u);
  EXPECT_EQ(seen[1], "3");
  engine.AddDiagText("next");
  show();
  EXPECT_EQ(seen.back(), "next");
  EXPECT_EQ(seen.size(), 10002u);
  EXPECT_EQ(shown, memo.Total());
}

TEST_F(EngineFixture, BarColourFollowsTheNumberOfChannelsInTheLowFourBits) {
  struct Case {
    std::uint32_t mask;
    Rgb colour;
  } cases[] = {
      {0, {0, 120, 215}},    {8, {255, 0, 0}},    {5, {0, 128, 0}},
      {14, {0, 255, 255}},   {15, {255, 255, 0}}, {0x10, {0, 120, 215}},
      {0x1F, {255, 255, 0}}, {0xF3, {0, 128, 0}}, {0xFFFFFFFF, {255, 255, 0}},
  };
  for (const Case& c : cases) {
    engine.SetBarColour(c.mask);
    EXPECT_EQ(controls.ProgressBar1.Colour, c.colour) << c.mask;
  }
}

TEST_F(EngineFixture, RunAddressIsPositionLess4096In20BitsHighByteFirst) {
  struct Case {
    std::uint32_t position;
    std::uint8_t b2, b3, b4;
  } cases[] = {
      {4096, 0x00, 0x00, 0x00},
      {393216, 0x05, 0xF0, 0x00},
      {393316, 0x05, 0xF0, 0x64},   // a last partial run: where it ends, less 4096
      {1052672, 0x00, 0x00, 0x00},  // bit 20 and up are not sent
  };
  for (const Case& c : cases) {
    // The image is as long as the position, so SetPosition stays within it.
    engine.Image.Assign(std::vector<std::uint8_t>(c.position));
    engine.Image.SetPosition(c.position);
    EXPECT_TRUE(engine.SendLoadAddress());
    const auto& r = port.sent.back();
    EXPECT_EQ(r[1], 0x8B);
    EXPECT_EQ(r[2], c.b2) << c.position;
    EXPECT_EQ(r[3], c.b3) << c.position;
    EXPECT_EQ(r[4], c.b4) << c.position;
  }
}

TEST_F(EngineFixture, EveryWriteSendsTheWholeOutputReportWithStaleBytes) {
  engine.OutReport[40] = 0x77;
  engine.UpdateStep = 1;
  engine.RunUpdateStep();
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].size(), 65u);
  // Step 1 sends command 0x80 in byte 1, and byte 40 still holds what an earlier write left there.
  EXPECT_EQ(port.sent[0][1], 0x80);
  EXPECT_EQ(port.sent[0][40], 0x77);
  port.length = 5000;  // never more than the buffer
  engine.SendOutReport();
  EXPECT_EQ(port.sent.back().size(), kReportBufferSize);
}

TEST_F(EngineFixture, TestReportCountsAndCarriesThePattern) {
  port.length = 513;
  engine.SendTestReport();
  engine.SendTestReport();
  ASSERT_EQ(port.sent.size(), 2u);
  const auto& first = port.sent[0];
  const auto& second = port.sent[1];
  // Bytes 1 to 4 carry a little-endian counter that starts at 0 and goes up by one with each
  // report.
  EXPECT_EQ(GetLe32(&first[1]), 0u);
  EXPECT_EQ(GetLe32(&second[1]), 1u);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[5], 0);
  // The checked bytes fit byte i holding (i - 5) mod 256: 260 gives 255, 261 gives 0, 512 gives
  // 251.
  EXPECT_EQ(first[260], 255);
  EXPECT_EQ(first[261], 0);
  EXPECT_EQ(first[512], 251);
  port.length = 1025;  // longer reports are padded, never read past the test buffer
  engine.SendTestReport();
  EXPECT_EQ(port.sent.back().size(), 1025u);
  EXPECT_EQ(port.sent.back()[600], 0);
}

TEST_F(EngineFixture, ChannelChecksumsCompareOnlyThePresentChannels) {
  engine.ImageChecksum = 0x01105E90;
  const std::uint32_t sums[4] = {0x01105E90, 0xDEADBEEF, 0x01105E90, 0};
  // Channel i's checksum is little-endian at byte 9 + 4i: channels 0 and 2 match, channel 1
  // differs, channel 3 holds 0.
  for (int i = 0; i < 4; ++i) PutLe32(&engine.InReport[9 + 4 * i], sums[i]);
  struct Case {
    std::uint32_t mask;
    bool match;
  } cases[] = {{0x05, true}, {0x0F, false}, {0x02, false}, {0x01, true},
               {0x10, true}, {0x00, true},  {0x08, false}, {0xF5, true}};
  for (const Case& c : cases) EXPECT_EQ(engine.ChannelChecksumsMatch(c.mask), c.match) << c.mask;
}

}  // namespace
}  // namespace lumiset::testing
