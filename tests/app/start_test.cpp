// Choosing an image and pressing Start: the summary, the refusals, the reload and the flow
// selection, through the window's handlers.
#include <gtest/gtest.h>

#include <filesystem>

#include "flow_checks.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

// The checksum is the byte sum, shown as two 4-digit hex groups. Here 70000 x 0xFF = 17,850,000 =
// 0x01105E90, so the label reads "0110 5E90".
TEST(ChooseImage, ShowsPathDateSizeChecksumAndCancelKeepsIt) {
  Harness h;
  const std::vector<std::uint8_t> ff(70000, 0xFF);
  const std::string path = h.ChooseImage(ff);
  EXPECT_EQ(h.dialogs.lastFilter, "BIN|*.BIN");
  const auto& c = h.form->Controls;
  EXPECT_EQ(c.FileLabel.Caption, path);
  EXPECT_EQ(c.SizeLabel.Caption, "70000");
  EXPECT_EQ(c.CksLabel.Caption, "0110 5E90");
  EXPECT_FALSE(c.DateLabel.Caption.empty());
  EXPECT_EQ(h.form->Engine.ImageChecksum, 0x01105E90u);

  // A nullopt choice acts as Cancel: the path, the dialog's FileName and the loaded image all stay
  // as they were.
  h.dialogs.choices.push_back(std::nullopt);  // cancel
  h.form->Button2Click();
  EXPECT_EQ(c.FileLabel.Caption, path);
  EXPECT_EQ(h.form->OpenDialog1.FileName, path);
  EXPECT_EQ(h.form->Engine.Image.Size(), 70000u);
}

TEST(ChooseImage, AFileThatCannotLoadShowsTheErrorBoxAndKeepsTheSummary) {
  Harness h;
  const std::string good = h.ChooseImage({1, 2, 3});
  const std::string missing = (h.dir.path / "gone.BIN").string();
  // A missing file and a directory both fail to load. Each shows one General box that names the
  // path, while the labels keep the good file's summary.
  for (const std::string& bad : {missing, h.dir.path.string()}) {
    h.dialogs.shown.clear();
    h.Choose(bad);
    ASSERT_EQ(h.dialogs.shown.size(), 1u) << bad;
    const Shown& box = h.dialogs.shown[0];
    EXPECT_EQ(box.kind, Shown::General);
    EXPECT_EQ(box.caption, "lumiset-updater");
    EXPECT_NE(box.text.find(bad), std::string::npos) << box.text;
    EXPECT_EQ(box.text.back(), '.');  // the message ends in a letter: a full stop follows
    const auto& c = h.form->Controls;
    EXPECT_EQ(c.FileLabel.Caption, good);
    EXPECT_EQ(c.SizeLabel.Caption, "3");
    EXPECT_EQ(c.CksLabel.Caption, "0000 0006");
    // The image itself is emptied even though the labels still describe the previous file.
    EXPECT_EQ(h.form->Engine.Image.Size(), 0u);
    EXPECT_EQ(h.form->OpenDialog1.FileName, bad);  // Start will try this name again
  }
}

TEST(GeneralErrorBox, FullStopRuleAndTitle) {
  // A full stop is added only after a letter or digit. Text ending in '.', '!' or ')' and empty
  // text come back unchanged.
  EXPECT_EQ(WithFullStop("Access denied"), "Access denied.");
  EXPECT_EQ(WithFullStop("Code 7"), "Code 7.");
  EXPECT_EQ(WithFullStop("Done."), "Done.");
  EXPECT_EQ(WithFullStop("Oops!"), "Oops!");
  EXPECT_EQ(WithFullStop("(x)"), "(x)");
  EXPECT_EQ(WithFullStop(""), "");
  // The title comes from the last path part, split on '/' or '\\' and cut at its first dot. The
  // second case shows that its letter case is changed too.
  EXPECT_EQ(AppTitleFromProgramPath("/usr/bin/lumiset-updater"), "lumiset-updater");
  EXPECT_EQ(AppTitleFromProgramPath("C:\\Tools\\LUMISET.Updater.EXE"), "Lumiset");
}

