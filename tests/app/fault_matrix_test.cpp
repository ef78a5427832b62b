// Every flow against a device that goes away, or falls silent, after N answers, for N at every
// answer of the short flows and, in the long ones, at every step and at both ends of every loop.
// Whatever the position, the update ends with one clear box, never with "Process Done!!", and the
// window is left with the link let go and nothing armed. Simulated devices keep their defaults,
// idle version reports included.
#include <gtest/gtest.h>

#include "app/flow_checks.h"

namespace lumiset::testing {
namespace {

enum class Fault { Loss, Silence };

struct FaultCase {
  std::string name;
  Fault fault;
  std::string setup;  // without the fault
  std::size_t size;
  std::uint32_t after;      // answers the device gives before the fault
  bool finalCheck = false;  // the command left unanswered is flow D's 0x93
};

std::vector<FaultCase> Cases() {
  std::vector<FaultCase> cases;
  auto add = [&](const std::string& flow, const std::string& setup, std::size_t size,
                 std::vector<std::uint32_t> positions, std::uint32_t finalCheckAt = 0) {
    for (Fault fault : {Fault::Loss, Fault::Silence}) {
      for (auto n : positions) {
        cases.push_back(
            {(fault == Fault::Loss ? "Lost_" : "Silent_") + flow + "_after" + std::to_string(n),
             fault, setup, size, n, finalCheckAt != 0 && n == finalCheckAt});
      }
    }
  };
  // Flow A, 100 bytes: 0x80 0x82 0x83 0x83 0x83 0x84.
  add("A", "0", 100, {0, 1, 2, 3, 4, 5});
  // Flow B, 393216 bytes: 0x86 0x87 0x88 0x8D, then 96 runs of 128 blocks 0x8C and one run
  // address 0x8B, then 0x8E. Each step, the first and last block and address of the first and
  // last run, and the step after the first run.
  constexpr std::uint32_t kLastRun = 4 + 95 * 129;
  add("B", "0", 393216,
      {0, 1, 2, 3, 4, 5, 4 + 127, 4 + 128, 4 + 129, kLastRun, kLastRun + 127, kLastRun + 128,
       kLastRun + 129});
  // Flow B's board polls: the first re-poll, the last one, and the step after it.
  add("Bpoll", "0,board-after=6", 393216, {3, 7, 8});
  // Flow C, 1000 bytes: 0x11, four 0x12, 0x13, 0x14 (its answer is awaited in step 205).
  add("C", "1", 1000, {0, 1, 2, 3, 4, 5, 6});
  // Flow D, 393216 bytes: 0x90 0x91, 1536 blocks 0x92, 0x93 (awaited under Timer1).
  add("D", "1", 393216, {0, 1, 2, 3, 1537, 1538}, 1538);
  // Flow D's channel polls on a variant 2 device: the first re-poll, the last, the step after.
  add("Dpoll", "2,mask-after=6", 393216, {1, 5, 6});
  return cases;
}

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, EndsWithOneBoxAndLetsTheDeviceGo) {
  const FaultCase& c = GetParam();
  Harness h;
  h.hid.SetRecording(true);
  const std::string fault = c.fault == Fault::Loss ? ",drop-after=" : ",silent-after=";
  auto device = h.Connect(c.setup + fault + std::to_string(c.after));
  h.ChooseImage(Pattern(c.size));
  std::size_t changes = 0;
  h.form->OnChanged = [&] { ++changes; };
  h.form->ProgBtnClick();

  if (c.fault == Fault::Loss) {
    ASSERT_TRUE(h.RunUntil([&] {
      return !h.dialogs.shown.empty() && !h.form->ReaderThread && h.hid.Devices().empty();
    }));
    h.Drain();  // the device change of the departure
    EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Device lost!!"});
    EXPECT_FALSE(h.form->Controls.LinkBtn.Enabled);  // nothing left to link
  } else {
    // Start and one hand-over per answer, then the command after them goes unanswered.
    ASSERT_TRUE(h.RunUntil(
        [&] { return changes >= 1 + c.after && device->Received().size() == c.after + 1; }));
    h.Drain();
    ASSERT_TRUE(h.dialogs.shown.empty());
    // The clock has not moved since that command went out (fixed waits come before a write).
    const std::int64_t due = h.form->MsUntilTimer();
    EXPECT_EQ(due, c.finalCheck ? 180000 : 30000);
    h.clock.tick += static_cast<std::uint32_t>(due - 1);
    h.CheckTimers();
    h.Drain();
    EXPECT_TRUE(h.dialogs.shown.empty());
    EXPECT_TRUE(h.form->UpdateOnThisLink());
    h.clock.tick += 1;
    h.CheckTimers();
    EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{c.finalCheck ? "Process Time Out!!"
                                                                      : "Device not responding!!"});
    EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Error);
    EXPECT_TRUE(h.form->Controls.LinkBtn.Enabled);  // the silent device is still there
  }
  h.form->OnChanged = nullptr;
  // The time-out of flow D's final check leaves its step as it was, like DisConnect does.
  const bool timedOut = c.fault == Fault::Silence && c.finalCheck;
  EXPECT_EQ(h.form->Engine.UpdateStep, timedOut ? 304 : 0);
  ExpectLinkEndedAndIdle(h);

  // Nothing is left running that could still end the update a second time.
  h.clock.tick += 400000;
  h.CheckTimers();
  h.Drain();
  EXPECT_EQ(h.dialogs.shown.size(), 1u);

  h.form->ProgBtnClick();
  EXPECT_EQ(h.dialogs.shown.back().text, "Device not link yet !!!");
  // The device was given back: it (or one plugged in again) can be linked at once.
  if (c.fault == Fault::Loss) h.Attach(c.setup);
  ASSERT_TRUE(h.form->Controls.LinkBtn.Enabled);
  h.form->LinkBtnClick();
  EXPECT_TRUE(h.form->IsLinked);
  EXPECT_NE(h.form->ActiveDevice, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Positions, FaultMatrix, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumiset::testing
