// Discovery, connect and disconnect, device changes while linked, and closing the window,
// against simulated devices and the real reader thread.
#include <gtest/gtest.h>

#include "support/harness.h"

namespace lumiset::testing {
namespace {

// Only supported devices count, and the first of them in list order wins. Neither of the first two
// attaches qualifies, so Connect stays disabled. Device "2" is then the first supported one, so
// the variant becomes 2. The later "1" is not looked at until "2" is detached. After that, "1" is
// the first supported device and sets variant 1.
TEST(Discovery, FirstSupportedDeviceInListOrderDecidesTheVariant) {
  Harness h;
  EXPECT_FALSE(h.form->Controls.LinkBtn.Enabled);
  h.Attach("0,vid=0x1234");  // another vendor
  h.Attach("0,pid=0x0278");  // our vendor, unknown product
  EXPECT_FALSE(h.form->Controls.LinkBtn.Enabled);
  // DeviceVariant still reads 0 here while LinkBtn is disabled, so a 0 on its own does not show
  // that a supported device was found.
  EXPECT_EQ(h.form->DeviceVariant, 0);
  auto second = h.Attach("2");
  EXPECT_TRUE(h.form->Controls.LinkBtn.Enabled);
  EXPECT_EQ(h.form->DeviceVariant, 2);
  h.Attach("1");  // later in the list: not looked at
  EXPECT_EQ(h.form->DeviceVariant, 2);
  // Harness::Detach delivers a device change, which scans the list again from the start.
  h.Detach(second);
  EXPECT_EQ(h.form->DeviceVariant, 1);
}

TEST(Discovery, ADeviceChangeThatLeavesNoneDisablesConnectAndKeepsTheVariant) {
  Harness h;
  auto device = h.Attach("1");
  EXPECT_TRUE(h.form->Controls.LinkBtn.Enabled);
  // The rescan finds no supported device. Only LinkBtn is disabled and reset; DeviceVariant keeps
  // the last value it was given.
  h.Detach(device);
  EXPECT_FALSE(h.form->Controls.LinkBtn.Enabled);
  EXPECT_EQ(h.form->Controls.LinkBtn.Caption, "Connect");
  EXPECT_EQ(h.form->DeviceVariant, 1);
}

// Two variant 0 devices are attached. The first attached is the one checked out, so the second's
// out=64 setting never reaches the log.
TEST(Connect, ChecksOutTheFirstFreeDeviceOfTheVariantAndLogsIt) {
  Harness h;
  auto first = h.Attach("0");
  auto second = h.Attach("0,out=64");
  h.form->LinkBtnClick();
  EXPECT_EQ(h.form->ActiveDevice, first);
  EXPECT_EQ(h.form->Controls.LinkBtn.Caption, "DisConnect");
  EXPECT_TRUE(h.form->IsLinked);
  ASSERT_TRUE(h.form->ReaderThread);
  const auto& lines = h.form->Controls.TntMemo1.Lines;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "VID:0416 PID:0277");
  EXPECT_EQ(lines[2], "Dev->Caps.OutputReportByteLength:0041");
  // Variant 0 leaves the target group and the step alone.
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  EXPECT_EQ(h.form->Engine.UpdateStep, 0);

  h.form->LinkBtnClick();  // disconnect
  EXPECT_EQ(h.form->ActiveDevice, nullptr);
  // After disconnect the reader may be gone or only finished; either passes.
  EXPECT_FALSE(h.form->ReaderThread && !h.form->ReaderThread->Finished());
  EXPECT_EQ(h.form->Controls.LinkBtn.Caption, "Connect");
  EXPECT_TRUE(h.form->Controls.LinkBtn.Enabled);

  h.form->LinkBtnClick();  // the same device again, logged again, with a new reader
  EXPECT_EQ(h.form->ActiveDevice, first);
  // Reconnecting appends two lines to the three from the first connect (3 + 2 = 5), so lines[4] is
  // the new output length line.
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "Dev->Caps.OutputReportByteLength:0041");
}

