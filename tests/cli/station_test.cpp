// Several devices in one run: each ends its own way, lines carry the device's path, the exit
// code is the first failure in --list order, JSON comes as one line per device.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "json.h"
#include "process.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& re) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (std::regex_search(line, std::regex(re))) found.push_back(line);
  }
  return found;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Mixed endings: standard output is JSON Lines and nothing else, one record per device; the log
// holds the same lines; each record names its trace, and the traces are this run's only.
TEST(Station, RecordsOnStandardOutputInTheLogAndTheTraceFolderAgree) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  const std::vector<std::string> args{
      "--all",           "--json",           "--log",      "log.jsonl",      "--trace",
      "traces",          "--answer-timeout", "0.5",        "--simulate",     "0",
      "--simulate",      "1,bad-channel=2",  "--simulate", "2,mask-after=0", "--simulate",
      "0,drop-after=40", "--simulate",       "2,mask=3",   "--simulate",     "1,silent-after=50",
      "fw.BIN"};
  const ProcessResult r = RunFlash(args, dir.path);
  EXPECT_EQ(r.Exit, 1) << r.Err;  // sim:1, the first in list order that did not end done

  const auto out = r.UpdateLines();
  ASSERT_EQ(out.size(), 6u) << r.Out;
  // The log holds the very lines, in the order the updates ended, the run's start and end
  // around them as on standard output.
  EXPECT_EQ(SplitLines(ReadText(dir.path / "log.jsonl")), r.OutLines());
  ASSERT_EQ(r.OutLines().size(), 8u) << r.Out;

  // Every device's ending has its line, lost and not responding included, on standard error.
  const auto err = r.ErrLines();
  for (const char* want :
       {R"(^sim:0: Process Done!! \[ [0-9]+s \]$)", "^sim:1: Process Error!![0-9A-F]{4}$",
        "^sim:2: Board not found!!$", "^sim:3: Device lost!!$",
        R"(^sim:4: Process Done!! \[ [0-9]+s \]$)", "^sim:5: Device not responding!!$",
        "^DEVICE +SERIAL +PORT +VARIANT +FLOW +SECONDS +VERDICT$"}) {
    EXPECT_EQ(Matching(err, want).size(), 1u) << want << "\n" << r.Err;
  }

  const char* results[] = {"done", "error", "board-not-found", "lost", "done", "not-responding"};
  const char* exits[] = {"0", "1", "2", "5", "0", "3"};
  const char* flows[] = {"B", "D", "D", "B", "D", "D"};
  const char* targets[] = {"CH1", "CH1+CH2+CH3+CH4", "channels",
                           "CH1", "CH1+CH2",         "CH1+CH2+CH3+CH4"};
  std::set<std::string> runIds, seen;
  for (const std::string& line : out) {
    const auto o = ParseJsonObject(line);
    ASSERT_TRUE(o) << line;
    const std::size_t i = std::stoul(o->at("update").text);
    ASSERT_LT(i, 6u) << line;
    EXPECT_TRUE(seen.insert(o->at("device").text).second) << line;
    const std::string n = std::to_string(i);
    EXPECT_EQ(o->at("device").text, "sim:" + n);
    EXPECT_EQ(o->at("serial").text, "SIM000" + n);
    EXPECT_EQ(o->at("port").text, "sim-" + n);
    EXPECT_EQ(o->at("result").text, results[i]) << line;
    EXPECT_EQ(o->at("exit_code").text, exits[i]) << line;
    EXPECT_EQ(o->at("flow").text, flows[i]) << line;
    EXPECT_EQ(o->at("target").text, targets[i]) << line;
    EXPECT_EQ(o->at("bytes").text, "393216");
    EXPECT_EQ(o->at("image").text, "fw.BIN");
    EXPECT_TRUE(
        std::regex_match(o->at("started").text,
                         std::regex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9:]{8}\.[0-9]{3}Z)")))
        << line;
    EXPECT_LE(o->at("started").text, o->at("ended").text) << line;
    runIds.insert(o->at("run_id").text);
    // The trace named is this device's: its first command is its flow's first.
    const std::string trace = o->at("trace").text;
    EXPECT_EQ(std::filesystem::path(trace), std::filesystem::path("traces") / (n + ".trace"));
    std::ifstream in(dir.path / trace);
    std::string first;
    for (std::string t; std::getline(in, t);) {
      if (t.find(" > ") != std::string::npos) {
        first = t.substr(t.find(" > ") + 3);
        break;
      }
    }
    // Flow B begins with 0x86, flow D with 0x90 (a 32-bit code from byte 5).
    if (flows[i][0] == 'B') {
      EXPECT_EQ(first.substr(0, 4), "0086") << trace;
    } else {
      EXPECT_EQ(first.substr(10, 2), "90") << trace;
    }
  }
  EXPECT_EQ(runIds.size(), 1u);

  // The folder now holds traces: a second run is refused before anything is sent, unless told
  // to replace them; the log grows and keeps what it had.
  ProcessResult again = RunFlash(
      {"--all", "--log", "log.jsonl", "--trace", "traces", "--simulate", "0", "fw.BIN"}, dir.path);
  EXPECT_EQ(again.Exit, 64);
  EXPECT_NE(again.Err.find("holds traces of an earlier run (0.trace)"), std::string::npos)
      << again.Err;
  again = RunFlash({"--all", "--log", "log.jsonl", "--trace", "traces", "--replace-traces",
                    "--simulate", "0", "fw.BIN"},
                   dir.path);
  EXPECT_EQ(again.Exit, 0) << again.Err;
  const auto log = UpdateLinesOf(SplitLines(ReadText(dir.path / "log.jsonl")));
  ASSERT_EQ(log.size(), 8u);  // the refusal has its record too
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 6), out);
  EXPECT_EQ(ParseJsonObject(log[6])->at("result").text, "usage");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "traces" / "1.trace"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "traces" / "0.trace"));
}

