// What a production line relies on: identity in every record, fixtures bound to serial numbers,
// a rack that keeps going past an empty fixture, retries, the run's start and end records, and
// a command per record that can neither hold up nor stop an update.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "image/sha256.h"
#include "process.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

using nlohmann::json;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<json> Parsed(const std::vector<std::string>& lines) {
  std::vector<json> records;
  for (const std::string& line : lines) records.push_back(json::parse(line));
  return records;
}

// The update records by device path; several attempts of one device in order.
std::map<std::string, std::vector<json>> ByDevice(const ProcessResult& r) {
  std::map<std::string, std::vector<json>> by;
  for (const json& record : Parsed(r.UpdateLines())) {
    by[record["device"].is_null() ? "-" : record["device"].get<std::string>()].push_back(record);
  }
  return by;
}

json RunEnd(const ProcessResult& r) {
  const auto lines = r.OutLines();
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return {};
  const json end = json::parse(lines.back());
  EXPECT_EQ(end["kind"], "run-end") << r.Out;
  return end;
}

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(Line, EveryRecordSaysWhatWasWrittenWhereAndByWhom) {
  TempDir dir;
  const auto image = Pattern(393216, 7);
  dir.Write("fw.BIN", image);
  ProcessResult r =
      RunFlash({"--json", "--all", "--station", "rack-7", "--operator", "ann", "--simulate",
                "1,version=3.4.11,version-every=50", "--simulate", "0", "--version-wait", "20",
                "fw.BIN"},
               dir.path);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const std::string sha = Sha256Hex(image.data(), image.size());
  auto by = ByDevice(r);
  ASSERT_EQ(by.size(), 2u) << r.Out;
  for (const auto& [device, records] : by) {
    const json& record = records.at(0);
    EXPECT_EQ(record["record_version"], 2);
    EXPECT_EQ(record["image_sha256"], sha);
    EXPECT_EQ(record["station"], "rack-7");
    EXPECT_EQ(record["operator"], "ann");
    EXPECT_EQ(record["attempt"], 1);
    EXPECT_TRUE(record["warning"].is_null());
  }
  // As the window's memo shows it: the three bytes in hex.
  EXPECT_EQ(by["sim:0"][0]["device_version"], "3.4b");
  EXPECT_TRUE(by["sim:1"][0]["device_version"].is_null());  // variant 0 reports none

  const json start = json::parse(r.OutLines().front());
  EXPECT_EQ(start["kind"], "run-start");
  EXPECT_EQ(start["image_sha256"], sha);
  EXPECT_EQ(start["station"], "rack-7");
  EXPECT_EQ(start["devices"].size(), 2u);
  EXPECT_EQ(start["devices"][1]["serial"], "SIM0001");
  EXPECT_EQ(start["options"]["all"], true);

  // Without --station, the host's name; without --operator, null.
  r = RunFlash({"--json", "--simulate", "0", "fw.BIN"}, dir.path);
  const json record = json::parse(r.UpdateLines().at(0));
  EXPECT_EQ(record["station"], HostName());
  EXPECT_TRUE(record["operator"].is_null());
}

// --version-wait: Start waits for the version report, and only as long as asked; a device
// that sends none is still updated, and a signal during the wait sends nothing.
TEST(Line, StartWaitsForTheVersionReportOnlyAsLongAsAsked) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216, 3));
  const struct {
    const char* sim;
    const char* wait;
    json version;
  } cases[] = {
      {"1,version=2.0.1,version-every=150", "10", "2.01"},
      {"2,version=1.16.0,version-every=40", "10", "1.100"},
      {"1,version-every=0", "0.2", nullptr},  // reports none: started without it
      {"1,version-every=5000", "0", nullptr},  // no wait asked: started at once
  };
  for (const auto& c : cases) {
    const ProcessResult r =
        RunFlash({"--json", "--version-wait", c.wait, "--simulate", c.sim, "fw.BIN"}, dir.path);
    ASSERT_EQ(r.Exit, 0) << c.sim << "\n" << r.Err;
    const json record = json::parse(r.UpdateLines().at(0));
    EXPECT_EQ(record["result"], "done") << c.sim;
    EXPECT_EQ(record["device_version"], c.version) << c.sim;
  }

  // A device that leaves during the wait is not waited for.
  const ProcessResult left = RunFlash(
      {"--json", "--version-wait", "60", "--simulate", "1,drop-after=0", "fw.BIN"}, dir.path);
  EXPECT_EQ(left.Exit, 5) << left.Err;
  const json leftRecord = json::parse(left.UpdateLines().at(0));
  EXPECT_EQ(leftRecord["result"], "no-device");
  EXPECT_EQ(leftRecord["reason"], "the device left while the run waited for its version report");
  EXPECT_LT(json::parse(left.OutLines().back())["seconds"].get<double>(), 30.0);  // the run's

  // An image Start refuses is refused at once, not after the wait.
  dir.Write("small.BIN", Pattern(2048));
  const ProcessResult refused = RunFlash(
      {"--json", "--version-wait", "100000", "--simulate", "2,version-every=0", "small.BIN"},
      dir.path);
  EXPECT_EQ(refused.Exit, 4) << refused.Err;

  FlashProcess p({"--json", "--version-wait", "100", "--trace", "t.trace", "--simulate",
                  "1,version-every=0", "fw.BIN"},
                 dir.path);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(p.Pid(), SIGINT);
  const ProcessResult stopped = p.Wait();
  EXPECT_EQ(stopped.Exit, 130) << stopped.Err;
  const json record = json::parse(stopped.UpdateLines().at(0));
  EXPECT_EQ(record["result"], "interrupted");
  EXPECT_EQ(record["message"], "interrupted before the update started");
  EXPECT_EQ(ReadText(dir.path / "t.trace").find(" > "), std::string::npos)
      << ReadText(dir.path / "t.trace");
}

