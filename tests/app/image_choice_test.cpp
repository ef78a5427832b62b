// Choosing a file with "..." while an update runs: the update goes on sending the image Start
// loaded; the choice is what the next Start sends.
#include <gtest/gtest.h>

#include "app/flow_checks.h"

namespace lumiset::testing {
namespace {

TEST(ChooseDuringUpdate, TheRunningUpdateKeepsItsImageAndTheNextStartSendsTheNewOne) {
  Harness h;
  auto device = h.Connect("0");
  // Whole 48-byte chunks, so what the device stored is exactly the image.
  const auto first = Pattern(2880, 1);
  const auto second = Pattern(1920, 2);
  h.ChooseImage(first, "first.BIN");
  const std::string secondPath = h.dir.Write("second.BIN", second);
  StepLog log(h);
  bool chosen = false;
  log.after = [&] {
    if (chosen || h.form->Engine.UpdateStep != 3) return;
    chosen = true;
    h.Choose(secondPath);  // half-way through the 0x83 chunks
  };
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  ASSERT_TRUE(chosen);
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].text.rfind("Process Done!! [ ", 0), 0u) << h.dialogs.shown[0].text;
  EXPECT_EQ(device->Model().McuImage(), first);
  // The summary already shows the chosen file.
  EXPECT_EQ(h.form->Controls.FileLabel.Caption, secondPath);
  EXPECT_EQ(h.form->Controls.SizeLabel.Caption, EntrySizeText(second.size()));
  EXPECT_EQ(h.form->Controls.CksLabel.Caption, ChecksumText(SumOf(second)));

  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  ASSERT_EQ(h.dialogs.shown.size(), 2u);
  EXPECT_EQ(h.dialogs.shown[1].text.rfind("Process Done!! [ ", 0), 0u) << h.dialogs.shown[1].text;
  EXPECT_EQ(std::vector<std::uint8_t>(device->Model().McuImage().begin(),
                                      device->Model().McuImage().begin() + 1920),
            second);
}

TEST(ChooseDuringUpdate, AFileThatCannotBeReadLeavesTheRunningImageAlone) {
  Harness h;
  auto device = h.Connect("0");
  const auto image = Pattern(2880, 4);
  h.ChooseImage(image);
  StepLog log(h);
  bool chosen = false;
  log.after = [&] {
    if (chosen || h.form->Engine.UpdateStep != 3) return;
    chosen = true;
    h.Choose((h.dir.path / "missing.BIN").string());
  };
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunUntil([&] { return h.form->Engine.UpdateStep == 0; }));
  ASSERT_EQ(h.dialogs.shown.size(), 2u);
  EXPECT_EQ(h.dialogs.shown[0].kind, Shown::General);
  EXPECT_EQ(h.dialogs.shown[1].text.rfind("Process Done!! [ ", 0), 0u) << h.dialogs.shown[1].text;
  EXPECT_EQ(device->Model().McuImage(), image);
}

}  // namespace
}  // namespace lumiset::testing
