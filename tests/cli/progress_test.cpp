// The progress display on a terminal: one line per running update, never wider than the
// terminal, with the share of bytes, the bytes, the rate and the time left as room allows.
#include <gtest/gtest.h>

#include <regex>

#include "cli/progress.h"
#include "process.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

// What the terminal shows, line by line: escape sequences dropped, split at CR and LF.
std::vector<std::string> ScreenPieces(const std::string& raw) {
  static const std::regex escape("\x1b\\[[0-9;]*[A-Za-z]");
  const std::string text = std::regex_replace(raw, escape, "\r");
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

struct TerminalCase {
  int columns;
  std::vector<std::string> devices;
  std::string line;  // a progress line seen at least once
};

class OnATerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(OnATerminal, ProgressFitsTheWidth) {
  const TerminalCase& c = GetParam();
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1 << 20));
  std::vector<std::string> args = c.devices;
  args.push_back("fw.BIN");
  const ProcessResult r = RunOnTerminal(args, dir.path, c.columns);
  EXPECT_EQ(r.Exit, 0) << r.Out;
  const auto pieces = ScreenPieces(r.Out);
  std::size_t progress = 0;
  for (const std::string& piece : pieces) {
    EXPECT_LT(piece.size(), static_cast<std::size_t>(c.columns)) << piece;
    if (std::regex_match(piece, std::regex(c.line))) ++progress;
  }
  EXPECT_GE(progress, 1u) << r.Out;
  EXPECT_NE(
      std::find_if(pieces.begin(), pieces.end(),
                   [](const auto& p) { return p.find("Process Done!! [") != std::string::npos; }),
      pieces.end());
}

INSTANTIATE_TEST_SUITE_P(
    Cli, OnATerminal,
    ::testing::Values(
        TerminalCase{
            200,
            {"--simulate", "1,latency-us=300"},
            R"( *[0-9.]+ % of bytes  [0-9]+ / 1048576 bytes  [0-9.]+ [KM]iB/s  [0-9]+:[0-9]{2} left)"},
        TerminalCase{40,
                     {"--simulate", "1,latency-us=300"},
                     R"( *[0-9.]+%  [0-9]+/1048576 B  [0-9.]+ [KM]iB/s)"},
        TerminalCase{80,
                     {"--all", "--simulate", "1,latency-us=300", "--simulate", "2,latency-us=300"},
                     R"(sim:1   *[0-9.]+ % of bytes  [0-9]+ / 1048576 bytes  [0-9.]+ [KM]iB/s.*)"}),
    [](const auto& info) { return "columns_" + std::to_string(info.param.columns); });

TEST(Cli, ProgressLineKeepsTheFigureWhenRoomIsShort) {
  // 256 KiB in the 2 s since the first bytes were seen (at 256 KiB): 128 KiB/s, 4 s to go.
  cli::ProgressFigures f{"/dev/hidraw12", 524288, 1048576, 2.0, 262144};
  EXPECT_EQ(cli::ProgressLine(f, 200),
            "/dev/hidraw12   50.0 % of bytes  524288 / 1048576 bytes  128.0 KiB/s  0:04 left");
  for (std::size_t width = 1; width < 120; ++width) {
    const std::string line = cli::ProgressLine(f, width);
    EXPECT_LT(line.size(), std::max<std::size_t>(width, 1)) << width;
    if (width > 8) {
      EXPECT_NE(line.find("50.0"), std::string::npos) << width << ": " << line;
    }
  }
  // Too early for a rate: no rate, no time left.
  EXPECT_EQ(cli::ProgressLine({"", 0, 100, 0.0}, 80), "  0.0 % of bytes  0 / 100 bytes");
}

}  // namespace
}  // namespace lumiset::testing
