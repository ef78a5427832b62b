// Any sequence of device answers, fed to any flow: no crash, no step outside the flows, and
// every flow that ends shows one of its own texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/harness.h"
#include "update/update_engine.h"

namespace {

class NullPort final : public lumiset::OutputPort {
 public:
  std::uint16_t OutputReportByteLength() override { return 1025; }
  std::uint32_t WriteReport(const std::uint8_t*, std::size_t n) override {
    return static_cast<std::uint32_t>(n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumiset;
  if (size < 3) return 0;
  static const std::int32_t kFirst[] = {1, 100, 201, 300, 200};
  UpdateControls controls;
  NullPort port;
  testing::FakeClock clock;
  testing::RecordingDialogs dialogs;
  CLocaleDateTimeFormat format;
  UpdateEngine engine(controls, port, clock, dialogs, format);
  // A small image keeps a run short; the first bytes pick the flow and the image size.
  const std::size_t imageSize = (data[1] | (data[2] << 8)) % 5000;
  engine.Image.Assign(testing::Pattern(imageSize, data[1]));
  engine.ImageChecksum = ImageChecksumOf(engine.Image);
  controls.ProgressBar1.SetMax(static_cast<std::int32_t>(imageSize + imageSize / 10));
  controls.ProgressBar1.SetMin(-static_cast<std::int32_t>(imageSize / 10));
  engine.UpdateStep = kFirst[data[0] % 5];
  engine.RunUpdateStep();
  // The rest is the device's answers, 25 bytes each (the steps read bytes 2-24).
  for (std::size_t at = 3; at < size && engine.UpdateStep != 0; at += 25) {
    for (std::size_t i = 0; i < 25; ++i) engine.InReport[i] = at + i < size ? data[at + i] : 0;
    engine.RunUpdateStep();
    if (engine.UpdateStep != 0 && !UpdateEngine::NamesStep(engine.UpdateStep)) __builtin_trap();
  }
  for (const auto& shown : dialogs.shown) {
    const std::string& t = shown.text;
    const bool known = t == "Board not found!!" || t.rfind("Process Done!! [ ", 0) == 0 ||
                       (t.rfind("Process Error!!", 0) == 0 && t.size() == 19);
    if (!known) __builtin_trap();
  }
  return 0;
}
