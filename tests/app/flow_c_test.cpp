// Step 200 and flow C end to end: version lines while a variant 1 or 2 device is idle, and a
// small image to a simulated variant-1 device, through the handlers and the real reader thread.
#include <gtest/gtest.h>

#include "app/flow_checks.h"
#include "update/commands.h"

namespace lumiset::testing {
namespace {

// Formats the sum as eight upper-case hex digits after "CheckSum:", the form of the memo line the
// flow writes; a sum of 0x1F4 gives "CheckSum:000001F4".
std::string CheckSumLine(std::uint32_t sum) {
  char text[32];
  std::snprintf(text, sizeof text, "CheckSum:%08X", sum);
  return text;
}

// One image size and the labels expected after each run of step 202, one label per 256-byte block.
struct SizeCase {
  std::size_t size;
  std::vector<std::string> labels;  // after each block
};

class FlowCSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FlowCSizes, SendsEveryBlockThenConfirmsWithTheFullSum) {
  const SizeCase& c = GetParam();
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("1,version-every=0");
  // Seeding the pattern with its own size gives each case different bytes.
  const auto image = Pattern(c.size, static_cast<std::uint32_t>(c.size));
  // Plain 32-bit sum of all bytes; the 0x14 confirmation must carry this whole value.
  const std::uint32_t sum = SumOf(image);
  h.ChooseImage(image);
  StepLog log(h);
  // At step 204 the bar is full, but Start and the target stay disabled until the
  // confirmation is answered: a Start in between would take that answer for its own.
  std::vector<std::string> at204;
  // StepLog records the step that just ran, so the first record that leaves UpdateStep at 205 is
  // the one after step 204; the non-empty check keeps later records from overwriting that
  // snapshot.
  log.after = [&] {
    if (h.form->Engine.UpdateStep != 205 || !at204.empty()) return;
    const auto& ctl = h.form->Controls;
    at204 = {ctl.PLabel.Caption, ctl.ProgBtn.Caption, ctl.ProgBtn.Enabled ? "on" : "off",
             ctl.TargetSel.Enabled ? "on" : "off", h.dialogs.shown.empty() ? "" : "dialog"};
  };
  // The success dialog comes with the answer to 0x14, not before.
  std::uint32_t lastSentAtDialog = 0;
  // Bytes 5 to 8 of each report hold the command code, little-endian, so this reads which command
  // had last gone out when the dialog opened.
  h.dialogs.onShow = [&](const Shown&) {
    lastSentAtDialog = GetLe32(&device->Received().back()[5]);
  };
  // Start sets the label and the target selector within the click, before the device answers
  // anything.
  h.form->ProgBtnClick();
  EXPECT_EQ(h.form->Controls.PLabel.Caption, "8 %");
  EXPECT_EQ(h.form->Controls.TargetSel.ItemIndex, 4);
  ASSERT_TRUE(h.RunFlow());

  const auto sent = device->Received();
  // Rounds up: 1000 bytes give 4 blocks, 512 give exactly 2; the three extra reports are 0x11,
  // 0x13 and 0x14.
  const std::size_t blocks = (c.size + 255) / 256;
  ASSERT_EQ(sent.size(), blocks + 3);
  // One buffer is reused for every expected report, so each keeps the bytes the earlier ones
  // wrote, and the sent reports must match that.
  std::vector<std::uint8_t> want(1025, 0);
  // Writes the code at byte 5 and the argument at byte 9, then returns a copy of the whole buffer.
  auto word = [&](std::uint32_t code, std::uint32_t arg) {
    PutLe32(&want[5], code);
    PutLe32(&want[9], arg);
    return want;
  };
  EXPECT_EQ(sent[0], word(0x11, static_cast<std::uint32_t>(c.size)));
  for (std::size_t k = 0; k < blocks; ++k) {
    // Only the fresh bytes are copied; for 1000 bytes the last block has 1000 - 768 = 232, and the
    // bytes past them still hold block 2's tail.
    const std::size_t fresh = std::min<std::size_t>(256, c.size - k * 256);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(k * 256), fresh, want.begin() + 13);
    // The argument is the block's byte offset: 0, 256, 512 and so on.
    ASSERT_EQ(sent[1 + k], word(0x12, static_cast<std::uint32_t>(k * 256))) << "block " << k;
  }
  // The 0x13 report still carries the last block's payload from byte 13 on.
  EXPECT_EQ(sent[blocks + 1], word(0x13, static_cast<std::uint32_t>(c.size)));
  // The 0x14 confirmation puts the full 32-bit sum over the first four payload bytes.
  PutLe32(&want[13], sum);
  EXPECT_EQ(sent[blocks + 2], word(0x14, static_cast<std::uint32_t>(c.size)));

