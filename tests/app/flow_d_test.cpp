// Flow D and its time-out end to end: a large image to the channels of a simulated variant 1
// or 2 device, through the handlers and the real reader thread. The fake clock makes the
// 300 ms re-polls and the three-minute time-out cost no real time.
#include <gtest/gtest.h>

#include "app/flow_checks.h"
#include "update/commands.h"
#include "update/update_engine.h"

namespace lumiset::testing {
namespace {

// 393216 bytes is exactly 1536 blocks of 256, the count checked below.
constexpr std::size_t kLarge = 393216;

// Memo line for one channel's sum: channel 2 with 0x1F4 gives "CheckSum 2:000001F4".
std::string SumLine(int channel, std::uint32_t sum) {
  char text[32];
  std::snprintf(text, sizeof text, "CheckSum %d:%08X", channel, sum);
  return text;
}

// The device setup prefix and the channel mask the engine should end up holding.
struct MaskCase {
  std::string setup;
  std::uint32_t mask;
};

class FlowDMasks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(FlowDMasks, SendsEveryBlockAndComparesThePresentChannels) {
  const MaskCase& c = GetParam();
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect(c.setup + ",version-every=0");
  // Seeding the pattern with the mask gives each case different bytes.
  const auto image = Pattern(kLarge, c.mask);
  const std::uint32_t sum = SumOf(image);
  h.ChooseImage(image);
  // Set beforehand so the end can show that flow D leaves the selector's index alone.
  h.form->Controls.TargetSel.ItemIndex = 4;  // not touched by this flow
  const std::size_t memo = h.form->Controls.TntMemo1.Lines.size();
  StepLog log(h);
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());

  const auto sent = device->Received();
  // One channel query, the 0x91 start, 1536 blocks and the 0x93 check: 1539 reports.
  ASSERT_EQ(sent.size(), 1 + 1 + 1536 + 1);
  std::vector<std::uint8_t> want(1025, 0);
  // The buffer is reused across reports; 0x90 is checked first, while bytes 9 on are still zero,
  // and takes no argument.
  auto word = [&](std::uint32_t code, std::optional<std::uint32_t> arg) {
    PutLe32(&want[5], code);
    if (arg) PutLe32(&want[9], *arg);
    return want;
  };
  EXPECT_EQ(sent[0], word(0x90, std::nullopt));
  EXPECT_EQ(sent[1], word(0x91, kLarge));
  for (std::size_t k = 0; k < 1536; ++k) {
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(k * 256), 256, want.begin() + 13);
    ASSERT_EQ(sent[2 + k], word(0x92, static_cast<std::uint32_t>(k * 256))) << "block " << k;
  }
  EXPECT_EQ(sent.back(), word(0x93, kLarge));  // with the last block's payload behind it

  // Step 302 runs once per block with a one-decimal label, while step 301 runs once and shows a
  // whole percent.
  const auto labels = log.LabelsAfter(302);
  ASSERT_EQ(labels.size(), 1536u);
  EXPECT_EQ(labels.front(), "8.4 %");
  EXPECT_EQ(labels.back(), "91.7 %");
  EXPECT_EQ(log.LabelsAfter(301), std::vector<std::string>{"8 %"});
  EXPECT_EQ(h.form->Controls.PLabel.Caption, "100 %");

  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Process Done!! [ 0s ]"});
  EXPECT_EQ(h.form->Engine.ChannelMask, c.mask);
  // The bar colour is picked by the low four bits of the mask, so mask 0x10 takes entry 0.
  EXPECT_EQ(h.form->Controls.ProgressBar1.Colour, BarColours[c.mask & 0x0F]);
  EXPECT_EQ(device->Model().ChannelImage(), image);
  // Start and stop times are the same text because the fake clock stands still.
  const std::string now = h.form->Engine.NowText();
  char status[32];
  // The status line prints the mask in lower-case hex: 0x0F gives "f", 0x10 gives "10".
  std::snprintf(status, sizeof status, "Channel Satatus:%x", c.mask);
  // Every channel's line, present or not; an absent channel reports 0.
  auto line = [&](int ch) { return SumLine(ch, (c.mask >> (ch - 1)) & 1 ? sum : 0); };
  // The memo block ends with an empty line and then the retry count.
  EXPECT_EQ(MemoSince(h, memo),
            (std::vector<std::string>{status, "CheckSum Start Time", now, line(1), line(2), line(3),
                                      line(4), "CheckSum Stop Time", now, "", "0"}));
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_FALSE(h.form->Controls.TargetSel.Enabled);  // stays locked until the link ends
  EXPECT_EQ(h.form->Controls.TargetSel.ItemIndex, 4);
  EXPECT_FALSE(h.form->Controls.Timer1.Enabled);
}

