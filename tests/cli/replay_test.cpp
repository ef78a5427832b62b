// A trace written by lumiset-flash --trace, replayed by a simulated device: the same image runs
// to "Process Done!!"; one changed image byte detaches the device at the report that carries it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/flash.h"
#include "sim/sim_device.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

struct FlashRun {
  std::ostringstream out, err;
  std::vector<std::string> mismatches;  // path: message
  int exit = -1;

  // One lumiset-flash run against one simulated device made from setup.
  int Go(const std::string& image, const std::string& setup, const std::string& trace = {}) {
    cli::FlashOptions o;
    o.Image = image;
    o.Trace = trace;
    SystemClock clock;
    const cli::FlashEnv env{
        .Out = out,
        .Err = err,
        .Time = clock,
        .Progress = false,
        .SystemController = [&](MainThreadQueue& queue) {
          auto hid = std::make_unique<SimController>(queue);
          hid->SetReplayMismatchHandler([this](const std::string& path, const std::string& text) {
            mismatches.push_back(path + ": " + text);
          });
          hid->Attach(ParseSimSpec(setup));
          return hid;
        }};
    exit = cli::RunFlash(o, env);
    return exit;
  }
};

// Lines before the first output report: idle reports the device sent before Start.
std::size_t IdleLines(const std::string& trace) {
  std::ifstream in(trace);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line) && line.find(" > ") == std::string::npos;) ++n;
  return n;
}

TEST(Replay, ARecordedRunReplaysToTheSameEndingForEachFlow) {
  struct Case {
    const char* setup;
    std::size_t size;
  };
  for (const Case& c : {Case{"0", 1000}, Case{"1", 3000}, Case{"2,mask=5", 0x60000}}) {
    SCOPED_TRACE(c.setup);
    TempDir dir;
    const std::string image = dir.Write("fw.BIN", Pattern(c.size, 3));
    const std::string trace = (dir.path / "run.trace").string();
    FlashRun recorded;
    ASSERT_EQ(recorded.Go(image, c.setup, trace), 0) << recorded.err.str();
    FlashRun replayed;
    EXPECT_EQ(replayed.Go(image, std::string(1, c.setup[0]) + ",replay=" + trace), 0)
        << replayed.err.str();
    EXPECT_NE(replayed.out.str().find("Process Done!!"), std::string::npos);
    EXPECT_TRUE(replayed.mismatches.empty());
  }
}

TEST(Replay, OneChangedImageByteEndsInDeviceLostNamingItsReportAndOffset) {
  TempDir dir;
  auto bytes = Pattern(3000, 3);
  const std::string image = dir.Write("fw.BIN", bytes);
  const std::string trace = (dir.path / "run.trace").string();
  FlashRun recorded;
  ASSERT_EQ(recorded.Go(image, "1", trace), 0) << recorded.err.str();

  // Flow C: line 1 announces the size, each 256-byte block then goes out in its own report
  // (data from byte 13) and is answered. Image byte 600 is byte 88 of the third block: line 7.
  const std::uint8_t was = bytes[600];
  bytes[600] ^= 0x5A;
  dir.Write("fw.BIN", bytes);
  FlashRun replayed;
  EXPECT_EQ(replayed.Go(image, "1,replay=" + trace), 5);
  EXPECT_NE(replayed.err.str().find("Device lost!!"), std::string::npos) << replayed.err.str();
  static constexpr char kDigits[] = "0123456789abcdef";
  auto hex = [&](std::uint8_t b) { return std::string{kDigits[b >> 4], kDigits[b & 15]}; };
  const std::size_t line = IdleLines(trace) + 7;
  ASSERT_EQ(replayed.mismatches.size(), 1u);
  EXPECT_EQ(replayed.mismatches[0], "sim:0: replay of '" + trace + "': the output report on line " +
                                        std::to_string(line) + " differs at byte 101: the trace " +
                                        "has " + hex(was) + ", the host sent " + hex(bytes[600]));
}

}  // namespace
}  // namespace lumiset::testing
