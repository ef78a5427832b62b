// Faults from outside the program while it writes a device: a pipe whose reader is gone, a
// closed or full standard output, a file-size limit, a hang-up, and files named on the command
// line that are images. The device always gets its whole image and the verdict; the trace is
// complete and replays; nothing on disk is lost; the exit code is the documented one.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include "json.h"
#include "process.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> TraceLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line whole, and the run recorded to its last answer.
void ExpectCompleteTrace(const std::filesystem::path& path) {
  static const std::regex line(R"(^-?[0-9]+\.[0-9]{6} [<>] (?:[0-9a-f]{2})+$)");
  const auto lines = TraceLines(path);
  ASSERT_FALSE(lines.empty()) << path;
  for (const std::string& l : lines) {
    ASSERT_TRUE(std::regex_match(l, line)) << "not a trace line: " << l.substr(0, 80);
  }
  EXPECT_NE(lines.back().find(" < "), std::string::npos) << "ends without the last answer";
}

struct OutsideCase {
  const char* name;
  Outside outside;
  std::vector<std::string> args;
  int exit;
  bool traceComplete;  // else the trace is cut by the limit, and says so
  std::string err;     // on standard error
};

void PrintTo(const OutsideCase& c, std::ostream* os) {
  *os << c.name;
}

class OutsideFaults : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(OutsideFaults, TheDeviceGetsItsWholeImageAndTheCodeSaysWhatWasLost) {
  const OutsideCase& c = GetParam();
  TempDir dir;
  const auto image = Pattern(393216 + 1000);
  dir.Write("fw.BIN", image);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--trace", "run.trace", "fw.BIN"});
  const ProcessResult r = RunFlash(args, dir.path, c.outside);

  EXPECT_EQ(r.Exit, c.exit) << r.Err;
  EXPECT_NE(r.Err.find(c.err), std::string::npos) << r.Err;
  if (c.traceComplete) {
    ExpectCompleteTrace(dir.path / "run.trace");
    // Nothing but reports went into the trace: it stands in for the device and replays.
    const ProcessResult replay = RunFlash({"--simulate", "1,replay=run.trace", "fw.BIN"}, dir.path);
    EXPECT_EQ(replay.Exit, c.exit == 74 ? 0 : c.exit) << replay.Err;
  }
  EXPECT_EQ(ReadFileBytes(dir.path / "fw.BIN"), image);
}

const char* const kLost = "standard output could not be written";