// --replace-traces takes away only the numbered traces an earlier run left; a log and other
// files in the folder stay, and a log that is named like one of the run's traces is refused.
TEST(Station, ReplaceTracesRemovesOnlyAnEarlierRunsTraces) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  const std::string oldRecord = "{\"result\":\"done\"}\n";
  std::filesystem::create_directory(dir.path / "t");
  dir.Write("t/0.trace", {'o', 'l', 'd', '\n'});
  dir.Write("t/7.trace", {'o', 'l', 'd', '\n'});
  dir.Write("t/customer-bench.trace", {'k', 'e', 'e', 'p', '\n'});
  dir.Write("t/station.trace", std::vector<std::uint8_t>(oldRecord.begin(), oldRecord.end()));
  const ProcessResult r = RunFlash({"--all", "--simulate", "0", "--trace", "t", "--replace-traces",
                                    "--log", "t/station.trace", "fw.BIN"},
                                   dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "t" / "7.trace"));
  EXPECT_NE(ReadText(dir.path / "t" / "0.trace"), "old\n");
  EXPECT_EQ(ReadText(dir.path / "t" / "customer-bench.trace"), "keep\n");
  const auto log = SplitLines(ReadText(dir.path / "t" / "station.trace"));
  ASSERT_EQ(log.size(), 4u) << ReadText(dir.path / "t" / "station.trace");
  EXPECT_EQ(log[0] + "\n", oldRecord);
  EXPECT_EQ(UpdateLinesOf(log).size(), 2u);
  EXPECT_EQ(ParseJsonObject(log[2])->at("result").text, "done");

  // Files other than numbered traces are no earlier run's: no refusal for them.
  TempDir other;
  other.Write("fw.BIN", Pattern(1000));
  std::filesystem::create_directory(other.path / "t");
  other.Write("t/customer-bench.trace", {'k', '\n'});
  EXPECT_EQ(RunFlash({"--all", "--simulate", "0", "--trace", "t", "fw.BIN"}, other.path).Exit, 0);

  const std::string kept = ReadText(dir.path / "t" / "0.trace");
  // A recording that a simulated device replays is never replaced.
  const ProcessResult replayed = RunFlash(
      {"--all", "--simulate", "0,replay=t/0.trace", "--trace", "t", "--replace-traces", "fw.BIN"},
      dir.path);
  EXPECT_EQ(replayed.Exit, 64) << replayed.Err;
  EXPECT_NE(replayed.Err.find("--simulate names t/0.trace, a trace this run may write"),
            std::string::npos)
      << replayed.Err;
  EXPECT_EQ(ReadText(dir.path / "t" / "0.trace").substr(0, kept.size()), kept);

  // Nor is a log with a trace's number.
  const ProcessResult clash = RunFlash({"--all", "--simulate", "0", "--trace", "t",
                                        "--replace-traces", "--log", "t/0.trace", "fw.BIN"},
                                       dir.path);
  EXPECT_EQ(clash.Exit, 64) << clash.Err;
  EXPECT_NE(clash.Err.find("--log names t/0.trace, a trace this run may write"), std::string::npos)
      << clash.Err;
  EXPECT_EQ(ReadText(dir.path / "t" / "0.trace").substr(0, kept.size()), kept);
}

