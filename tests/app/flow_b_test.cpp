// Flow B end to end: a large image to a channel of a simulated variant-0 device, through the
// handlers and the real reader thread. The device keeps the runs it receives and answers the
// final check from them, so a wrong byte, block index or run address ends in a mismatch.
#include <gtest/gtest.h>

#include "app/flow_checks.h"
#include "update/commands.h"

namespace lumiset::testing {
namespace {

// This is 96 full runs of 4096 bytes each.
constexpr std::size_t kLarge = 393216;

// What the host's output buffer must hold for each command, built from the protocol alone:
// a command writes only its own bytes; everything else is left from before.
class ExpectedReports {
 public:
  explicit ExpectedReports(std::size_t length) : out_(length, 0) {}
  // Every command rewrites the report ID and code. The bytes it does not name keep their last
  // value, so later reports are expected to carry stale bytes from earlier commands.
  const std::vector<std::uint8_t>& Code(std::uint8_t code) {
    out_[0] = 0;
    out_[1] = code;
    return out_;
  }
  const std::vector<std::uint8_t>& Code(std::uint8_t code, std::uint8_t arg2) {
    out_[2] = arg2;
    return Code(code);
  }
  // One block of a run puts count image bytes at offset 5 and the block index in byte 2. With
  // fewer than 32 bytes, the rest of the payload keeps the previous block's bytes.
  const std::vector<std::uint8_t>& Block(std::uint8_t index, const std::uint8_t* data,
                                         std::size_t count) {
    std::copy_n(data, count, out_.begin() + 5);
    return Code(0x8C, index);
  }
  // The run address is split over three bytes: bits 16-19 go in byte 2, bits 8-15 in byte 3 and
  // bits 0-7 in byte 4. For example, 0x5F000 gives 05 F0 00.
  const std::vector<std::uint8_t>& Address(std::uint32_t a) {
    out_[3] = static_cast<std::uint8_t>(a >> 8);
    out_[4] = static_cast<std::uint8_t>(a);
    return Code(0x8B, static_cast<std::uint8_t>((a >> 16) & 0x0F));
  }

 private:
  std::vector<std::uint8_t> out_;
};

struct SizeCase {
  std::size_t size;
  std::uint8_t lastAddress[3];  // bytes 2-4 of the last 0x8B
  const char* firstLabel;       // after the first run
};

class FlowBSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FlowBSizes, SendsEveryRunWithItsAddressAndPassesTheCheck) {
  const SizeCase c = GetParam();
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("0");
  const auto image = Pattern(c.size, static_cast<std::uint32_t>(c.size));
  h.ChooseImage(image);
  h.form->Controls.TargetSel.ItemIndex = 2;  // CH 3
  StepLog log(h);
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());

  // Runs are 4096 bytes, rounded up: 96 for 393216 bytes, 97 for 100 bytes more, and 257 for
  // 0x100FFF. Each run is 128 blocks and one address, preceded by 0x86 0x87 0x88 0x8D and followed
  // by 0x8E.
  const std::size_t runs = (c.size + 4095) / 4096;
  const auto sent = device->Received();
  ASSERT_EQ(sent.size(), 3 + 1 + runs * 129 + 1);

  ExpectedReports want(65);
  std::size_t i = 0;
  // An ASSERT inside the lambda returns from the lambda only. Each call is therefore followed by a
  // HasFatalFailure check, which ends the test at the first wrong report.
  auto next = [&](const std::vector<std::uint8_t>& expected, const std::string& what) {
    ASSERT_LT(i, sent.size());
    ASSERT_EQ(sent[i], expected) << what << " (report " << i << ")";
    ++i;
  };
  next(want.Code(0x86, 2), "select CH 3");
  next(want.Code(0x87, 1), "flag");
  next(want.Code(0x88), "board query");
  next(want.Code(0x8D), "load start");
  for (std::size_t run = 0; run < runs; ++run) {
    for (std::size_t b = 0; b < 128; ++b) {
      // Clamping to the size means blocks past the image end carry no fresh bytes. They repeat
      // what is left in the buffer, and only the index in byte 2 changes.
      const std::size_t at = std::min(c.size, (run * 128 + b) * 32);
      const std::size_t fresh = std::min<std::size_t>(32, c.size - at);
      next(want.Block(static_cast<std::uint8_t>(b), image.data() + at, fresh),
           "run " + std::to_string(run) + " block " + std::to_string(b));
      if (HasFatalFailure()) return;
    }
    // The address is the run's end, clamped to the image end, minus 4096. A full run gives its own
    // start. A last run of 100 bytes after 393216 gives 393316 - 4096 = 0x5F064.
    const std::size_t end = std::min(c.size, (run + 1) * 4096);
    next(want.Address(static_cast<std::uint32_t>(end - 4096)),
         "address of run " + std::to_string(run));
    if (HasFatalFailure()) return;
  }
  next(want.Code(0x8E), "check");