TEST(Line, FixturesBindSerialNumbersToPorts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::map<std::string, std::string> results;  // device (or "-": none) and its result
    const char* err;                             // on standard error; empty: nothing to check
  } cases[] = {
      {"exact", {"--fixture", "sim-1=SIM0001"}, 0, {{"sim:1", "done"}}, ""},
      {"pattern", {"--fixture", "sim-1=SIM*1"}, 0, {{"sim:1", "done"}}, ""},
      {"set", {"--fixture", "sim-0=SIM000[0-1]"}, 0, {{"sim:0", "done"}}, ""},
      {"wrong serial",
       {"--fixture", "sim-1=A1*"},
       5,
       {{"sim:1", "wrong-device"}},
       "wrong device on USB port sim-1: the fixture expects serial A1*, the device has SIM0001"},
      {"two fixtures, one wrong",
       {"--fixture", "sim-0=SIM0000", "--fixture", "sim-1=SIM0000"},
       5,
       {{"sim:0", "done"}, {"sim:1", "wrong-device"}},
       "sim:1: wrong device on USB port sim-1"},
      {"empty fixture",
       {"--fixture", "sim-7=A"},
       5,
       {{"-", "no-device"}},
       "no supported device on USB port sim-7 is attached"},
  };
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  for (const Case& c : cases) {
    std::vector<std::string> args{"--json", "--simulate", "0", "--simulate", "0", "--trace", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("fw.BIN");
    std::filesystem::remove_all(dir.path / "t");
    const ProcessResult r = RunFlash(args, dir.path);
    EXPECT_EQ(r.Exit, c.exit) << c.name << ": " << r.Err;
    std::map<std::string, std::string> results;
    for (const auto& [device, records] : ByDevice(r)) {
      results[device] = records.at(0)["result"];
      if (records[0]["result"] == "wrong-device") {
        // Refused before anything was sent: no flow, no Start, an empty trace.
        EXPECT_TRUE(records[0]["flow"].is_null()) << c.name;
        EXPECT_TRUE(records[0]["started"].is_null()) << c.name;
        EXPECT_EQ(records[0]["exit_code"], 5) << c.name;
        const auto trace = dir.path / records[0]["trace"].get<std::string>();
        EXPECT_EQ(ReadText(trace), "") << c.name;
      }
    }
    EXPECT_EQ(results, c.results) << c.name << ": " << r.Out;
    EXPECT_NE(r.Err.find(c.err), std::string::npos) << c.name << ": " << r.Err;
  }
}

TEST(Line, FixtureUsageErrors) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(10));
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--fixture", "sim-0"}, "'sim-0' is not PORT=SERIAL"},
      {{"--fixture", "=A"}, "'=A' is not PORT=SERIAL"},
      {{"--fixture", "sim-0=A", "--fixture", "sim-0=B"}, "the port sim-0 is given two serial"},
      {{"--all", "--fixture", "sim-0=A"}, "cannot be used together"},
      {{"--retry", "-1"}, "--retry"},
      {{"--on-record-timeout", "0"}, "--on-record-timeout"},
  };
  for (const auto& [extra, message] : cases) {
    std::vector<std::string> args{"--simulate", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("fw.BIN");
    const ProcessResult r = RunFlash(args, dir.path);
    EXPECT_EQ(r.Exit, 64) << message << ": " << r.Err;
    EXPECT_NE(r.Err.find(message), std::string::npos) << r.Err;
  }
}

