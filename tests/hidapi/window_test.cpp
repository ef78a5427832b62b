// The headless window on the hidapi backend and a fake hidraw device: Connect comes with the
// device's arrival, flow A runs end to end, and a departure mid-flow ends in "Device lost!!".
#include <gtest/gtest.h>

#include <regex>

#include "app/main_form.h"
#include "fake_hidraw.h"
#include "link/hidapi/hidapi_controller.h"
#include "support/harness.h"
#include "update/texts.h"

namespace lumiset::testing {
namespace {

using namespace std::chrono_literals;

// The window's fixtures around a HidapiController instead of simulated devices.
struct Window {
  // The controller starts only after the form exists and FormCreate has run, and the queue is
  // drained once, so a device already in the testbed is reported before the constructor returns;
  // the departure and permission tests check Connect right after building the window and rely on
  // this.
  Window() : hid(queue) {
    form = std::make_unique<TMainForm>(hid, queue, clock, dialogs, dateFormat, "lumiset-updater");
    form->FormCreate();
    hid.Start();
    queue.Drain();
  }
  // Drops the form first, while the controller, queue and other fixtures it was built on still
  // exist.
  ~Window() { form.reset(); }

  // Gives up after 20 s and returns false when pred never held.
  bool RunUntil(const std::function<bool()>& pred) { return queue.DrainUntil(pred, 20s); }
  void ChooseImage(const std::vector<std::uint8_t>& bytes) {
    // The file's path is queued as the dialog's answer before the click, so the choice the click
    // asks for is this image.
    dialogs.choices.push_back(dir.Write("fw.BIN", bytes));
    form->Button2Click();
  }

  TempDir dir;
  MainThreadQueue queue;
  FakeClock clock;
  RecordingDialogs dialogs;
  CLocaleDateTimeFormat dateFormat;
  // Declared after queue because the constructor hands queue to it, and members are built in
  // declaration order.
  HidapiController hid;
  std::unique_ptr<TMainForm> form;
};

// Defaults give a model that answers every output report; a test passes its own SimOptions to
// change how the device behaves.
FakeHidrawOptions Variant0(SimOptions model = {}) {
  return Hidraw(0, 0x0277, Vendor64Descriptor(), model);
}

TEST(HidapiWindow, ArrivalEnablesConnectAndFlowARunsToProcessDone) {
  Testbed tb;
  Window w;
  // With no device yet there is nothing to connect to.
  EXPECT_FALSE(w.form->Controls.LinkBtn.Enabled);
  FakeHidraw device(tb, Variant0());
  ASSERT_TRUE(w.RunUntil([&] { return w.form->Controls.LinkBtn.Enabled; }));

  w.form->LinkBtnClick();
  ASSERT_TRUE(w.form->IsLinked);
  ASSERT_TRUE(w.form->ActiveDevice);
  EXPECT_EQ(w.form->ActiveDevice->Path(), "/dev/hidraw0");
  const auto image = Pattern(1000);
  w.ChooseImage(image);
  w.form->ProgBtnClick();
  // Stops at whichever comes first: the update returning to step 0 or any dialog, so a failure
  // shows up as a dialog rather than a 20 s wait.
  ASSERT_TRUE(
      w.RunUntil([&] { return w.form->Engine.UpdateStep == 0 || !w.dialogs.shown.empty(); }));

  ASSERT_EQ(w.dialogs.shown.size(), 1u);
  EXPECT_EQ(w.dialogs.shown[0].kind, Shown::Information);
  EXPECT_TRUE(std::regex_match(w.dialogs.shown[0].text, std::regex(R"(Process Done!! \[ \d+s \])")))
      << w.dialogs.shown[0].text;
  // The device stores whole 48-byte chunks; the image is what it summed.
  const auto stored = device.McuImage();
  ASSERT_GE(stored.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), stored.begin()));
  const auto writes = device.Writes();
  ASSERT_EQ(writes.size(), 3 + (1000 + 47) / 48);  // open, 0x82, 21 chunks, checksum
  // The descriptor numbers no reports, so each output report goes out as the ID byte 0 plus 64
  // data bytes.
  for (const auto& report : writes) {
    EXPECT_EQ(report.size(), 65u);
    EXPECT_EQ(report[0], 0);
  }
  // A second click on the same button disconnects and lets go of the device.
  w.form->LinkBtnClick();
  EXPECT_FALSE(w.form->IsLinked);
  EXPECT_FALSE(w.form->ActiveDevice);
}

TEST(HidapiWindow, DepartureMidFlowEndsInDeviceLost) {
  Testbed tb;
  SimOptions stalls;
  stalls.SilentAfter = 5;  // the device stops answering mid-image
  FakeHidraw device(tb, Variant0(stalls));
  Window w;
  ASSERT_TRUE(w.form->Controls.LinkBtn.Enabled);
  w.form->LinkBtnClick();
  ASSERT_TRUE(w.form->IsLinked);
  w.ChooseImage(Pattern(1000));
  w.form->ProgBtnClick();
  // Six output reports received means the flow is under way and not yet back at step 0 when the
  // device is pulled.
  ASSERT_TRUE(w.RunUntil([&] { return device.Writes().size() == 6; }));
  EXPECT_NE(w.form->Engine.UpdateStep, 0);

  device.Unplug();
  // The dialog and the disabled Connect button are waited for together, so the checks below see
  // the state after the departure has been handled in full.
  ASSERT_TRUE(
      w.RunUntil([&] { return !w.dialogs.shown.empty() && !w.form->Controls.LinkBtn.Enabled; }));
  ASSERT_EQ(w.dialogs.shown.size(), 1u);
  EXPECT_EQ(w.dialogs.shown[0].kind, Shown::Error);
  EXPECT_EQ(w.dialogs.shown[0].text, text::DeviceLost);
  EXPECT_EQ(w.form->Engine.UpdateStep, 0);
  EXPECT_TRUE(w.form->Controls.ProgBtn.Enabled);
  EXPECT_FALSE(w.form->Controls.LinkBtn.Enabled);
  EXPECT_FALSE(w.form->IsLinked);
}

TEST(HidapiWindow, ConnectWithoutPermissionShowsTheFix) {
  Testbed tb;
  FakeHidraw device(tb, Variant0());
  Window w;
  ASSERT_TRUE(w.form->Controls.LinkBtn.Enabled);
  device.SetNodeMode(0);
  // The lambda returns 0 because AsUnprivilegedUser stores fn's result in a variable, which a void
  // result could not be.
  AsUnprivilegedUser([&] {
    w.form->LinkBtnClick();
    return 0;
  });
  EXPECT_FALSE(w.form->IsLinked);
  EXPECT_FALSE(w.form->ActiveDevice);
  EXPECT_EQ(w.form->Controls.LinkBtn.Caption, "Connect");
  ASSERT_EQ(w.dialogs.shown.size(), 1u);
  EXPECT_EQ(w.dialogs.shown[0].kind, Shown::Error);
  // The expected text is built from the same function and the system's own rule folders, so the
  // test holds whether or not the rule is installed on this machine.
  EXPECT_EQ(w.dialogs.shown[0].text,
            PermissionErrorText("/dev/hidraw0", FindUdevRule(SystemUdevRuleDirs())));
}

}  // namespace
}  // namespace lumiset::testing
