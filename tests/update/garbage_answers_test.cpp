// Whatever a device answers, every flow runs to one of its endings: the answers are input from
// outside, and no byte of them may crash the program, stall a flow that the protocol says
// goes on, or produce a text the user was not meant to see.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/harness.h"
#include "update/update_engine.h"

namespace lumiset::testing {
namespace {

class CountingPort final : public OutputPort {
 public:
  std::uint16_t OutputReportByteLength() override { return length; }
  std::uint32_t WriteReport(const std::uint8_t*, std::size_t n) override {
    ++writes;
    return static_cast<std::uint32_t>(n);
  }
  std::uint16_t length = 1025;
  std::size_t writes = 0;
};

bool KnownEnding(const std::string& text) {
  static const std::set<std::string> exact = {"Board not found!!"};
  return exact.count(text) != 0 || text.rfind("Process Done!! [ ", 0) == 0 ||
         (text.rfind("Process Error!!", 0) == 0 && text.size() == 19);
}

TEST(GarbageAnswers, EveryFlowEndsWithAKnownTextWhateverTheDeviceSays) {
  struct Flow {
    std::int32_t first;
    std::size_t size;
    std::size_t maxWrites;  // every command the flow can send, polls included
  } flows[] = {
      {1, 1000, 3 + 21},
      {100, 393316, 3 + 6 + 97 * 129 + 1},
      {201, 1000, 2 + 4 + 1},
      {300, 393216, 6 + 1 + 1536 + 1},
  };
  std::mt19937 gen(20261217);
  for (const Flow& f : flows) {
    for (int round = 0; round < 8; ++round) {
      UpdateControls controls;
      CountingPort port;
      FakeClock clock;
      RecordingDialogs dialogs;
      CLocaleDateTimeFormat format;
      UpdateEngine engine(controls, port, clock, dialogs, format);
      engine.Image.Assign(Pattern(f.size, static_cast<std::uint32_t>(round)));
      engine.ImageChecksum = ImageChecksumOf(engine.Image);
      controls.ProgressBar1.SetMax(static_cast<std::int32_t>(f.size + f.size / 10));
      controls.ProgressBar1.SetMin(-static_cast<std::int32_t>(f.size / 10));
      engine.UpdateStep = f.first;
      engine.RunUpdateStep();
      std::size_t answers = 0;
      while (engine.UpdateStep != 0 && answers <= f.maxWrites) {
        // Mostly random bytes; now and then the bytes a step looks for, so every branch runs.
        // The steps read bytes 2-24; the rest carries noise too, cheaply.
        for (std::size_t i = 0; i < 64; ++i) engine.InReport[i] = static_cast<std::uint8_t>(gen());
        if (gen() % 4 == 0) engine.InReport[4] = 0x46;
        if (gen() % 4 == 0) engine.InReport[9] = 0;
        engine.RunUpdateStep();
        ++answers;
        ASSERT_TRUE(engine.UpdateStep == 0 || UpdateEngine::NamesStep(engine.UpdateStep));
      }
      EXPECT_EQ(engine.UpdateStep, 0) << "flow from step " << f.first << " did not end";
      EXPECT_LE(port.writes, f.maxWrites);
      ASSERT_FALSE(dialogs.shown.empty());
      EXPECT_TRUE(KnownEnding(dialogs.shown.back().text)) << dialogs.shown.back().text;
      EXPECT_TRUE(controls.ProgBtn.Enabled);
      EXPECT_GE(controls.ProgressBar1.Position, controls.ProgressBar1.Min);
      EXPECT_LE(controls.ProgressBar1.Position, controls.ProgressBar1.Max);
    }
  }
}

}  // namespace
}  // namespace lumiset::testing