// version-every=0 turns off the device's idle version reports. Otherwise those reports could add
// lines or change state while the test checks the idle step 200.
TEST(Connect, Variants1And2EnterTheIdleStepAndLockTheTarget) {
  for (const char* setup : {"1,version-every=0", "2,version-every=0"}) {
    Harness h;
    h.Connect(setup);
    // Connecting a variant 1 or 2 device puts the engine in step 200 and disables TargetSel.
    // Unlinking enables TargetSel again but leaves the step at 200.
    EXPECT_EQ(h.form->Engine.UpdateStep, 200) << setup;
    EXPECT_FALSE(h.form->Controls.TargetSel.Enabled);
    h.form->LinkBtnClick();
    EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
    EXPECT_EQ(h.form->Engine.UpdateStep, 200);  // unlinking leaves the step
  }
}

TEST(Connect, VersionReportsWhileIdleAddLines) {
  Harness h;
  auto device = h.Connect("1,version-every=0,version=1.2.10");
  std::vector<std::uint8_t> report(1025, 0);
  report[9] = 3;
  report[10] = 0;
  report[11] = 0x1F;
  // Each injected report is read by the reader thread and adds one VER line. Three reports on top
  // of the three connect lines make 6, and RunUntil waits for that total because delivery is
  // asynchronous.
  device->Inject(report);
  device->Inject(report);
  device->Inject(report);
  const auto& lines = h.form->Controls.TntMemo1.Lines;
  ASSERT_TRUE(h.RunUntil([&] { return lines.size() == 6; }));
  EXPECT_EQ(lines[3], "VER:3.01f");
  EXPECT_EQ(lines[5], "VER:3.01f");
}

TEST(Connect, NoDeviceToCheckOutSaysSoAndStaysUnlinked) {
  Harness h;
  // Harness::Attach registers a device. h.hid.Detach below removes it without the window being
  // told, so LinkBtn stays enabled.
  auto device = h.Attach("0");
  // Gone without a device change reaching the window yet.
  h.hid.Detach(device);
  h.form->LinkBtnClick();
  // The failed checkout shows exactly one box and leaves no reader thread and no active device
  // behind.
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text, "Device not found!!");
  EXPECT_EQ(h.form->Controls.LinkBtn.Caption, "Connect");
  EXPECT_FALSE(h.form->IsLinked);
  EXPECT_EQ(h.form->ActiveDevice, nullptr);
  EXPECT_FALSE(h.form->ReaderThread);
}

TEST(Connect, ReportLengthsOutsideTheBuffersAreRefused) {
  // Each setup gives one report length the buffers cannot hold: an input of 2050, an output of
  // 2050, or an output of 12.
  for (const char* setup : {"0,in=2050", "0,out=2050", "0,out=12"}) {
    Harness h;
    auto device = h.Attach(setup);
    h.form->LinkBtnClick();
    ASSERT_EQ(h.dialogs.shown.size(), 1u) << setup;
    // rfind with start position 0 is a prefix test: it returns 0 only when the text begins with
    // "Device not supported".
    EXPECT_EQ(h.dialogs.shown[0].text.rfind("Device not supported", 0), 0u);
    EXPECT_FALSE(h.form->IsLinked);
    EXPECT_EQ(h.form->ActiveDevice, nullptr);
    EXPECT_FALSE(h.form->ReaderThread);
    // Checked back in: a fitting device can be taken at once.
    EXPECT_EQ(h.hid.CheckOutByID(0x0416, 0x0277), device);
  }
}

// Any device arrival while linked resets the caption and IsLinked. ActiveDevice is kept, though,
// so the running flow still reaches Process Done.
TEST(LinkedDeviceChange, AnyArrivalClearsTheLinkFlagButTheFlowGoesOn) {
  Harness h;
  auto device = h.Connect("0");
  h.ChooseImage(Pattern(5000));
  h.form->ProgBtnClick();
  h.Attach("0,vid=0x1111");  // some other HID device arrives mid-flow
  EXPECT_EQ(h.form->Controls.LinkBtn.Caption, "Connect");
  EXPECT_FALSE(h.form->IsLinked);
  EXPECT_EQ(h.form->ActiveDevice, device);
  ASSERT_TRUE(h.RunFlow());
  EXPECT_EQ(h.dialogs.shown.back().text.rfind("Process Done!!", 0), 0u);
  // A click now connects afresh: the old link ends first, the same device is taken again.
  h.form->LinkBtnClick();
  EXPECT_TRUE(h.form->IsLinked);
  EXPECT_EQ(h.form->ActiveDevice, device);
  // The only box shown is the Process Done one, so reconnecting here opened no box of its own.
  EXPECT_EQ(h.dialogs.shown.size(), 1u);
}