INSTANTIATE_TEST_SUITE_P(Masks, FlowDMasks,
                         ::testing::Values(MaskCase{"1,mask=0x05", 0x05},
                                           MaskCase{"2,mask=0x0F", 0x0F},
                                           // no channel bit at all: nothing to compare
                                           MaskCase{"1,mask=0x10", 0x10}),
                         [](const auto& info) { return "mask" + std::to_string(info.param.mask); });

// The query on which the device first reports its channels, the expected number of 0x90 queries
// and the single dialog text.
struct PollCase {
  std::uint32_t maskAfter;  // 0: never
  std::size_t queries;
  std::string verdict;
};

class FlowDPolls : public ::testing::TestWithParam<PollCase> {};

TEST_P(FlowDPolls, QueriesTheChannelsAtMostSixTimes300msApart) {
  const PollCase& c = GetParam();
  Harness h;
  h.hid.SetRecording(true);
  // mask-after sets which 0x90 query is the first to report channels 1 and 2 (mask=3).
  auto device = h.Connect("1,version-every=0,mask=3,mask-after=" + std::to_string(c.maskAfter));
  h.ChooseImage(Pattern(kLarge));
  // A label and colour set beforehand show whether a failed search touches them.
  h.form->Controls.PLabel.Caption = "42 %";
  const Rgb colour = h.form->Controls.ProgressBar1.Colour;
  const std::size_t memo = h.form->Controls.TntMemo1.Lines.size();
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());

  const auto codes = Harness::Codes(device->Received(), true);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x90u), static_cast<long>(c.queries));
  // The flow sleeps 300 ms between queries, one sleep fewer than queries; the six-query case shows
  // 1s in its verdict where a single query shows 0s.
  EXPECT_EQ(h.clock.sleeps, std::vector<std::uint32_t>(c.queries - 1, 300));
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{c.verdict});
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  // With no channels ever reported, only the six queries go out and the window is left as it was,
  // with the target selector unlocked again.
  if (c.maskAfter == 0) {
    EXPECT_EQ(codes.size(), 6u);
    EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
    EXPECT_EQ(h.form->Controls.ProgressBar1.Position, h.form->Controls.ProgressBar1.Min);
    EXPECT_EQ(h.form->Controls.PLabel.Caption, "42 %");
    EXPECT_EQ(h.form->Controls.ProgressBar1.Colour, colour);
    EXPECT_TRUE(MemoSince(h, memo).empty());
  } else {
    // The retry count is the queries less one: 6 queries log "5", 1 logs "0".
    EXPECT_EQ(h.form->Controls.TntMemo1.Lines.back(), std::to_string(c.queries - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Polls, FlowDPolls,
                         ::testing::Values(PollCase{1, 1, "Process Done!! [ 0s ]"},
                                           PollCase{6, 6, "Process Done!! [ 1s ]"},
                                           PollCase{0, 6, "Board not found!!"}),
                         [](const auto& info) {
                           return "maskAfter" + std::to_string(info.param.maskAfter);
                         });

TEST(FlowD, AChannelMismatchShowsChannel1sLowHalf) {
  Harness h;
  // Channel 2 reports wrongly, yet the dialog shows the image's own low half, which channel 1
  // reported correctly.
  h.Connect("2,version-every=0,mask=0x0F,bad-channel=2");
  const auto image = Pattern(kLarge);
  h.ChooseImage(image);
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Error);
  EXPECT_EQ(h.dialogs.shown[0].text, "Process Error!!" + Hex4(SumOf(image)));
  EXPECT_EQ(h.form->Controls.TntMemo1.Lines.back(), "0");
}

// A device that never answers 0x93, with the flow waiting in step 304.
struct AwaitingCheck : ::testing::Test {
  // mask 0x05 makes channels 1 and 3 present; silent=0x93 leaves the check unanswered, so the flow
  // waits in step 304 with its timer armed.
  void SetUp() override {
    device = h.Connect("1,version-every=0,mask=0x05,silent=0x93");
    image = Pattern(kLarge);
    h.ChooseImage(image);
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunUntil([&] { return h.form->Engine.UpdateStep == 304; }));
    ASSERT_TRUE(h.form->Controls.Timer1.Enabled);
  }
  // Moves the fake clock forward, lets the harness fire any timer now due, then calls Drain before
  // the test checks the window.
  void Advance(std::uint32_t ms) {
    h.clock.tick += ms;
    h.CheckTimers();
    h.Drain();
  }
  // The shared idle checks plus the bar colour back at entry 0.
  void ExpectLinkEnded() {
    const auto& ctl = h.form->Controls;
    EXPECT_FALSE(h.form->IsLinked);
    EXPECT_EQ(h.form->ActiveDevice, nullptr);
    EXPECT_EQ(h.form->ReaderThread, nullptr);
    EXPECT_EQ(ctl.LinkBtn.Caption, "Connect");
    EXPECT_TRUE(ctl.ProgBtn.Enabled);
    EXPECT_EQ(ctl.ProgBtn.Caption, "Start");
    EXPECT_TRUE(ctl.TargetSel.Enabled);
    EXPECT_EQ(ctl.ProgressBar1.Colour, BarColours[0]);
    EXPECT_FALSE(ctl.Timer1.Enabled);
  }

  Harness h;
  std::shared_ptr<SimDevice> device;
  std::vector<std::uint8_t> image;
};

