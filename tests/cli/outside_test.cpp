// Faults from outside the program while it writes a device: a pipe whose reader is gone, a
// closed or full standard output, a file-size limit, a hang-up, and files named on the command
// line that are images. The device always gets its whole image and the verdict; the trace is
// complete and replays; nothing on disk is lost; the exit code is the documented one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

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
        // A failure the device reported keeps its code when the log is lost too.
        OutsideCase{"log_on_a_full_disk_failed_update",
                    {},
                    {"--log", "/dev/full", "--simulate", "1,version-every=0,bad-channel=2"},
                    1,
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

// A trace that cannot be written (a full disk, a file-size limit) never hides how the device
// ended: a failure keeps its result and code, only a success becomes 74, and the record names
// the trace that is short.
TEST(Cli, ALostTraceNeverHidesTheDevicesEnding) {
  struct Case {
    const char* device;  // the simulated device, as --simulate takes it
    std::size_t imageSize;
    int exit;
    std::string result;
  } cases[] = {
      {"0", 1000, 74, "io-error"},
      {"0,bad-channel=1", 1000, 1, "error"},
      {"2,mask-after=0", 393216, 2, "board-not-found"},
      {"1,silent-after=5,version-every=0", 393216, 3, "not-responding"},
      {"0,drop-after=3", 1000, 5, "lost"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("fw.BIN", Pattern(c.imageSize));
    const std::vector<std::string> common{"--simulate", c.device, "--answer-timeout", "0.3"};
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--json", "--trace", "/dev/full", "fw.BIN"});
    ProcessResult r = RunFlash(args, dir.path);
    EXPECT_EQ(r.Exit, c.exit) << c.device << ": " << r.Err;
    ASSERT_EQ(r.UpdateLines().size(), 1u) << c.device << ": " << r.Out;
    const auto record = ParseJsonObject(r.UpdateLines()[0]);
    ASSERT_TRUE(record) << c.device << ": " << r.Out;
    EXPECT_EQ(record->at("result").text, c.result) << c.device;
    EXPECT_EQ(record->at("exit_code").text, std::to_string(c.exit)) << c.device;
    EXPECT_NE(record->at("reason").text.find("cannot write the trace file /dev/full"),
              std::string::npos)
        << c.device << ": " << r.Out;

    // `ulimit -f`: the trace is cut at the limit (the plain output stays below it).
    args = common;
    args.insert(args.end(), {"--trace", "run.trace", "fw.BIN"});
    r = RunFlash(args, dir.path, {Outside::Stdout::File, 512});
    EXPECT_EQ(r.Exit, c.exit) << c.device << " under a file-size limit: " << r.Err;
    EXPECT_NE(r.Err.find("cannot write the trace file run.trace: File too large"),
              std::string::npos)
        << r.Err;
  }
}

// Standard error carries nothing the run needs: closed, it costs no exit code.
TEST(Cli, AClosedStandardErrorAloneIsNoLostOutput) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  const std::vector<std::vector<std::string>> commands{
      {"--simulate", "0", "fw.BIN"},
      {"-q", "--simulate", "0", "fw.BIN"},
      {"--json", "-q", "--simulate", "0", "fw.BIN"},
      {"--json", "--simulate", "0", "-v", "fw.BIN"},
      {"--dry-run", "--simulate", "0", "fw.BIN"},
      {"--help"},
      {"--version"},
      {"--list", "--simulate", "0"}};
  for (const auto& args : commands) {
    Outside closed;
    closed.ErrClosed = true;
    const ProcessResult r = RunFlash(args, dir.path, closed);
    EXPECT_EQ(r.Exit, 0) << args[0] << " " << args[1 % args.size()];
    EXPECT_FALSE(r.Out.empty()) << args[0];
  }
  // A failed device keeps its code all the same.
  Outside closed;
  closed.ErrClosed = true;
  EXPECT_EQ(RunFlash({"--simulate", "0,bad-channel=1", "fw.BIN"}, dir.path, closed).Exit, 1);
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every line of the log is one whole record (an update's, or the run's start or end).
void ExpectWholeRecords(const std::string& log, std::size_t atLeast) {
  EXPECT_TRUE(log.empty() || log.back() == '\n') << log.substr(log.size() - 60);
  const auto lines = SplitLines(log);
  EXPECT_GE(lines.size(), atLeast);
  for (const std::string& line : lines) {
    EXPECT_TRUE(IsRunRecord(line) ? nlohmann::json::accept(line)
                                  : ParseJsonObject(line).has_value())
        << line;
  }
}

// A log on a disk that fills (here: a file-size limit) keeps whole records only; once there is
// room again the next run's records start on lines of their own.
TEST(Cli, TheLogHoldsWholeRecordsOrNone) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  std::vector<std::string> station{"--all", "-q", "--log", "log.jsonl"};
  for (int i = 0; i < 16; ++i) station.insert(station.end(), {"--simulate", "0"});
  station.push_back("fw.BIN");
  const ProcessResult full = RunFlash(station, dir.path, {Outside::Stdout::File, 4096});
  EXPECT_EQ(full.Exit, 74) << full.Err;
  EXPECT_NE(full.Err.find("cannot write the log file log.jsonl"), std::string::npos) << full.Err;
  const std::string cut = ReadText(dir.path / "log.jsonl");
  EXPECT_LE(cut.size(), 4096u);
  ExpectWholeRecords(cut, 1);

  const ProcessResult room = RunFlash(station, dir.path);
  EXPECT_EQ(room.Exit, 0) << room.Err;
  const std::string grown = ReadText(dir.path / "log.jsonl");
  EXPECT_EQ(grown.substr(0, cut.size()), cut);
  ExpectWholeRecords(grown, SplitLines(cut).size() + 16);
}

// A log that another program left without a final newline: its last line stays as it was,
// the record goes on a line of its own.
TEST(Cli, ARecordNeverJoinsALineLeftOpen) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  const std::string open = "{\"result\":\"do";
  dir.Write("log.jsonl", std::vector<std::uint8_t>(open.begin(), open.end()));
  const ProcessResult r = RunFlash({"--simulate", "0", "--log", "log.jsonl", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  const auto lines = SplitLines(ReadText(dir.path / "log.jsonl"));
  ASSERT_EQ(lines.size(), 4u);  // the run's start record, the update's, the run's end
  EXPECT_EQ(lines[0], open);
  EXPECT_TRUE(IsRunRecord(lines[1])) << lines[1];
  EXPECT_TRUE(ParseJsonObject(lines[2])) << lines[2];
  EXPECT_TRUE(IsRunRecord(lines[3])) << lines[3];
}

// Standard output closed: the log's copy of the record says what the run could not print.
TEST(Cli, TheLogSaysStandardOutputWasLost) {
  const std::pair<const char*, const char*> cases[] = {{"0", "io-error"},
                                                       {"0,bad-channel=1", "error"}};
  for (const auto& [device, result] : cases) {
    TempDir dir;
    dir.Write("fw.BIN", Pattern(1000));
    const ProcessResult r = RunFlash({"--simulate", device, "--log", "log.jsonl", "fw.BIN"}, dir.path,
                                     {Outside::Stdout::Closed});
    EXPECT_EQ(r.Exit, std::string(result) == "error" ? 1 : 74) << r.Err;
    const auto updates = UpdateLinesOf(SplitLines(ReadText(dir.path / "log.jsonl")));
    ASSERT_EQ(updates.size(), 1u) << device;
    const auto record = ParseJsonObject(updates[0]);
    ASSERT_TRUE(record) << device;
    EXPECT_EQ(record->at("result").text, result) << device;
    EXPECT_NE(record->at("reason").text.find("standard output could not be written"),
              std::string::npos)
        << device << ": " << record->at("reason").text;
  }
}

// A trace named on a FIFO that nobody reads: the run says so at once instead of waiting.
TEST(Cli, ATraceOnAFifoWithoutAReaderDoesNotWait) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  ASSERT_EQ(mkfifo((dir.path / "t.fifo").c_str(), 0644), 0);
  FlashProcess p({"--simulate", "0", "--trace", "t.fifo", "fw.BIN"}, dir.path);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p.ErrSoFar().find("t.fifo") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A program still waiting at the open is ended here: the test fails, it does not hang.
  if (p.ErrSoFar().empty()) kill(p.Pid(), SIGKILL);
  const ProcessResult r = p.Wait();
  EXPECT_EQ(r.Exit, 74) << r.Err;
  EXPECT_NE(r.Err.find("cannot write the trace file t.fifo: no program is reading from it"),
            std::string::npos)
      << r.Err;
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
      // A file that does not exist yet, under two spellings.
      {"trace_and_log_one_new_file", {"--trace", "a.txt", "--log", "./a.txt"}, "the same file"},
      {"trace_and_log_through_the_parent",
       {"--trace", "sub/../a.txt", "--log", "a.txt"},
       "the same file"},
      {"trace_is_a_replays_recording",
       {"--simulate", "1,replay=rec.trace", "--trace", "rec.trace"},
       "--trace names rec.trace, the recording a simulated device replays"},
      {"log_is_a_replays_recording",
       {"--simulate", "1,replay=rec.trace", "--log", "./rec.trace"},
       "--log names ./rec.trace, the recording a simulated device replays"},
  };
  // A recording of a real run, for the cases that replay one.
  std::string recording;
  {
    TempDir rec;
    rec.Write("fw.BIN", Pattern(1000));
    ASSERT_EQ(
        RunFlash({"--simulate", "1,version-every=0", "--trace", "rec.trace", "fw.BIN"}, rec.path)
            .Exit,
        0);
    recording = ReadText(rec.path / "rec.trace");
  }
  for (const Case& c : cases) {
    TempDir dir;
    const auto image = Pattern(1000);
    const auto old = Pattern(500, 9);
    dir.Write("fw.BIN", image);
    dir.Write("old.bin", old);
    std::filesystem::create_symlink("fw.BIN", dir.path / "link.trace");
    std::filesystem::create_hard_link(dir.path / "fw.BIN", dir.path / "hard.trace");
    std::filesystem::create_symlink("old.bin", dir.path / "old-link.trace");
    std::filesystem::create_directory(dir.path / "sub");
    dir.Write("rec.trace", std::vector<std::uint8_t>(recording.begin(), recording.end()));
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
    EXPECT_EQ(ReadText(dir.path / "rec.trace"), recording) << c.name;
  }
}

}  // namespace
}  // namespace lumiset::testing
