// A device that goes away in the middle of a flow: after N answers the simulated device
// detaches, for N at every kind of step of each flow (and at the first and last blocks of the
// long ones). A failed read is no answer: the flow must end with "Device lost!!", never with
// "Process Done!!", and the window must then link a re-attached device and complete an update.
#include <gtest/gtest.h>

#include "app/flow_checks.h"

namespace lumiset::testing {
namespace {

struct DropCase {
  std::string name;
  std::string setup;  // without drop-after
  std::size_t size;
  std::uint32_t dropAfter;
};

std::vector<DropCase> Cases() {
  std::vector<DropCase> cases;
  auto add = [&](const std::string& flow, const std::string& setup, std::size_t size,
                 std::vector<std::uint32_t> positions) {
    for (auto n : positions) cases.push_back({flow + "_after" + std::to_string(n), setup, size, n});
  };
  // Flow A, 100 bytes: 0x80 0x82 0x83 0x83 0x83 0x84: every answer but the last.
  add("A", "0", 100, {1, 2, 3, 4, 5});
  // Flow B, 393216 bytes: 0x86 0x87 0x88 0x8D, 96 runs of 128 0x8C and one 0x8B, 0x8E.
  // The positions: each step kind, the first and last block of the first and last run.
  constexpr std::uint32_t kB = 4 + 96 * 129 + 1;
  add("B", "0", 393216, {1, 2, 3, 4, 5, 4 + 127, 4 + 128, 4 + 129, kB - 129, kB - 2, kB - 1});
  // Flow B while re-polling the board.
  add("Bpoll", "0,board-after=4", 393216, {3, 4});
  // Flow C, 1000 bytes: 0x11, four 0x12, 0x13, 0x14; the last one waits in step 205.
  add("C", "1,version-every=0", 1000, {1, 2, 3, 4, 5, 6});
  // Flow D, 393216 bytes: 0x90 0x91, 1536 0x92, 0x93; the last one waits with Timer1 armed.
  add("D", "1,version-every=0", 393216, {1, 2, 3, 4, 1537, 1538});
  add("Dpoll", "2,version-every=0,mask-after=3", 393216, {1, 2, 3});
  return cases;
}

class DropAfter : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropAfter, EndsTheFlowAndTheWindowRecovers) {
  const DropCase& c = GetParam();
  Harness h;
  auto device = h.Connect(c.setup + ",drop-after=" + std::to_string(c.dropAfter));
  const auto image = Pattern(c.size);
  h.ChooseImage(image);
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunUntil([&] {
    return device->Gone() && h.form->ReaderThread->Finished() && h.hid.Devices().empty();
  }));
  h.Drain();  // the device change of the departure

  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Device lost!!"});
  EXPECT_EQ(h.form->Engine.UpdateStep, 0);
  EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
  EXPECT_EQ(h.form->Controls.ProgBtn.Caption, "Start");
  EXPECT_TRUE(h.form->Controls.TargetSel.Enabled);
  EXPECT_FALSE(h.form->Controls.Timer1.Enabled);
  EXPECT_FALSE(h.form->Controls.LinkBtn.Enabled);  // nothing left to link
  h.clock.tick += 200000;
  h.form->CheckTimers();
  EXPECT_EQ(h.dialogs.shown.size(), 1u);  // no time-out follows

  // Plugged in again: the window links the new device and completes an update.
  auto again = h.Attach(c.setup);
  ASSERT_TRUE(h.form->Controls.LinkBtn.Enabled);
  h.form->LinkBtnClick();
  ASSERT_EQ(h.form->ActiveDevice, again);
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  ASSERT_EQ(h.dialogs.shown.size(), 2u);
  EXPECT_EQ(h.dialogs.shown[1].text.rfind("Process Done!! [ ", 0), 0u) << h.dialogs.shown[1].text;
}

INSTANTIATE_TEST_SUITE_P(Positions, DropAfter, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumiset::testing