TEST(Line, KeepGoingFlashesTheRackPastAnEmptyFixture) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  const std::vector<std::string> rack{
      "--json",    "--simulate", "0",         "--simulate",   "0", "--fixture", "sim-0=SIM*",
      "--fixture", "sim-9=A",    "--fixture", "sim-1=SIM0001"};
  // Without it the missing fixture stops the rack before anything is sent.
  std::vector<std::string> args = rack;
  args.push_back("fw.BIN");
  ProcessResult r = RunFlash(args, dir.path);
  EXPECT_EQ(r.Exit, 5) << r.Err;
  auto by = ByDevice(r);
  EXPECT_EQ(by.size(), 1u) << r.Out;
  EXPECT_EQ(by["-"].at(0)["result"], "no-device");

  args.insert(args.end() - 1, "--keep-going");
  r = RunFlash(args, dir.path);
  EXPECT_EQ(r.Exit, 5) << r.Err;
  by = ByDevice(r);
  ASSERT_EQ(by.size(), 3u) << r.Out;
  EXPECT_EQ(by["sim:0"].at(0)["result"], "done");
  EXPECT_EQ(by["sim:1"].at(0)["result"], "done");
  EXPECT_EQ(by["-"].at(0)["result"], "no-device");
  EXPECT_EQ(by["-"].at(0)["port"], "sim-9");
  EXPECT_NE(r.Err.find("no supported device on USB port sim-9 is attached"), std::string::npos)
      << r.Err;
  const json end = RunEnd(r);
  EXPECT_EQ(end["results"], json({{"done", 2}, {"no-device", 1}}));
  EXPECT_EQ(end["exit_code"], 5);
}

TEST(Line, AllWarnsOfDevicesThatShareASerialNumber) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  const ProcessResult r = RunFlash({"--json", "--all", "--simulate", "0,serial=A7", "--simulate",
                                    "0", "--simulate", "0,serial=A7", "fw.BIN"},
                                   dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  auto by = ByDevice(r);
  EXPECT_EQ(by["sim:0"].at(0)["warning"], "the serial number A7 is also that of sim:2");
  EXPECT_EQ(by["sim:2"].at(0)["warning"], "the serial number A7 is also that of sim:0");
  EXPECT_TRUE(by["sim:1"].at(0)["warning"].is_null());
  EXPECT_NE(r.Err.find("lumiset-flash: sim:0: the serial number A7 is also that of sim:2"),
            std::string::npos)
      << r.Err;
}