TEST(Start, RefusesBadNamesAndAMissingLinkWithoutChangingAnything) {
  struct Case {
    std::string name;
    bool link;
    const char* message;
  } cases[] = {
      {"", false, "File Format error !!!"},         {"fw.bin.old", true, "File Format error !!!"},
      {"fw", true, "File Format error !!!"},        {"fw.BIN", false, "Device not link yet !!!"},
      {"fw.bin", false, "Device not link yet !!!"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.hid.SetRecording(true);
    std::shared_ptr<SimDevice> device;
    if (c.link) device = h.Connect("0");
    if (!c.name.empty()) h.ChooseImage({1, 2, 3}, c.name);
    h.dialogs.shown.clear();
    h.form->ProgBtnClick();
    ASSERT_EQ(h.dialogs.shown.size(), 1u) << c.name;
    EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Message);
    EXPECT_EQ(h.dialogs.shown[0].text, c.message) << c.name;
    EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
    EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
    EXPECT_EQ(h.form->Controls.TargetSel.ItemIndex, 0);
    EXPECT_EQ(h.form->Engine.UpdateStep, 0);
    if (device) {
      EXPECT_TRUE(device->Received().empty());
    }
  }
}

// Start loads the file again, so a file removed after choosing fails here. The labels keep the
// earlier summary, but the image is emptied.
TEST(Start, FileGoneSinceChosenFailsToLoadAndEmptiesTheImage) {
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("0");
  const std::string path = h.ChooseImage({1, 2, 3});
  std::filesystem::remove(path);
  h.form->ProgBtnClick();
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text, "Failed to load  File !!!");
  EXPECT_EQ(h.form->Engine.Image.Size(), 0u);
  EXPECT_EQ(h.form->Controls.CksLabel.Caption, "0000 0006");
  EXPECT_EQ(h.form->Controls.SizeLabel.Caption, "3");
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_TRUE(device->Received().empty());
}

// Writing new content under the chosen name shows that Start loads again. The size, the checksum
// and the data sent all come from the 50 new bytes.
TEST(Start, SendsTheFileAsItIsOnDiskNow) {
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("0");
  const std::string path = h.ChooseImage({1, 2, 3});
  const auto fresh = Pattern(50, 9);
  h.dir.Write("fw.BIN", fresh);
  h.form->ProgBtnClick();
  EXPECT_EQ(h.form->Controls.SizeLabel.Caption, "50");
  EXPECT_EQ(h.form->Engine.ImageChecksum, SumOf(fresh));
  ASSERT_TRUE(h.RunFlow());
  EXPECT_EQ(h.dialogs.shown.back().text.rfind("Process Done!! [ ", 0), 0u);
  const auto sent = device->Received();
  // Flow A sends the 50 bytes in two blocks, at offsets 0 and 48, plus three other commands: 5
  // reports. The first block's data starts at byte 17 of sent[2].
  ASSERT_EQ(sent.size(), 3u + 2u);
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.begin() + 48, sent[2].begin() + 17));
}

TEST(Start, SetsTheBarRangeFromTheSize) {
  Harness h;
  h.Connect("0");
  h.ChooseImage(std::vector<std::uint8_t>(393216), "big.BIN");
  h.form->ProgBtnClick();
  const auto& bar = h.form->Controls.ProgressBar1;
  // The range is padded by a tenth of the size, rounded down, on both sides. For 393216 bytes that
  // gives Min = -39321 and Max = 393216 + 39321 = 432537.
  EXPECT_EQ(bar.Min, -39321);
  EXPECT_EQ(bar.Max, 432537);
}

