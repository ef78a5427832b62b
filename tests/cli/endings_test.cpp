// lumiset-flash's endings as a script sees them: exit code, the window's text on the right
// stream, the JSON summary; usage errors; listing; interruption.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "json.h"
#include "process.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

// One case of the outcome table: the files it needs, the command line, and what a script sees.
struct EndingCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(TempDir&)> files;
  int exit;
  std::string result;
  std::string message;  // regex
  std::string out;      // regex for the ending line (standard error with --json); empty: none
  std::vector<std::string> err;               // each somewhere on standard error
  std::map<std::string, std::string> fields;  // JSON fields as written (strings unquoted)
};

void PrintTo(const EndingCase& c, std::ostream* os) {
  *os << c.name;
}

std::function<void(TempDir&)> Image(std::string name, std::size_t size) {
  return [=](TempDir& dir) { dir.Write(name, Pattern(size)); };
}

class Endings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Endings, ExitCodeTextAndJson) {
  const EndingCase& c = GetParam();
  TempDir dir;
  if (c.files) c.files(dir);
  std::vector<std::string> args{"--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProcessResult r = RunFlash(args, dir.path);

  EXPECT_EQ(r.Exit, c.exit) << r.Err;
  // Standard output is the one JSON record and nothing else, between the run's start and end
  // records (a usage error begins no run).
  const auto all = r.OutLines();
  const auto out = r.UpdateLines();
  ASSERT_EQ(out.size(), 1u) << r.Out << r.Err;
  const std::optional<JsonObject> json = ParseJsonObject(out[0]);
  if (std::string(c.name) == "usage") {
    EXPECT_EQ(all.size(), 1u) << r.Out;
  } else {
    ASSERT_EQ(all.size(), 3u) << r.Out;
    EXPECT_EQ(all[1], out[0]);
    const auto start = nlohmann::json::parse(all[0]);
    const auto end = nlohmann::json::parse(all[2]);
    EXPECT_EQ(start["kind"], "run-start");
    EXPECT_EQ(end["kind"], "run-end");
    EXPECT_EQ(end["exit_code"], c.exit);
    EXPECT_EQ(end["results"][c.result], 1) << all[2];
    if (json) {
      EXPECT_EQ(start["run_id"], json->at("run_id").text);
      EXPECT_EQ(end["run_id"], json->at("run_id").text);
    }
  }
  ASSERT_TRUE(json) << out[0];
  if (!c.out.empty()) {
    const auto err = r.ErrLines();
    EXPECT_EQ(
        std::count_if(err.begin(), err.end(),
                      [&](const auto& line) { return std::regex_match(line, std::regex(c.out)); }),
        1)
        << r.Err;
  }
  for (const std::string& line : c.err) EXPECT_NE(r.Err.find(line), std::string::npos) << r.Err;

  // Every field, null where it has none, whatever the ending.
  for (const char* key :
       {"record_version", "result",       "message",  "exit_code", "reason", "device",
        "serial",         "port",         "product",  "variant",   "flow",   "target",
        "image",          "bytes",        "checksum", "started",   "ended",  "seconds",
        "tool",           "tool_version", "run_id",   "update",    "trace",  "image_sha256",
        "device_version", "station",      "operator", "attempt",   "warning"}) {
    EXPECT_EQ(json->count(key), 1u) << key << " missing from " << r.Out;
  }
  EXPECT_EQ(json->size(), 29u) << r.Out;
  EXPECT_EQ(json->at("exit_code").text, std::to_string(c.exit));
  EXPECT_EQ(json->at("result").text, c.result);
  EXPECT_TRUE(std::regex_match(json->at("message").text, std::regex(c.message)))
      << json->at("message").text;
  for (const auto& [key, value] : c.fields) {
    ASSERT_EQ(json->count(key), 1u) << key;
    EXPECT_EQ(json->at(key).text, value) << key;
  }
}

const std::string kDone = R"(Process Done!! \[ 0s \])";

INSTANTIATE_TEST_SUITE_P(
    Cli, Endings,
    ::testing::Values(
        EndingCase{"done",
                   {"--version-wait", "5", "--simulate", "1,version-every=250", "fw.BIN"},
                   Image("fw.BIN", 1000),
                   0,
                   "done",
                   kDone,
                   kDone,
                   {},
                   {{"variant", "1"},
                    {"flow", "C"},
                    {"bytes", "1000"},
                    {"target", "MCU"},
                    {"image", "fw.BIN"},
                    {"device", "sim:0"},
                    {"update", "0"},
                    {"trace", "null"},
                    {"reason", "null"},
                    {"tool", "lumiset-flash"}}},
        EndingCase{"checksum_error",
                   {"--simulate", "0,bad-channel=1", "fw.BIN"},
                   Image("fw.BIN", 100),
                   1,
                   "error",
                   "Process Error!![0-9A-F]{4}",
                   "Process Error!![0-9A-F]{4}",
                   {},
                   {{"flow", "A"}}},
        EndingCase{"board_not_found",
                   {"--simulate", "2,mask-after=0", "fw.BIN"},
                   Image("fw.BIN", 393216),
                   2,
                   "board-not-found",
                   "Board not found!!",
                   "Board not found!!",
                   {},
                   {{"variant", "2"}, {"flow", "D"}, {"target", "channels"}}},
        EndingCase{"device_lost",
                   {"--simulate", "0,drop-after=3", "fw.BIN"},
                   Image("fw.BIN", 1000),
                   5,
                   "lost",
                   "Device lost!!",
                   "Device lost!!",
                   {},
                   {{"flow", "A"}, {"device", "sim:0"}, {"serial", "SIM0000"}, {"port", "sim-0"}}},
        EndingCase{
            "not_responding",
            {"--simulate", "1,silent-after=5,version-every=0", "--answer-timeout", "0.3", "fw.BIN"},
            Image("fw.BIN", 393216),
            3,
            "not-responding",
            "Device not responding!!",
            "Device not responding!!",
            {},
            {{"flow", "D"}, {"reason", "a command got no answer within 0.3 s"}}},
        EndingCase{"no_supported_device",
                   {"--simulate", "0,vid=0x1234", "fw.BIN"},
                   Image("fw.BIN", 10),
                   5,
                   "no-device",
                   "no supported device is attached .*",
                   "",
                   {"no supported device is attached"},
                   {{"variant", "null"}, {"bytes", "10"}}},
        EndingCase{
            "name_without_bin",
            {"--simulate", "0", "fw.hex"},
            Image("fw.hex", 100),
            4,
            "refused",
            "File Format error !!!",
            "",
            {"File Format error !!!\nlumiset-flash: the image file's name must end in \".BIN\""},
            {{"variant", "null"}, {"flow", "null"}}},
        EndingCase{"missing_file",
                   {"--simulate", "0", "gone.BIN"},
                   {},
                   4,
                   "refused",
                   "Failed to load  File !!!",
                   "",
                   {"Failed to load  File !!!\nlumiset-flash: no such file: gone.BIN"},
                   {{"reason", "no such file: gone.BIN"}}},
        EndingCase{"folder",
                   {"--simulate", "0", "dir.BIN"},
                   [](TempDir& d) { std::filesystem::create_directory(d.path / "dir.BIN"); },
                   4,
                   "refused",
                   "Failed to load  File !!!",
                   "",
                   {"not a regular file: dir.BIN"},
                   {}},
        EndingCase{"empty_file",
                   {"--simulate", "0", "fw.BIN"},
                   Image("fw.BIN", 0),
                   4,
                   "refused",
                   "File not correct!!!",
                   "",
                   {"File not correct!!!\nlumiset-flash: the image file is empty: fw.BIN"},
                   {}},
        EndingCase{"small_on_variant_2",
                   {"--simulate", "2", "fw.bin"},
                   Image("fw.bin", 100),
                   4,
                   "refused",
                   "File not correct!!!",
                   "File not correct!!!",
                   {},
                   {{"variant", "2"},
                    {"flow", "null"},
                    {"bytes", "100"},
                    {"reason",
                     "the image is 100 bytes: a variant 2 device takes only images of 393216 "
                     "bytes or more"}}},
        EndingCase{"too_large_for_flow_b",
                   {"--simulate", "0", "fw.BIN"},
                   Image("fw.BIN", (1u << 20) + 4097),
                   4,
                   "refused",
                   "File too large!!!",
                   "File too large!!!",
                   {"flow B addresses at most 1052671 bytes"},
                   {}},
        EndingCase{"strict_target",
                   {"--simulate", "0", "--strict-target", "-t", "CH2", "fw.BIN"},
                   Image("fw.BIN", 100),
                   4,
                   "refused",
                   ".*writes MCU, not CH2",
                   "",
                   {"--strict-target refuses it, nothing was sent"},
                   {{"target", "MCU"}, {"flow", "null"}, {"seconds", "null"}}},
        EndingCase{"dry_run",
                   {"--simulate", "1,version-every=0", "--dry-run", "fw.BIN"},
                   Image("fw.BIN", 393216),
                   0,
                   "dry-run",
                   "dry run: would write 393216 bytes .* flow D, target channels; nothing was sent",
                   "dry run: would write 393216 bytes \\(checksum [0-9A-F]{8}\\) to sim:0, "
                   "variant 1, flow D, target channels; nothing was sent",
                   {},
                   {{"flow", "D"}, {"variant", "1"}, {"seconds", "null"}}},
        EndingCase{"usage",
                   {"--simulate", "0", "--bogus", "fw.BIN"},
                   Image("fw.BIN", 10),
                   64,
                   "usage",
                   ".*--bogus.*",
                   "",
                   {"--bogus"},
                   {{"variant", "null"}}},
        // The update was done, its record was not kept: the record says which.
        EndingCase{"trace_on_a_full_disk",
                   {"--simulate", "0", "--trace", "/dev/full", "fw.BIN"},
                   Image("fw.BIN", 100),
                   74,
                   "io-error",
                   kDone,
                   kDone,
                   {"cannot write the trace file /dev/full"},
                   {{"reason", "cannot write the trace file /dev/full: No space left on device"},
                    {"trace", "/dev/full"}}},
        EndingCase{
            "log_that_cannot_be_opened",
            {"--simulate", "0", "--log", "no/such/log.txt", "fw.BIN"},
            Image("fw.BIN", 100),
            74,
            "io-error",
            "cannot write the log file no/such/log.txt",
            "",
            {"cannot write the log file no/such/log.txt: No such file or directory"},
            {{"reason", "cannot write the log file no/such/log.txt: No such file or directory"},
             {"device", "null"}}},
        // A refusal keeps its code without a log; the record says the log is missing it.
        EndingCase{"refused_without_a_log",
                   {"--simulate", "0", "--log", "no/such/log.txt", "fw.hex"},
                   Image("fw.hex", 100),
                   4,
                   "refused",
                   "File Format error !!!",
                   "",
                   {},
                   {{"reason",
                     "the image file's name must end in \".BIN\" (in any case): fw.hex; cannot "
                     "write the log file no/such/log.txt: No such file or directory"}}},
        EndingCase{"trace_in_a_missing_folder",
                   {"--simulate", "0", "--trace", "no/such/t.trace", "fw.BIN"},
                   Image("fw.BIN", 100),
                   74,
                   "io-error",
                   "cannot write the trace file no/such/t.trace: .*",
                   "",
                   {"cannot write the trace file"},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, NoDeviceAtTheGivenPath) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(100));
  const ProcessResult r = RunFlash({"--simulate", "0", "--device", "sim:7", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 5);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("no supported device at sim:7"), std::string::npos) << r.Err;
}

TEST(Cli, ListsTheAttachedDevicesAsTextAndJson) {
  TempDir dir;
  const std::vector<std::string> devices{"--simulate", "1", "--simulate", "0,serial=bench 7"};
  std::vector<std::string> args{"--list"};
  args.insert(args.end(), devices.begin(), devices.end());
  ProcessResult r = RunFlash(args, dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "sim:0  0416:FE02  variant 1  serial SIM0000  port sim-0  \"Lumiset device, variant 1 "
            "(simulated)\"\n"
            "sim:1  0416:0277  variant 0  serial bench 7  port sim-1  \"Lumiset device, variant 0 "
            "(simulated)\"\n");

  args.push_back("--json");
  r = RunFlash(args, dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  const auto list = ParseJsonArray(r.Out);
  ASSERT_TRUE(list) << r.Out;
  ASSERT_EQ(list->size(), 2u);
  const std::map<std::string, std::string> want[2] = {
      {{"path", "sim:0"},
       {"vendor_id", "0416"},
       {"product_id", "FE02"},
       {"variant", "1"},
       {"serial", "SIM0000"},
       {"port", "sim-0"},
       {"input_report_length", "1025"},
       {"output_report_length", "1025"},
       {"product", "Lumiset device, variant 1 (simulated)"}},
      {{"path", "sim:1"},
       {"product_id", "0277"},
       {"variant", "0"},
       {"serial", "bench 7"},
       {"input_report_length", "65"},
       {"output_report_length", "65"}}};
  for (std::size_t i = 0; i < 2; ++i) {
    for (const auto& [key, value] : want[i]) {
      ASSERT_EQ((*list)[i].count(key), 1u) << key;
      EXPECT_EQ((*list)[i].at(key).text, value) << key;
    }
  }
}

TEST(Cli, ListJsonIsAnEmptyArrayWithoutDevices) {
  TempDir dir;
  const ProcessResult r = RunFlash({"--list", "--json", "--simulate", "0,vid=0x1234"}, dir.path);
  EXPECT_EQ(r.Exit, 5);
  EXPECT_EQ(r.Out, "[]\n");
}

TEST(Cli, UsageErrorsAreOneLineAndExit64) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(10));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--bogus", "fw.BIN"}, "--bogus"},
      {{"--simulate", "0"}, "image"},
      {{"--all", "-d", "sim:0", "fw.BIN"}, "--device and --all cannot be used together"},
      {{"--all", "--serial", "X", "fw.BIN"}, "--serial and --all cannot be used together"},
      {{"--simulate", "0", "fw.BIN", "other.BIN"}, "one image only: other.BIN"},
      {{"-t", "CH1", "-t", "CH2", "fw.BIN"}, "--target may be given only once"},
      {{"fw.BIN", "--wait"}, "--wait needs a value"},
      {{"--serial", "", "fw.BIN"}, "--serial: an empty name names no device"},
      {{"--answer-timeout", "0", "fw.BIN"}, "'0' is not a positive number"},
      {{"--answer-timeout", "soon", "fw.BIN"}, "soon"},
      {{"--progress", "sometimes", "fw.BIN"}, "sometimes"},
      {{"--simulate", "3", "fw.BIN"}, "variant '3'"},
      {{"--simulate", "0,speed=9", "fw.BIN"}, "speed"},
      {{"--simulate", "0", "-t", "CH5", "fw.BIN"}, "CH5"},
      {{"--simulate", "0", "--wait", "-1", "fw.BIN"}, "-1"},
  };
  for (const auto& [args, mention] : cases) {
    const ProcessResult r = RunFlash(args, dir.path);
    EXPECT_EQ(r.Exit, 64) << args[0];
    EXPECT_EQ(r.Out, "") << args[0];
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.Err;
    EXPECT_NE(r.Err.find(mention), std::string::npos) << r.Err;
    // In the program's words, never the parser library's.
    for (const char* theirs :
         {"was not expected", "At Most", "excludes", "required", "Could not"}) {
      EXPECT_EQ(r.Err.find(theirs), std::string::npos) << r.Err;
    }
  }
}