TEST_F(AwaitingCheck, TimesOutAfter180sNotBefore) {
  // One millisecond short of 180000 ms, three minutes: still linked and no dialog.
  Advance(179999);
  EXPECT_TRUE(h.dialogs.shown.empty());
  EXPECT_TRUE(h.form->IsLinked);
  // Reaching 180000 ms fires the time-out.
  Advance(1);
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Process Time Out!!"});
  EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Error);
  ExpectLinkEnded();
  // Step and label stay where the wait left them; 91.7 % is the last block's label.
  EXPECT_EQ(h.form->Engine.UpdateStep, 304);
  EXPECT_EQ(h.form->Controls.PLabel.Caption, "91.7 %");
  // A further three minutes brings no second dialog.
  Advance(180000);
  EXPECT_EQ(h.dialogs.shown.size(), 1u);  // once

  // The device was given back: it links again and sits in step 200.
  h.form->LinkBtnClick();
  EXPECT_EQ(h.form->ActiveDevice, device);
  EXPECT_EQ(h.form->Engine.UpdateStep, 200);
}

TEST_F(AwaitingCheck, AnAnswerAfter179sEndsTheFlowAndOnlyPresentChannelsCount) {
  Advance(179000);
  // Sums for channels 1 to 4 sit at bytes 9, 13, 17 and 21; with mask 0x05 only bytes 9 and 17 are
  // compared.
  std::vector<std::uint8_t> answer(1025, 0);
  const std::uint32_t sum = SumOf(image);
  PutLe32(&answer[9], sum);
  PutLe32(&answer[13], 0xDEADBEEF);  // channels 2 and 4 are absent: their sums do not count
  PutLe32(&answer[17], sum);
  PutLe32(&answer[21], 1);
  device->Inject(answer);
  ASSERT_TRUE(h.RunFlow());
  // The 179 s that passed show in the verdict.
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Process Done!! [ 179s ]"});
  EXPECT_FALSE(h.form->Controls.Timer1.Enabled);
  // Ten more seconds pass the 180 s mark without a time-out, because the answer stopped the timer.
  Advance(10000);
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_TRUE(h.form->IsLinked);
}

TEST_F(AwaitingCheck, DisConnectStopsTheTimeOut) {
  // Disconnecting mid-wait disarms the timer, so 200 s later nothing fires.
  h.form->LinkBtnClick();
  ExpectLinkEnded();
  Advance(200000);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(AwaitingCheck, TheTimeOutEndsTheLinkAlsoAfterADeviceChangeClearedIsLinked) {
  h.Attach("0");  // any device change clears IsLinked; the link itself goes on
  ASSERT_FALSE(h.form->IsLinked);
  ASSERT_EQ(h.form->ActiveDevice, device);
  // The time-out still fires and ends the link, although IsLinked was already false.
  Advance(180000);
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Process Time Out!!"});
  ExpectLinkEnded();
  h.form->LinkBtnClick();
  EXPECT_EQ(h.form->ActiveDevice, device);  // given back, so it can be checked out again
}

}  // namespace
}  // namespace lumiset::testing