// --watch with a serial number updates that device only, as it arrives.
TEST(Station, WatchTakesOnlyTheDeviceNamed) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  FlashProcess p(
      {"--watch", "--json", "--serial", "SIM0001", "--simulate", "0", "--simulate", "0", "fw.BIN"},
      dir.path);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p.ErrSoFar().find("Process Done!!") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Time for a wrongly chosen second device to end as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(kill(p.Pid(), SIGINT), 0);
  const ProcessResult r = p.Wait();
  const auto records = r.UpdateLines();
  ASSERT_EQ(records.size(), 1u) << r.Out;
  EXPECT_EQ(ParseJsonObject(records[0])->at("device").text, "sim:1");
  // The run's start record lists only the device it takes.
  const auto start = nlohmann::json::parse(r.OutLines().at(0));
  ASSERT_EQ(start["devices"].size(), 1u) << r.Out;
  EXPECT_EQ(start["devices"][0]["device"], "sim:1");
}

// Two stations on one trace folder: the second is refused while the first holds the folder,
// however the two are timed; once the first has ended the folder is free again.
TEST(Station, ASecondStationOnTheSameTraceFolderIsRefused) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  FlashProcess first({"--watch", "--json", "--simulate", "0", "--trace", "t", "fw.BIN"}, dir.path);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (first.ErrSoFar().find("Process Done!!") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  TempDir second;
  second.Write("fw.BIN", Pattern(1000));
  const std::string folder = (dir.path / "t").string();
  const ProcessResult refused = RunFlash(
      {"--all", "--json", "--simulate", "0", "--trace", folder, "--replace-traces", "fw.BIN"},
      second.path);
  EXPECT_EQ(refused.Exit, 64) << refused.Err;
  EXPECT_NE(refused.Err.find("is in use by another lumiset-flash"), std::string::npos)
      << refused.Err;
  ASSERT_EQ(refused.UpdateLines().size(), 1u) << refused.Out;
  const auto record = ParseJsonObject(refused.UpdateLines()[0]);
  ASSERT_TRUE(record) << refused.Out;
  EXPECT_EQ(record->at("result").text, "usage");
  ASSERT_EQ(kill(first.Pid(), SIGINT), 0);
  first.Wait();
  EXPECT_EQ(RunFlash({"--all", "--simulate", "0", "--trace", folder, "--replace-traces", "fw.BIN"},
                     second.path)
                .Exit,
            0);
}

