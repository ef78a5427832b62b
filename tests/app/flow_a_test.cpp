// Flow A end to end: the headless window against a simulated variant-0 device, through the
// real reader thread.
#include <gtest/gtest.h>

#include "flow_checks.h"
#include "support/harness.h"
#include "update/commands.h"

namespace lumiset::testing {
namespace {

struct FlowACase {
  std::size_t size;
};

class FlowA : public ::testing::TestWithParam<FlowACase> {};

TEST_P(FlowA, SendsEveryChunkAtItsOffsetAndPassesTheChecksum) {
  const std::size_t n = GetParam().size;
  Harness h;
  h.hid.SetRecording(true);
  auto device = h.Connect("0");
  const auto image = Pattern(n, static_cast<std::uint32_t>(n));
  h.ChooseImage(image);
  h.clock.tick = 5000;
  h.form->ProgBtnClick();
  EXPECT_FALSE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->Controls.ProgBtn.Caption, "Downloading");
  EXPECT_EQ(h.form->Controls.TargetSel.ItemIndex, 4);
  // The start tick is 5000 and the clock reads 7999 while the flow runs, so 2999 ms pass. The done
  // box is expected to show this as 2s, which means it keeps whole seconds only.
  h.clock.tick = 5000 + 2999;
  ASSERT_TRUE(h.RunFlow());

  const auto sent = device->Received();
  // An empty image still sends one chunk. Any other size sends one chunk per 48 bytes, rounded up:
  // 100 bytes give 3 and 70000 give 1459. The reports are 0x80, 0x82, the chunks, then 0x84.
  const std::size_t chunks = n == 0 ? 1 : (n + 47) / 48;
  ASSERT_EQ(sent.size(), 3 + chunks);
  EXPECT_EQ(sent[0][1], 0x80);
  EXPECT_EQ(sent[1][1], 0x82);
  std::vector<std::uint8_t> prev(48, 0);  // bytes 17-64 before each chunk
  for (std::size_t k = 0; k < chunks; ++k) {
    const auto& r = sent[2 + k];
    ASSERT_EQ(r.size(), 65u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0x83);
    EXPECT_EQ(GetLe32(&r[5]), k * 48);
    // These are the payload bytes of this chunk that come from the image; chunk 2 of 100 bytes has
    // 4 of them. The other 44 are expected to keep the previous chunk's bytes, and stay zero for
    // an empty image.
    const std::size_t fresh = std::min<std::size_t>(48, n - std::min(n, k * 48));
    for (std::size_t i = 0; i < 48; ++i) {
      const std::uint8_t want = i < fresh ? image[k * 48 + i] : prev[i];
      ASSERT_EQ(r[17 + i], want) << "chunk " << k << " byte " << i;
    }
    prev.assign(r.begin() + 17, r.begin() + 65);
  }
  // The checksum command carries the image size at bytes 5-8. Its payload area still holds the
  // last chunk's bytes.
  const auto& check = sent.back();
  EXPECT_EQ(check[1], 0x84);
  EXPECT_EQ(GetLe32(&check[5]), n);
  EXPECT_TRUE(std::equal(prev.begin(), prev.end(), check.begin() + 17));  // stale payload

  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Information);
  EXPECT_EQ(h.dialogs.shown[0].text, "Process Done!! [ 2s ]");
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->Controls.ProgBtn.Caption, "Start");
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  EXPECT_EQ(h.form->Controls.PLabel.Caption, "100 %");
  EXPECT_EQ(h.form->Engine.UpdateStep, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FlowA,
                         ::testing::Values(FlowACase{0}, FlowACase{1}, FlowACase{47}, FlowACase{48},
                                           FlowACase{49}, FlowACase{96}, FlowACase{100},
                                           FlowACase{70000}),
                         [](const auto& info) {
                           return "bytes" + std::to_string(info.param.size);
                         });

// The simulated device answers with the image sum plus one. The error box is expected to append
// the device's value as four hex digits, not the host's sum.
TEST(FlowA, WrongChecksumShowsTheDevicesDigits) {
  Harness h;
  h.Connect("0,bad-channel=1");
  const auto image = Pattern(100);
  h.ChooseImage(image);
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  const std::string want = "Process Error!!" + Hex4(SumOf(image) + 1);
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Error);
  EXPECT_EQ(h.dialogs.shown[0].text, want);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
}

}  // namespace
}  // namespace lumiset::testing