TEST(Line, RetriesOnlyWhatAnotherAttemptCanMend) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> results;  // each attempt's, in order
  } cases[] = {
      {"checksum error each time",
       {"--retry", "2", "--simulate", "0,bad-channel=1"},
       1,
       {"error", "error", "error"}},
      {"lost and back",
       {"--retry", "1", "--simulate", "0,drop-after=3,back-after=300"},
       0,
       {"lost", "done"}},
      // Lost for good: the retry gives up after --wait, the record stays the lost one.
      {"lost for good",
       {"--retry", "1", "--wait", "0.5", "--simulate", "0,drop-after=3"},
       5,
       {"lost"}},
      {"not responding",
       {"--retry", "1", "--answer-timeout", "0.3", "--version-wait", "1", "--simulate",
        "1,silent-after=5,version-every=250"},
       3,
       {"not-responding", "not-responding"}},
      {"board not found is no fault of the update",
       {"--retry", "2", "--version-wait", "5", "--simulate", "2,mask-after=0,version-every=250"},
       2,
       {"board-not-found"}},
      {"done is never tried again", {"--retry", "2", "--simulate", "0"}, 0, {"done"}},
      // An answer too many ends the first attempt before the confirmation; the second passes.
      {"out of step, then done",
       {"--retry", "1", "--simulate", "1,replay=twice.txt,version-every=0"},
       0,
       {"out-of-step", "done"}},
  };
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  dir.Write("big.BIN", Pattern(393216));
  // A device that answers its first command twice, then behaves: a recording of flow C with
  // that answer doubled, what an attempt on it exchanged, then the plain recording again (not
  // named .trace: each case removes its traces).
  ASSERT_EQ(RunFlash({"--trace", "rec.trace", "--simulate", "1,version-every=0", "fw.BIN"},
                     dir.path)
                .Exit,
            0);
  const auto plain = SplitLines(ReadText(dir.path / "rec.trace"));
  {
    std::ofstream twice(dir.path / "twice.txt", std::ios::binary);
    bool doubled = false;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      twice << plain[i] << '\n';
      if (!doubled && i > 0 && plain[i].find(" < ") != std::string::npos &&
          plain[i - 1].find(" > ") != std::string::npos) {
        twice << plain[i] << '\n';
        doubled = true;
      }
    }
    ASSERT_TRUE(doubled);
  }
  ASSERT_EQ(RunFlash({"--trace", "a1.trace", "--simulate", "1,replay=twice.txt,version-every=0",
                      "fw.BIN"},
                     dir.path)
                .Exit,
            1);
  {
    const std::string first = ReadText(dir.path / "a1.trace");
    std::ofstream twice(dir.path / "twice.txt", std::ios::binary);
    twice << first;
    for (const std::string& line : plain) twice << line << '\n';
  }
  for (const Case& c : cases) {
    std::vector<std::string> args{"--json", "--trace", "t.trace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(std::string(c.name).rfind("board", 0) == 0 ? "big.BIN" : "fw.BIN");
    const ProcessResult r = RunFlash(args, dir.path);
    EXPECT_EQ(r.Exit, c.exit) << c.name << ": " << r.Err;
    std::vector<std::string> results;
    int attempt = 0;
    for (const json& record : Parsed(r.UpdateLines())) {
      results.push_back(record["result"]);
      EXPECT_EQ(record["attempt"], ++attempt) << c.name;
      EXPECT_EQ(record["update"], 0) << c.name;
      // Each attempt keeps its own trace.
      const std::string trace =
          attempt == 1 ? "t.trace" : "t-" + std::to_string(attempt) + ".trace";
      EXPECT_EQ(record["trace"], trace) << c.name;
      EXPECT_TRUE(std::filesystem::exists(dir.path / trace)) << c.name << " " << trace;
    }
    EXPECT_EQ(results, c.results) << c.name << ": " << r.Out << r.Err;
    const json end = RunEnd(r);
    EXPECT_EQ(end["retried"], c.results.size() - 1) << c.name;
    EXPECT_EQ(end["exit_code"], c.exit) << c.name;
    if (c.results.size() > 1) {
      EXPECT_NE(r.Err.find("trying again: attempt 2 of"), std::string::npos) << r.Err;
    }
    if (std::string(c.name) == "lost for good") {
      EXPECT_NE(r.Err.find("the device did not come back in time; attempt 2 was not made"),
                std::string::npos)
          << r.Err;
    }
    for (const auto& f : std::filesystem::directory_iterator(dir.path)) {
      if (f.path().extension() == ".trace") std::filesystem::remove(f.path());
    }
  }
}

// A station with --watch retries too, and a device it retried is not flashed again as a new
// arrival.
TEST(Line, WatchRetriesALostDeviceOnce) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  FlashProcess p({"--watch", "--json", "--retry", "1", "--simulate",
                  "0,drop-after=3,back-after=200", "--simulate", "0", "fw.BIN"},
                 dir.path);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until &&
         UpdateLinesOf(SplitLines(ReadText(dir.path / "stdout.txt"))).size() < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more may come
  kill(p.Pid(), SIGINT);
  const ProcessResult r = p.Wait();
  EXPECT_EQ(r.Exit, 0) << r.Err;
  auto by = ByDevice(r);
  ASSERT_EQ(by["sim:0"].size(), 2u) << r.Out;
  EXPECT_EQ(by["sim:0"][0]["result"], "lost");
  EXPECT_EQ(by["sim:0"][1]["result"], "done");
  EXPECT_EQ(by["sim:0"][1]["attempt"], 2);
  EXPECT_EQ(by["sim:1"].size(), 1u) << r.Out;
}