// With a subset chosen, each trace is numbered by its device's place in --list order, and holds
// that device's reports (told apart by their lengths).
TEST(Station, TracesOfASubsetKeepTheirDevicesNumbers) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  const ProcessResult r = RunFlash(
      {"--simulate", "0", "--simulate", "1,version-every=0", "--simulate", "0", "--simulate",
       "0,out=80,in=80", "-d", "sim:3", "-d", "sim:1", "--trace", "t", "--json", "fw.BIN"},
      dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "t" / "0.trace"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "t" / "2.trace"));
  const std::pair<const char*, std::size_t> traces[] = {{"1.trace", 1025}, {"3.trace", 80}};
  for (const auto& [name, length] : traces) {
    std::ifstream in(dir.path / "t" / name);
    std::size_t lines = 0;
    for (std::string t; std::getline(in, t); ++lines) {
      EXPECT_EQ(t.size() - t.rfind(' ') - 1, 2 * length) << name;
    }
    EXPECT_GT(lines, 0u) << name;
  }
  ASSERT_EQ(r.UpdateLines().size(), 2u) << r.Out;
  for (const std::string& line : r.UpdateLines()) {
    const auto o = ParseJsonObject(line);
    ASSERT_TRUE(o) << line;
    const std::string n = o->at("device").text.substr(4);
    EXPECT_EQ(o->at("update").text, n);
    EXPECT_EQ(std::filesystem::path(o->at("trace").text),
              std::filesystem::path("t") / (n + ".trace"));
  }
}

// A file name with a byte that is not UTF-8 and an escape sequence: the JSON stays valid UTF-8,
// and no terminal ever receives the escape.
TEST(Cli, NamesThatAreNotUtf8OrHoldControlCharacters) {
  TempDir dir;
  const std::string name = "fw\xff\x1b[31m.BIN";
  const ProcessResult r = RunFlash({"--json", "--simulate", "0", name}, dir.path);
  EXPECT_EQ(r.Exit, 4);
  ASSERT_EQ(r.UpdateLines().size(), 1u) << r.Out;
  const auto o = ParseJsonObject(r.UpdateLines()[0]);
  ASSERT_TRUE(o) << r.Out;
  EXPECT_EQ(o->at("image").text, "fw\xEF\xBF\xBD\x1b[31m.BIN");  // U+FFFD, the ESC as \u001b
  EXPECT_NE(r.Out.find("\\u001b"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find('\xff'), std::string::npos);
  EXPECT_EQ(r.Err.find('\x1b'), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("no such file: fw\\xff\\x1b[31m.BIN"), std::string::npos) << r.Err;
}

TEST(Station, SummaryTableListsEveryDevice) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  const ProcessResult r =
      RunFlash({"--version-wait", "5", "--simulate", "0", "--simulate", "1,version-every=250",
                "--simulate", "0,bad-channel=1", "-d", "sim:2", "-d", "sim:1", "fw.BIN"},
               dir.path);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  const auto out = r.OutLines();
  const auto header =
      std::find_if(out.begin(), out.end(), [](const auto& l) { return l.rfind("DEVICE", 0) == 0; });
  ASSERT_NE(header, out.end()) << r.Out;
  EXPECT_TRUE(std::regex_match(
      *header, std::regex("DEVICE +SERIAL +PORT +VARIANT +FLOW +SECONDS +VERDICT")));
  ASSERT_EQ(out.end() - header, 4) << r.Out;  // sim:0 was not asked for
  EXPECT_TRUE(std::regex_match(
      header[1],
      std::regex(R"(sim:1 +SIM0001 +sim-1 +1 +C +[0-9]+\.[0-9]{3} +Process Done!! \[ 0s \])")))
      << header[1];
  EXPECT_TRUE(std::regex_match(
      header[2],
      std::regex(R"(sim:2 +SIM0002 +sim-2 +0 +A +[0-9]+\.[0-9]{3} +Process Error!![0-9A-F]{4})")))
      << header[2];
  EXPECT_EQ(header[3], "2 updates: 1 done, 1 error");
}

TEST(Station, AllWithNoDeviceSaysSo) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(10));
  const ProcessResult r = RunFlash({"--all", "--simulate", "0,pid=0x1234", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 5);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "lumiset-flash: --all: no supported device is attached (USB vendor 0416, product "
            "0277, FE02 or FE01)\n");
}

TEST(Station, MissingDevicePathStopsBeforeAnythingIsSent) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(10));
  const ProcessResult r = RunFlash(
      {"--simulate", "0", "-d", "sim:0", "-d", "sim:5", "--trace", "t", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 5);
  EXPECT_NE(r.Err.find("no supported device at sim:5 is attached"), std::string::npos) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "t" / "0.trace"));
}

}  // namespace
}  // namespace lumiset::testing