  // The next-to-last report is the final run's address, just before 0x8E.
  const auto& last = sent[sent.size() - 2];
  EXPECT_EQ(last[2], c.lastAddress[0]);
  EXPECT_EQ(last[3], c.lastAddress[1]);
  EXPECT_EQ(last[4], c.lastAddress[2]);

  EXPECT_EQ(device->Model().SelectedChannel(), 2);
  EXPECT_EQ(device->Model().LoadImage(), image);
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Process Done!! [ 0s ]"});
  // These are the flow's two fixed waits. There is no 300 ms wait, because the default device
  // reports the board on the first query.
  EXPECT_EQ(h.clock.sleeps, (std::vector<std::uint32_t>{100, 200}));

  // Step 105 shows the end of the run just sent.
  const auto labels = log.LabelsAfter(105);
  // There is one label per run. The first is expected to read 9 % with 96 or 97 runs and 8 % with
  // 257, and the last always reads 91 %. The done state then sets 100 %.
  ASSERT_EQ(labels.size(), runs);
  EXPECT_EQ(labels.front(), c.firstLabel);
  EXPECT_EQ(labels.back(), "91 %");
  EXPECT_EQ(h.form->Controls.PLabel.Caption, "100 %");
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->Controls.ProgBtn.Caption, "Start");
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Images, FlowBSizes,
    ::testing::Values(SizeCase{kLarge, {0x05, 0xF0, 0x00}, "9 %"},
                      // 96 full runs and one of 100 bytes: its address is its end - 4096
                      SizeCase{kLarge + 100, {0x05, 0xF0, 0x64}, "9 %"},
                      // the largest image whose last run address fits 20 bits
                      SizeCase{0x100000 + 4096 - 1, {0x0F, 0xFF, 0xFF}, "8 %"}),
    [](const auto& info) { return "bytes" + std::to_string(info.param.size); });

struct TargetCase {
  int selected;
  int sent;
};

class FlowBTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(FlowBTargets, SelectsTheChannelAndKeepsTheFlagInByte2) {
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("0,silent=0x8D");  // the exchange stops after the board is found
  h.ChooseImage(Pattern(kLarge));
  h.form->Controls.TargetSel.ItemIndex = GetParam().selected;
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunUntil([&] { return h.form->Engine.UpdateStep == 104; }));
  EXPECT_EQ(h.form->Controls.TargetSel.ItemIndex, GetParam().sent);
  const auto sent = device->Received();
  ASSERT_EQ(Harness::Codes(sent, false), (std::vector<std::uint32_t>{0x86, 0x87, 0x88, 0x8D}));
  // Byte 2 carries the channel for 0x86. The 1 that 0x87 writes then stays there for 0x88 and
  // 0x8D, because neither of them writes byte 2.
  EXPECT_EQ(sent[0][2], GetParam().sent);
  EXPECT_EQ(sent[1][2], 1);
  EXPECT_EQ(sent[2][2], 1);
  EXPECT_EQ(sent[3][2], 1);
  EXPECT_EQ(device->Model().SelectedChannel(), GetParam().sent);
  // This is the label while step 104 waits for the unanswered 0x8D, before any run is sent.
  EXPECT_EQ(h.form->Controls.PLabel.Caption, "8 %");
}

INSTANTIATE_TEST_SUITE_P(Targets, FlowBTargets,
                         ::testing::Values(TargetCase{3, 3}, TargetCase{0, 0},
                                           TargetCase{4, 0}),  // MCU moves to CH 1
                         [](const auto& info) {
                           return "item" + std::to_string(info.param.selected);
                         });

struct PollCase {
  std::uint32_t boardAfter;  // 0: never
  std::size_t polls;
  std::string verdict;
};

class FlowBPolls : public ::testing::TestWithParam<PollCase> {};

