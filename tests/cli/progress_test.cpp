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
  // Half a second to go is "0:01 left": "0:00" would say it is over while bytes remain.
  EXPECT_EQ(cli::ProgressLine({"", 1048000, 1048576, 2.0, 0}, 200),
            " 99.9 % of bytes  1048000 / 1048576 bytes  511.7 KiB/s  0:01 left");
  // Too early for a rate: no rate, no time left.
  EXPECT_EQ(cli::ProgressLine({"", 0, 100, 0.0}, 80), "  0.0 % of bytes  0 / 100 bytes");
}

// The display's pieces between two moves of the cursor up: one redraw each.
std::vector<std::string> Redraws(const std::string& raw) {
  static const std::regex up("\x1b\\[[0-9]+A");
  std::vector<std::string> redraws;
  std::sregex_token_iterator it(raw.begin(), raw.end(), up, -1), end;
  for (; it != end; ++it) redraws.push_back(*it);
  return redraws;
}

std::vector<std::string> ProgressLines(const std::string& redraw) {
  std::vector<std::string> lines;
  for (const std::string& piece : ScreenPieces(redraw)) {
    if (piece.find("% of bytes") != std::string::npos ||
        piece.find("more not shown") != std::string::npos) {
      lines.push_back(piece);
    }
  }
  return lines;
}

std::vector<std::string> ManyDevices(int n, const std::string& setup) {
  std::vector<std::string> args{"--all"};
  for (int i = 0; i < n; ++i) args.insert(args.end(), {"--simulate", setup});
  return args;
}

// More updates than rows: as many lines as fit and one summary line, never more, so the display
// never scrolls; the figures line up whatever the width of the device names (sim:9, sim:10).
TEST(Cli, ProgressWithMoreDevicesThanRowsNeverScrolls) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  auto args = ManyDevices(14, "1,latency-us=500,version-every=0");
  args.push_back("fw.BIN");
  const int rows = 8;
  const ProcessResult r = RunOnTerminal(args, dir.path, 120, rows);
  EXPECT_EQ(r.Exit, 0) << r.Out;
  std::size_t summaries = 0;
  for (const std::string& redraw : Redraws(r.Out)) {
    const auto lines = ProgressLines(redraw);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(rows - 1)) << redraw;
    std::size_t column = std::string::npos;
    for (const std::string& line : lines) {
      if (line.find("more not shown") != std::string::npos) {
        ++summaries;
        EXPECT_TRUE(
            std::regex_search(line, std::regex("[0-9]+ running, [0-9]+ done, [0-9]+ failed")))
            << line;
        continue;
      }
      const std::size_t at = line.find('%');
      if (column == std::string::npos) column = at;
      EXPECT_EQ(at, column) << redraw;
    }
  }
  EXPECT_GE(summaries, 1u);
}

// A terminal made narrower during the run: the display follows it and no line wraps.
TEST(Cli, ProgressFollowsATerminalResize) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1 << 20));
  bool resized = false;
  std::size_t resizedAt = 0;
  const ProcessResult r = RunOnTerminal(
      {"--all", "--simulate", "1,latency-us=300", "--simulate", "1,latency-us=300", "fw.BIN"},
      dir.path, 150, 24, [&](int terminal, const std::string& soFar) {
        if (!resized && soFar.find("KiB/s") != std::string::npos) {
          SetTerminalSize(terminal, 45, 24);
          resized = true;
          resizedAt = soFar.size();
        }
      });
  EXPECT_EQ(r.Exit, 0) << r.Out;
  ASSERT_TRUE(resized);
  const auto before = ProgressLines(r.Out.substr(0, resizedAt));
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const auto& l) {
    return l.size() >= 45;
  })) << "no wide line before the resize";
  // Some redraws may still be on their way when the size changes; the last ones fit.
  const auto redraws = Redraws(r.Out.substr(resizedAt));
  ASSERT_GE(redraws.size(), 3u);
  for (std::size_t i = redraws.size() - 2; i < redraws.size(); ++i) {
    for (const std::string& line : ProgressLines(redraws[i])) EXPECT_LT(line.size(), 45u) << line;
  }
}

// The flow D target notice holds for every device of the run alike: said once.
TEST(Cli, FlowDNoticeOncePerRun) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  auto args = ManyDevices(3, "1,version-every=0");
  args.insert(args.end(), {"--dry-run", "-t", "CH2", "fw.BIN"});
  const ProcessResult r = RunFlash(args, dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  std::size_t notices = 0;
  for (const std::string& line : r.ErrLines()) {
    if (line.find("flow D writes every channel the device reports") != std::string::npos) ++notices;
  }
  EXPECT_EQ(notices, 1u) << r.Err;
}

}  // namespace
}  // namespace lumiset::testing