TEST(Line, OnRecordGetsEachRecordOnItsInputAndItsFieldsInTheEnvironment) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  const ProcessResult r = RunFlash(
      {"--json", "--all", "--operator", "bo b", "--on-record",
       "cat > rec-$LUMISET_UPDATE.json; echo \"$LUMISET_RESULT|$LUMISET_SERIAL|$LUMISET_PORT|"
       "$LUMISET_ATTEMPT|$LUMISET_OPERATOR|$LUMISET_EXIT_CODE\" > env-$LUMISET_UPDATE.txt",
       "--simulate", "0", "--simulate", "0,bad-channel=1", "fw.BIN"},
      dir.path);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  const auto updates = r.UpdateLines();
  ASSERT_EQ(updates.size(), 2u);
  for (const std::string& line : updates) {
    const json record = json::parse(line);
    const std::string n = std::to_string(record["update"].get<int>());
    EXPECT_EQ(ReadText(dir.path / ("rec-" + n + ".json")), line + "\n");
    EXPECT_EQ(ReadText(dir.path / ("env-" + n + ".txt")),
              record["result"].get<std::string>() + "|SIM000" + n + "|sim-" + n + "|1|bo b|" +
                  std::to_string(record["exit_code"].get<int>()) + "\n");
  }
  // The command's own output goes to standard error: standard output stays JSON.
  const json end = RunEnd(r);
  EXPECT_EQ(end["hooks_run"], 2);
  EXPECT_EQ(end["hooks_failed"], 0);
}

TEST(Line, AFailingOrHangingCommandNeitherHoldsUpNorStopsAnUpdate) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  // sim:0 ends at once (lost); sim:1 takes a second or so, while sim:0's command hangs.
  const auto started = std::chrono::steady_clock::now();
  ProcessResult r =
      RunFlash({"--json", "--all", "--on-record", "echo hanging; sleep 30", "--on-record-timeout",
                "3", "--simulate", "0,drop-after=2", "--version-wait", "5", "--simulate",
                "1,latency-us=300,version-every=250", "fw.BIN"},
               dir.path);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.Exit, 5) << r.Err;
  auto by = ByDevice(r);
  ASSERT_EQ(by.size(), 2u) << r.Out;
  EXPECT_EQ(by["sim:1"].at(0)["result"], "done");
  // sim:1 finished while sim:0's command was still hanging: its update did not wait for it.
  EXPECT_LT(by["sim:1"][0]["seconds"].get<double>(), 3.0) << r.Out;
  EXPECT_NE(r.Err.find("--on-record for sim:0: the command did not end within 3 s and was "
                       "stopped"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find("hanging"), std::string::npos) << r.Err;  // its output, on stderr
  EXPECT_NE(r.Err.find("2 of 2 runs of the command failed"), std::string::npos) << r.Err;
  json end = RunEnd(r);
  EXPECT_EQ(end["hooks_failed"], 2);
  // Both commands were stopped at their time-out, not left to run 30 s.
  EXPECT_GE(took, 6.0);
  EXPECT_LT(took, 25.0);

  // A command that fails is said, and changes no exit code.
  r = RunFlash({"--json", "--on-record", "exit 3", "--simulate", "0", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Err.find("lumiset-flash: --on-record for sim:0: the command exited with 3"),
            std::string::npos)
      << r.Err;
  end = RunEnd(r);
  EXPECT_EQ(end["hooks_failed"], 1);
  EXPECT_EQ(end["exit_code"], 0);
}

// The log holds the run's start record before any device is touched: a run killed outright
// leaves it, naming the devices that were being updated, and no end record.
TEST(Line, AKilledRunLeavesItsStartRecord) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  FlashProcess p({"--all", "--log", "log.jsonl", "--simulate", "0,latency-us=2000", "--simulate",
                  "0,latency-us=2000", "fw.BIN"},
                 dir.path);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until &&
         ReadText(dir.path / "log.jsonl").find('\n') == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(p.Pid(), SIGKILL);
  p.Wait();
  const auto log = SplitLines(ReadText(dir.path / "log.jsonl"));
  ASSERT_EQ(log.size(), 1u) << ReadText(dir.path / "log.jsonl");
  const json start = json::parse(log[0]);
  EXPECT_EQ(start["kind"], "run-start");
  ASSERT_EQ(start["devices"].size(), 2u);
  EXPECT_EQ(start["devices"][0]["device"], "sim:0");
  EXPECT_EQ(start["devices"][1]["device"], "sim:1");

  // Interrupted, the run ends its records as usual.
  std::filesystem::remove(dir.path / "log.jsonl");
  FlashProcess q({"--all", "--log", "log.jsonl", "--simulate", "0,latency-us=2000", "fw.BIN"},
                 dir.path);
  while (std::chrono::steady_clock::now() < until &&
         ReadText(dir.path / "log.jsonl").find('\n') == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(q.Pid(), SIGTERM);
  EXPECT_EQ(q.Wait().Exit, 143);
  const auto records = Parsed(SplitLines(ReadText(dir.path / "log.jsonl")));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["result"], "interrupted");
  EXPECT_EQ(records[2]["kind"], "run-end");
  EXPECT_EQ(records[2]["exit_code"], 143);
}

}  // namespace
}  // namespace lumiset::testing