TEST_P(FlowBPolls, PollsTheBoardAtMostSixTimes300msApart) {
  const PollCase c = GetParam();
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("0,board-after=" + std::to_string(c.boardAfter));
  const auto image = Pattern(kLarge);
  h.ChooseImage(image);
  h.form->Controls.PLabel.Caption = "42 %";  // what an earlier run left
  const std::size_t memo = h.form->Controls.TntMemo1.Lines.size();
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());

  const auto codes = Harness::Codes(device->Received(), false);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x88u), static_cast<long>(c.polls));
  std::vector<std::uint32_t> waits{100, 200};
  // Six polls wait 100 + 200 + 5 x 300 = 1800 ms in all, and that case expects 1s in its verdict.
  waits.insert(waits.end(), c.polls - 1, 300);
  EXPECT_EQ(h.clock.sleeps, waits);
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{c.verdict});
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  // When no board appears after six polls, nothing follows the last 0x88. The bar returns to its
  // minimum, while the label and memo keep what they had before the run.
  if (c.boardAfter == 0) {
    EXPECT_EQ(codes.back(), 0x88u);
    EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Error);
    EXPECT_EQ(h.form->Controls.ProgressBar1.Position, h.form->Controls.ProgressBar1.Min);
    EXPECT_EQ(h.form->Controls.PLabel.Caption, "42 %");
    EXPECT_TRUE(MemoSince(h, memo).empty());
  } else {
    // The previous ending's count (none yet), then this run's retries.
    EXPECT_EQ(MemoSince(h, memo), (std::vector<std::string>{"", std::to_string(c.polls - 1)}));
    EXPECT_EQ(device->Model().LoadImage(), image);
  }
}

INSTANTIATE_TEST_SUITE_P(Polls, FlowBPolls,
                         ::testing::Values(PollCase{1, 1, "Process Done!! [ 0s ]"},
                                           PollCase{6, 6, "Process Done!! [ 1s ]"},
                                           PollCase{0, 6, "Board not found!!"}),
                         [](const auto& info) {
                           return "boardAfter" + std::to_string(info.param.boardAfter);
                         });

TEST(FlowB, ComparesBytes2And3HighFirstAndShowsBytes5And6) {
  struct Case {
    std::uint8_t b2, b3, b5, b6;
    bool match;
    std::string verdict;
  };
  const auto image = Pattern(kLarge);
  const std::uint32_t sum = SumOf(image);
  const auto hi = static_cast<std::uint8_t>(sum >> 8), lo = static_cast<std::uint8_t>(sum);
  // The answer's bytes 2 and 3 are compared with the sum, high byte first. On a mismatch the box
  // shows byte 6 then byte 5 as four hex digits, so b5 0x34 and b6 0x12 give 1234.
  const Case cases[] = {
      {hi, lo, 0x34, 0x12, true, "Process Done!! [ 0s ]"},
      {lo, hi, 0x34, 0x12, false, "Process Error!!1234"},  // little-endian reading would match
      {static_cast<std::uint8_t>(hi ^ 1), lo, lo, hi, false, "Process Error!!" + Hex4(sum)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    // With equal bytes the swapped case would match as well, so the test could not tell the two
    // byte orders apart.
    if (hi == lo) GTEST_SKIP() << "the pattern's sum needs distinct bytes";
    Harness h;
    // The device does not answer 0x8E, so the test injects its own answer while step 107 waits.
    auto device = h.Connect("0,silent=0x8E");
    h.ChooseImage(image);
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunUntil([&] { return h.form->Engine.UpdateStep == 107; }));
    std::vector<std::uint8_t> answer(65, 0);
    answer[2] = c.b2;
    answer[3] = c.b3;
    answer[5] = c.b5;
    answer[6] = c.b6;
    device->Inject(answer);
    ASSERT_TRUE(h.RunFlow());
    EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{c.verdict});
    // Whatever the verdict, the label ends at 100 % and the memo's last line is this run's retry
    // count, 0.
    EXPECT_EQ(h.form->Controls.PLabel.Caption, "100 %");
    EXPECT_EQ(h.form->Controls.TntMemo1.Lines.back(), "0");
  }
}

TEST(FlowB, AWrongDeviceSumShowsItsBytes5And6) {
  Harness h;
  h.Connect("0,bad-channel=1");
  const auto image = Pattern(kLarge);
  h.ChooseImage(image);
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Error);
  EXPECT_EQ(h.dialogs.shown[0].text, "Process Error!!" + Hex4(SumOf(image) + 1));
}

TEST(FlowB, EachSuccessLogsThePreviousCountThenItsOwn) {
  Harness h;
  auto device = h.Connect("0,board-after=3");
  h.ChooseImage(Pattern(kLarge));
  std::size_t memo = h.form->Controls.TntMemo1.Lines.size();
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  // board-after=3 costs two re-polls. The first run logs the empty previous count and then 2. The
  // second run, where the board answers at once, logs that 2 and then 0.
  EXPECT_EQ(MemoSince(h, memo), (std::vector<std::string>{"", "2"}));

  memo = h.form->Controls.TntMemo1.Lines.size();
  h.form->ProgBtnClick();  // the board now answers at once
  ASSERT_TRUE(h.RunFlow());
  EXPECT_EQ(MemoSince(h, memo), (std::vector<std::string>{"2", "0"}));
  EXPECT_EQ(Texts(h.dialogs),
            (std::vector<std::string>{"Process Done!! [ 0s ]", "Process Done!! [ 0s ]"}));
}

}  // namespace
}  // namespace lumiset::testing