INSTANTIATE_TEST_SUITE_P(
    Cli, OutsideFaults,
    ::testing::Values(
        // `| head -1`, `| true`: the reader is gone before the verdict.
        OutsideCase{"pipe_without_reader",
                    {Outside::Stdout::PipeWithoutReader},
                    {"--simulate", "1,version-every=0"},
                    74,
                    true,
                    kLost},
        OutsideCase{"pipe_without_reader_json",
                    {Outside::Stdout::PipeWithoutReader},
                    {"--json", "--simulate", "1,version-every=0"},
                    74,
                    true,
                    kLost},
        // A failure the device reported is worse than lost output: its code stays.
        OutsideCase{"pipe_without_reader_failed_update",
                    {Outside::Stdout::PipeWithoutReader},
                    {"--simulate", "1,version-every=0,bad-channel=2"},
                    1,
                    true,
                    kLost},
        // `>&-`: the trace must not become standard output.
        OutsideCase{"stdout_closed",
                    {Outside::Stdout::Closed},
                    {"--simulate", "1,version-every=0"},
                    74,
                    true,
                    kLost},
        OutsideCase{"stdout_full",
                    {Outside::Stdout::Full},
                    {"--json", "--simulate", "1,version-every=0"},
                    74,
                    true,
                    kLost},
        // A log on a full disk: the updates go on, the run says the log is incomplete.
        OutsideCase{"log_on_a_full_disk",
                    {},
                    {"--log", "/dev/full", "--simulate", "1,version-every=0"},
                    74,
                    true,
                    "cannot write the log file /dev/full: No space left on device"},
        // `ulimit -f 100`: the trace's first batch is cut short by the limit (a short write),
        // the update goes on to its verdict.
        OutsideCase{"file_size_limit",
                    {Outside::Stdout::File, 100 * 1024},
                    {"--simulate", "1,version-every=0"},
                    74,
                    false,
                    "cannot write the trace file run.trace: File too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, FileSizeLimitStillPrintsTheVerdict) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  const ProcessResult r =
      RunFlash({"--simulate", "1,version-every=0", "--trace", "run.trace", "fw.BIN"}, dir.path,
               {Outside::Stdout::File, 100 * 1024});
  EXPECT_EQ(r.Exit, 74);
  EXPECT_TRUE(std::regex_match(r.Out, std::regex(R"(Process Done!! \[ [0-9]+s \]\n)"))) << r.Out;
}

// Output that is all the program does: lost output is exit 74, never 0.
TEST(Cli, HelpListAndJsonIntoAFullOrClosedOutputExit74) {
  TempDir dir;
  const std::vector<std::vector<std::string>> commands{{"--help"},
                                                       {"--version"},
                                                       {"--list", "--json", "--simulate", "0"},
                                                       {"--list", "--simulate", "0"}};
  for (const auto& args : commands) {
    for (const auto out : {Outside::Stdout::Full, Outside::Stdout::Closed}) {
      const ProcessResult r = RunFlash(args, dir.path, {out});
      EXPECT_EQ(r.Exit, 74) << args[0] << " " << static_cast<int>(out);
      EXPECT_NE(r.Err.find(kLost), std::string::npos) << r.Err;
    }
  }
}

// A trace or log that names the image (itself, through a symbolic or a hard link) or any
// other existing .BIN file is refused before anything is opened for writing.
TEST(Cli, FilesWrittenNeverOverwriteAnImage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string mention;
  } cases[] = {
      {"trace_is_the_image", {"--trace", "fw.BIN"}, "--trace names the image file fw.BIN"},
      {"trace_by_another_path", {"--trace", "./fw.BIN"}, "--trace names the image file"},
      {"trace_through_a_symlink", {"--trace", "link.trace"}, "--trace names the image file"},
      {"trace_through_a_hard_link", {"--trace", "hard.trace"}, "--trace names the image file"},
      {"trace_is_another_image", {"--trace", "old.bin"}, "a firmware image (.BIN)"},
      {"trace_links_to_another_image", {"--trace", "old-link.trace"}, "a firmware image (.BIN)"},
      {"log_is_the_image", {"--log", "fw.BIN"}, "--log names the image file"},
      {"trace_folder_is_the_image", {"--all", "--trace", "fw.BIN"}, "--trace names the image"},
      {"trace_and_log_the_same", {"--trace", "a.txt", "--log", "a.txt"}, "the same file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto image = Pattern(1000);
    const auto old = Pattern(500, 9);
    dir.Write("fw.BIN", image);
    dir.Write("old.bin", old);
    std::filesystem::create_symlink("fw.BIN", dir.path / "link.trace");
    std::filesystem::create_hard_link(dir.path / "fw.BIN", dir.path / "hard.trace");
    std::filesystem::create_symlink("old.bin", dir.path / "old-link.trace");
    std::vector<std::string> args{"--json", "--simulate", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("fw.BIN");
    const ProcessResult r = RunFlash(args, dir.path);
    EXPECT_EQ(r.Exit, 64) << c.name << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.mention), std::string::npos) << c.name << ": " << r.Err;
    ASSERT_EQ(r.UpdateLines().size(), 1u) << c.name << ": " << r.Out;
    const auto record = ParseJsonObject(r.UpdateLines()[0]);
    ASSERT_TRUE(record) << c.name << ": " << r.Out;
    EXPECT_EQ(record->at("result").text, "usage") << c.name;
    EXPECT_EQ(ReadFileBytes(dir.path / "fw.BIN"), image) << c.name;
    EXPECT_EQ(ReadFileBytes(dir.path / "old.bin"), old) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path / "a.txt")) << c.name;
  }
}

}  // namespace
}  // namespace lumiset::testing