  EXPECT_EQ(log.LabelsAfter(202), c.labels);
  // With the bar full the caption still reads Downloading and no dialog has opened yet.
  EXPECT_EQ(at204, (std::vector<std::string>{"100 %", "Downloading", "off", "off", ""}));
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->Controls.ProgBtn.Caption, "Start");
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  // The dialog opened only after 0x14 had been sent.
  EXPECT_EQ(lastSentAtDialog, 0x14u);
  // The fake clock does not move here, so the elapsed time reads 0s.
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Process Done!! [ 0s ]"});
  EXPECT_EQ(device->Model().ChannelImage(), image);
  EXPECT_EQ(device->Model().ConfirmedSum(), sum);
  const auto& memo = h.form->Controls.TntMemo1.Lines;
  ASSERT_GE(memo.size(), 2u);
  // The checksum line is followed by the retry count, which reads 0 here.
  EXPECT_EQ(memo[memo.size() - 2], CheckSumLine(sum));
  EXPECT_EQ(memo.back(), "0");
  EXPECT_EQ(h.form->Controls.ProgressBar1.Position, h.form->Controls.ProgressBar1.Max);
}

INSTANTIATE_TEST_SUITE_P(
    Images, FlowCSizes,
    ::testing::Values(SizeCase{1000, {"29 %", "51 %", "72 %", "91 %"}},
                      SizeCase{512, {"50 %", "91 %"}}),  // no empty block after a full one
    [](const auto& info) { return "bytes" + std::to_string(info.param.size); });

TEST(FlowC, AMismatchShowsTheDevicesLowHalfBeforeTheBarFills) {
  Harness h;
  h.hid.SetRecording(true);
  // bad-channel=1 makes the device answer with a sum one above the image's, as the expected dialog
  // and memo show.
  auto device = h.Connect("1,version-every=0,bad-channel=1");
  const auto image = Pattern(1000);
  const std::uint32_t wrong = SumOf(image) + 1;
  h.ChooseImage(image);
  std::vector<std::string> atDialog;
  h.dialogs.onShow = [&](const Shown&) {
    // Captures the label and Start at the moment the error dialog opens.
    atDialog = {h.form->Controls.PLabel.Caption, h.form->Controls.ProgBtn.Enabled ? "on" : "off"};
  };
  const std::size_t memo = h.form->Controls.TntMemo1.Lines.size();
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());

  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Error);
  // Hex4 keeps only the low 16 bits as four hex digits, so the dialog shows the device's low half.
  EXPECT_EQ(h.dialogs.shown[0].text, "Process Error!!" + Hex4(wrong));
  // The dialog opens while the bar still shows 91 % and Start is off; the bar reaches 100 % only
  // afterwards.
  EXPECT_EQ(atDialog, (std::vector<std::string>{"91 %", "off"}));
  EXPECT_EQ(h.form->Controls.PLabel.Caption, "100 %");
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  // The memo logs the device's full wrong sum, then the retry count.
  EXPECT_EQ(MemoSince(h, memo), (std::vector<std::string>{CheckSumLine(wrong), "0"}));
  const auto codes = Harness::Codes(device->Received(), true);
  EXPECT_EQ(codes.back(), 0x13u);  // no confirmation
  EXPECT_FALSE(device->Model().ConfirmedSum());
}

TEST(FlowC, OnlyTheLow16BitsAreComparedAndTheConfirmationCarriesTheImagesOwnSum) {
  Harness h;
  h.hid.SetRecording(true);
  // silent=0x13 keeps the device from answering the check, so the test can inject an answer of its
  // own.
  auto device = h.Connect("1,version-every=0,silent=0x13");
  const auto image = Pattern(700);
  const std::uint32_t sum = SumOf(image);
  h.ChooseImage(image);
  h.form->ProgBtnClick();
  // Step 204 is where the flow waits for the answer to 0x13.
  ASSERT_TRUE(h.RunUntil([&] { return h.form->Engine.UpdateStep == 204; }));
  std::vector<std::uint8_t> answer(1025, 0);
  // A 700-byte image sums to at most 700 × 255 = 178500, below 0x30000, so OR-ing in 0xAB0000
  // always changes the upper half while the low 16 bits still match.
  PutLe32(&answer[9], (sum & 0xFFFF) | 0xAB0000);  // upper half differs
  device->Inject(answer);
  ASSERT_TRUE(h.RunFlow());
  EXPECT_EQ(h.form->Controls.TntMemo1.Lines[h.form->Controls.TntMemo1.Lines.size() - 2],
            CheckSumLine((sum & 0xFFFF) | 0xAB0000));
  const auto confirm = device->Received().back();
  EXPECT_EQ(GetLe32(&confirm[5]), 0x14u);
  // The confirmation sends the image's own sum, not the value the device answered.
  EXPECT_EQ(GetLe32(&confirm[13]), sum);
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Process Done!! [ 0s ]"});
}