TEST(Disconnect, DuringAFlowStopsEverythingButKeepsTheProgressShown) {
  Harness h;
  h.hid.SetRecording(true);
  // silent-after=5 makes the device stop answering after five answers, so the flow stalls at a
  // known point.
  auto device = h.Connect("0,silent-after=5");
  h.ChooseImage(Pattern(1000));
  h.form->ProgBtnClick();
  // Five answers handed over: the fifth one's step has sent the sixth command, left unanswered.
  ASSERT_TRUE(h.RunUntil([&] { return device->Received().size() == 6; }));
  const auto position = h.form->Controls.ProgressBar1.Position;
  const auto caption = h.form->Controls.PLabel.Caption;
  // Changing the bar colour first lets the colour check below show that DisConnect puts the
  // default colour back.
  h.form->Engine.SetBarColour(5);
  h.form->LinkBtnClick();
  EXPECT_FALSE(h.form->ReaderThread);
  EXPECT_EQ(h.form->ActiveDevice, nullptr);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->Controls.ProgBtn.Caption, "Start");
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  EXPECT_EQ(h.form->Controls.ProgressBar1.Colour, (Rgb{0, 120, 215}));
  // Position and caption are left as they were at the moment of disconnect.
  EXPECT_EQ(h.form->Controls.ProgressBar1.Position, position);
  EXPECT_EQ(h.form->Controls.PLabel.Caption, caption);
  EXPECT_NE(h.form->Engine.UpdateStep, 0);  // left as it was
  // A user DisConnect ends the flow without any box.
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST(Close, EndsAnOpenLinkReaderFirst) {
  Harness h;
  auto device = h.Connect("0");
  h.form->Close();
  EXPECT_FALSE(h.form->ReaderThread);
  EXPECT_EQ(h.form->ActiveDevice, nullptr);
  // Close checks the device back in, so CheckOutByID returns the same device.
  EXPECT_EQ(h.hid.CheckOutByID(0x0416, 0x0277), device);  // released
}

TEST(DeviceLost, RemovalMidFlowEndsItAndAReattachedDeviceWorks) {
  Harness h;
  auto device = h.Connect("0");
  h.ChooseImage(Pattern(2000));
  h.form->ProgBtnClick();
  // Detaching mid flow makes the reader's read fail. The flow then ends with an error box and
  // gives back ProgBtn and TargetSel. LinkBtn is disabled because no device is left to connect to.
  h.Detach(device);
  ASSERT_TRUE(h.RunFlow());
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text, "Device lost!!");
  EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Error);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  EXPECT_FALSE(h.form->Controls.LinkBtn.Enabled);

  // The reattached device is a new object. Connect takes it, and a full flow runs on it.
  auto again = h.Attach("0");
  h.form->LinkBtnClick();
  EXPECT_EQ(h.form->ActiveDevice, again);
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  EXPECT_EQ(h.dialogs.shown.back().text.rfind("Process Done!!", 0), 0u);
}

TEST(DeviceLost, RemovalWhileIdleIsQuiet) {
  Harness h;
  auto device = h.Connect("1,version-every=0");
  h.Detach(device);
  // The reader thread ends after the failed read. Drain then runs whatever it posted, and while
  // idle this shows no box and leaves step 200 alone.
  ASSERT_TRUE(h.RunUntil([&] { return h.form->ReaderThread->Finished(); }));
  h.Drain();
  EXPECT_TRUE(h.dialogs.shown.empty());
  EXPECT_EQ(h.form->Engine.UpdateStep, 200);
}

}  // namespace
}  // namespace lumiset::testing