// A usage error is a record like any other: with --log it is in the log too, the same line
// as on standard output.
TEST(Cli, UsageErrorsReachTheLog) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(10));
  const std::vector<std::vector<std::string>> cases{
      {"--wait", "soon"}, {"-t", "CH9"}, {"--bogus"}, {"--log=log.jsonl", "--bogus"}};
  std::vector<std::string> printed;
  for (const auto& bad : cases) {
    std::vector<std::string> args{"--json", "--log", "log.jsonl", "--simulate", "0"};
    if (bad[0].starts_with("--log=")) args = {"--json", "--simulate", "0"};
    args.insert(args.end(), bad.begin(), bad.end());
    args.push_back("fw.BIN");
    const ProcessResult r = RunFlash(args, dir.path);
    EXPECT_EQ(r.Exit, 64) << r.Err;
    EXPECT_EQ(ParseJsonObject(r.Out)->at("result").text, "usage") << r.Out;
    printed.push_back(r.Out.substr(0, r.Out.size() - 1));
  }
  std::ifstream in(dir.path / "log.jsonl");
  std::vector<std::string> logged;
  for (std::string line; std::getline(in, line);) logged.push_back(line);
  EXPECT_EQ(logged, printed);
}

TEST(Cli, HelpNamesTheExitCodes) {
  TempDir dir;
  const ProcessResult r = RunFlash({"--help"}, dir.path);
  EXPECT_EQ(r.Exit, 0);
  for (const char* code :
       {"0   \"Process Done!!\"", "3   \"Process Time Out!!\"", "64  wrong usage"}) {
    EXPECT_NE(r.Out.find(code), std::string::npos) << code;
  }
  // Each code once.
  for (const char* code : {"\n  0 ", "\n  5 ", "\n  64 ", "\n  74 "}) {
    EXPECT_EQ(r.Out.find(code), r.Out.rfind(code)) << code;
  }
}