// Images of 393216 bytes take flow B on variant 0 and flow D on variants 1 and 2. Smaller images
// take flow A or C. Flows A and C set TargetSel to index 4, flow B turns index 4 into 0, and flow
// D leaves it alone.
TEST(Start, TargetSelectionFollowsTheFlow) {
  struct Case {
    const char* setup;
    std::size_t size;
    int before, after;
    int firstStep;
  } cases[] = {
      {"0", 100, 2, 4, 1},       // flow A: MCU
      {"1", 100, 0, 4, 201},     // flow C: MCU
      {"0", 393216, 4, 0, 100},  // flow B: MCU becomes CH 1
      {"0", 393216, 2, 2, 100},  // flow B: CH 3 stays
      {"1", 393216, 4, 4, 300},  // flow D: untouched
      {"2", 393216, 1, 1, 300},
  };
  for (const Case& c : cases) {
    Harness h;
    auto device = h.Connect(c.setup);
    h.ChooseImage(std::vector<std::uint8_t>(c.size, 1));
    h.form->Controls.TargetSel.ItemIndex = c.before;
    h.form->ProgBtnClick();
    EXPECT_EQ(h.form->Controls.TargetSel.ItemIndex, c.after) << c.setup << " " << c.size;
    EXPECT_FALSE(h.form->Controls.TargetSel.Enabled);
    EXPECT_FALSE(h.form->Controls.ProgBtn.Enabled);
    EXPECT_EQ(h.form->Controls.ProgBtn.Caption, "Downloading");
    // The first step ran inside the click and sent the flow's first command.
    EXPECT_EQ(h.form->Engine.UpdateStep, c.firstStep + 1) << c.setup << " " << c.size;
    h.form->LinkBtnClick();  // end the link before the harness goes
  }
}

// Variant 2 refuses a 1000-byte image after the range is set (1000 + 100 = 1100). The idle step
// 200 goes on, and TargetSel stays locked because the link is variant 2.
TEST(Start, SmallImageOnVariant2IsRefusedAndTheIdleStepGoesOn) {
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("2,version-every=0");
  h.ChooseImage(std::vector<std::uint8_t>(1000, 1));
  h.form->ProgBtnClick();
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Message);
  EXPECT_EQ(h.dialogs.shown[0].text, "File not correct!!!");
  EXPECT_EQ(h.form->Engine.UpdateStep, 200);
  EXPECT_FALSE(h.form->Controls.TargetSel.Enabled);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->Controls.ProgBtn.Caption, "Start");
  EXPECT_TRUE(device->Received().empty());
  EXPECT_EQ(h.form->Controls.ProgressBar1.Max, 1100);  // the range was set before the refusal
}

TEST(Start, FlowBImageBeyondTheAddressFieldIsRefusedBeforeAnythingIsSent) {
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("0");
  // An image 4097 bytes past 0xFFFFF is refused on flow B before any command goes out.
  h.ChooseImage(std::vector<std::uint8_t>(0xFFFFF + 4097, 1));
  h.form->ProgBtnClick();
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text, "File too large!!!");
  EXPECT_EQ(h.form->Engine.UpdateStep, 0);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  EXPECT_TRUE(device->Received().empty());
}

TEST(FlowAProgress, FirstRunAndASecondRunShowThePercentagesOfEachStep) {
  Harness h;
  h.Connect("0");
  h.ChooseImage(Pattern(100));
  std::vector<std::string> captions;
  // OnChanged records PLabel at each change, so the vector below shows every caption in order.
  h.form->OnChanged = [&] { captions.push_back(h.form->Controls.PLabel.Caption); };
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  // Start, step 2, step 3 (first visit: 0 left in bytes 5-8), offsets 0 and 48, step 4, step 5.
  EXPECT_EQ(captions,
            (std::vector<std::string>{"0 %", "8 %", "8 %", "8 %", "48 %", "48 %", "100 %"}));
  // The second run starts from the first run's leftover "100 %".
  captions.clear();
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  // The second run's first visit of step 3 shows the size the previous 0x84 left: 91 %.
  EXPECT_EQ(captions,
            (std::vector<std::string>{"100 %", "8 %", "91 %", "8 %", "48 %", "48 %", "100 %"}));
}

}  // namespace
}  // namespace lumiset::testing