TEST(FlowC, LogsTheRetryCountOfTheLastFlowD) {
  Harness h;
  // mask-after=3 lets the third channel query succeed, so this flow D ends with a retry count of
  // 2.
  h.Connect("1,version-every=0,mask-after=3");
  // An image of 393216 bytes takes flow D.
  h.ChooseImage(Pattern(393216));
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  // The 1000-byte image then takes flow C, whose two memo lines end with the retry count left by
  // flow D.
  h.ChooseImage(Pattern(1000), "small.bin");
  const std::size_t memo = h.form->Controls.TntMemo1.Lines.size();
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  const auto lines = MemoSince(h, memo);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "2");
  EXPECT_EQ(h.form->Engine.RetryText, "2");
}

// Start comes back with the verdict, so two runs never overlap: the second run, started after
// the first one's verdict, is in step and succeeds too.
TEST(FlowC, StartComesBackWithTheConfirmationsAnswerAndTheNextRunIsInStep) {
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("1,version-every=0");
  const auto image = Pattern(600);
  h.ChooseImage(image);
  StepLog log(h);
  // ORs Start's state over every record while UpdateStep is 205; a single enabled moment in either
  // run makes it true.
  bool enabledAt205 = false;
  log.after = [&] {
    if (h.form->Engine.UpdateStep == 205) enabledAt205 |= h.form->Controls.ProgBtn.Enabled;
  };
  for (int run = 0; run < 2; ++run) {
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunFlow());
    ASSERT_TRUE(h.form->Controls.ProgBtn.Enabled);
  }
  EXPECT_FALSE(enabledAt205);
  // 600 bytes make three blocks (256, 256, 88), so each run sends 0x11, three 0x12, 0x13 and 0x14.
  EXPECT_EQ(Harness::Codes(device->Received(), true),
            (std::vector<std::uint32_t>{0x11, 0x12, 0x12, 0x12, 0x13, 0x14, 0x11, 0x12, 0x12, 0x12,
                                        0x13, 0x14}));
  EXPECT_EQ(Texts(h.dialogs),
            (std::vector<std::string>{"Process Done!! [ 0s ]", "Process Done!! [ 0s ]"}));
}

TEST(Step200, EachIdleReportAddsAVersionLine) {
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("1,version-every=0");
  const std::size_t memo = h.form->Controls.TntMemo1.Lines.size();
  // Version bytes go at report offsets 9 to 11; the three triples map in order to the three lines
  // expected below.
  const std::uint8_t versions[3][3] = {{1, 2, 0x0A}, {0x10, 0, 0xFF}, {0, 0, 0}};
  for (const auto& v : versions) {
    std::vector<std::uint8_t> report(1025, 0);
    std::copy_n(v, 3, report.begin() + 9);
    device->Inject(report);
  }
  // Injected reports arrive through the reader thread, so the test waits until all three lines are
  // in.
  ASSERT_TRUE(h.RunUntil([&] { return h.form->Controls.TntMemo1.Lines.size() == memo + 3; }));
  EXPECT_EQ(MemoSince(h, memo), (std::vector<std::string>{"VER:1.2a", "VER:10.0ff", "VER:0.00"}));
  EXPECT_EQ(h.form->Engine.UpdateStep, 200);
  // Step 200 only listens: nothing goes to the device.
  EXPECT_TRUE(device->Received().empty());
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST(Step200, TheDeviceSendsItsVersionWhileIdleAndVariant2RefusesASmallImage) {
  Harness h;
  h.hid.SetRecording(true);
  // version-every=1 makes the variant-2 device send its version while idle; 3.1.12 appears as
  // "VER:3.1c".
  auto device = h.Connect("2,version=3.1.12,version-every=1");
  const std::size_t memo = h.form->Controls.TntMemo1.Lines.size();
  ASSERT_TRUE(h.RunUntil([&] { return h.form->Controls.TntMemo1.Lines.size() >= memo + 3; }));
  h.ChooseImage(Pattern(1000));
  // Variant 2 refuses the 1000-byte image within the click: the dialog is already shown, the step
  // stays 200 and nothing is sent.
  h.form->ProgBtnClick();
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"File not correct!!!"});
  EXPECT_EQ(h.form->Engine.UpdateStep, 200);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_FALSE(h.form->Controls.TargetSel.Enabled);
  const std::size_t after = h.form->Controls.TntMemo1.Lines.size();
  // Version lines keep coming after the refusal.
  ASSERT_TRUE(h.RunUntil([&] { return h.form->Controls.TntMemo1.Lines.size() >= after + 2; }));
  // The refusal adds no memo line of its own: every line since the start is a version line.
  for (const auto& line : MemoSince(h, memo)) EXPECT_EQ(line, "VER:3.1c");
  EXPECT_TRUE(device->Received().empty());
}

}  // namespace
}  // namespace lumiset::testing