// A signal while the flow waits for the final check: the link is closed, the trace written.
// A supervisor's second signal right after the first (as `timeout` sends) is the same request;
// a hang-up (terminal closed) ends the run as SIGTERM does; a trace that cannot be written
// does not hide the interruption.
struct InterruptCase {
  int signal;
  int count;
  std::string trace;
};

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

// Starts flow D against a device that never answers the final check, and waits for the check.
std::unique_ptr<FlashProcess> StartWaitingForTheFinalCheck(const TempDir& dir,
                                                           std::vector<std::string> args) {
  args.insert(args.begin(), "-vv");
  auto p = std::make_unique<FlashProcess>(args, dir.path);
  // Step 303 logs this just before it starts waiting for the checksums.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p->ErrSoFar().find("CheckSum Start Time") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  return p;
}

TEST_P(Interrupt, EndsTheLinkAndExitsWithTheSignal) {
  const InterruptCase& c = GetParam();
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  const auto p = StartWaitingForTheFinalCheck(
      dir, {"--simulate", "1,silent=0x93,version-every=0", "--json", "--trace", c.trace, "fw.BIN"});
  for (int i = 0; i < c.count; ++i) ASSERT_EQ(kill(p->Pid(), c.signal), 0);
  const ProcessResult r = p->Wait();

  EXPECT_EQ(r.Exit, 128 + c.signal);
  EXPECT_NE(r.Err.find("interrupted: the update did not finish (signal " +
                       std::to_string(c.signal) + "); the link to the device is closed"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Out.find("\"result\":\"interrupted\""), std::string::npos) << r.Out;
  if (c.trace == "/dev/full") {
    EXPECT_NE(r.Err.find("cannot write the trace file /dev/full"), std::string::npos) << r.Err;
    return;
  }
  std::ifstream trace(dir.path / c.trace);
  std::string line, last;
  while (std::getline(trace, line)) last = line;
  // The last report went out as 0x93 and found no answer.
  EXPECT_NE(last.find(" > 0000000000930000"), std::string::npos) << last.substr(0, 60);
}

INSTANTIATE_TEST_SUITE_P(Cli, Interrupt,
                         ::testing::Values(InterruptCase{SIGINT, 1, "trace.txt"},
                                           InterruptCase{SIGTERM, 1, "trace.txt"},
                                           InterruptCase{SIGTERM, 2, "trace.txt"},
                                           InterruptCase{SIGHUP, 1, "trace.txt"},
                                           InterruptCase{SIGINT, 1, "/dev/full"}));

// Ctrl-C after one device of a station has failed: the interruption decides the exit code.
TEST(Station, InterruptAfterAnEarlierFailureExitsWithTheSignal) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  const auto p = StartWaitingForTheFinalCheck(
      dir, {"--all", "--json", "--simulate", "1,silent=0x93,version-every=0", "--simulate",
            "2,mask-after=0,version-every=0", "fw.BIN"});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p->ErrSoFar().find("sim:1: Board not found!!") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(kill(p->Pid(), SIGINT), 0);
  const ProcessResult r = p->Wait();
  EXPECT_EQ(r.Exit, 130) << r.Err;
  EXPECT_NE(r.Err.find("sim:1: Board not found!!"), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("\"result\":\"interrupted\""), std::string::npos) << r.Out;
}

}  // namespace
}  // namespace lumiset::testing
