// What the record history costs. Two timed runs, each printing its figures:
//
//   lookup   `lumiset-flash history --serial S` as a user runs it, on a history of 1,000,000
//            records (made once, with the program's own layout, and kept in the temporary
//            folder for later runs): the wall time of each whole process, and of the query alone
//            in-process
//   station  `lumiset-flash --all` over 16 simulated devices (variant 1, flow D, a 1 MiB image,
//            answers after 1 ms) with the history on and with --no-history, taking turns so
//            that the machine's load falls on both alike: the median of each and the difference
//
//   history_bench [--records N] [--runs N] [--lookup-only | --station-only]
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/history.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs the program with its output thrown away; the wall time, or a negative one on failure.
// cpu, when given, gets the processor time the program used (user and system).
double Run(std::vector<std::string> args, const std::vector<std::string>& env = {},
           double* cpu = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.push_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "history_bench: %s failed (status %d)\n", args[1].c_str(), status);
    return -1;
  }
  const double wall = Seconds(t0);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  if (cpu) *cpu = sec(usage.ru_utime) + sec(usage.ru_stime);
  return wall;
}

std::string Serial(long i) {
  // About 700,000 boards, a third of them updated twice.
  return "SN" + std::to_string(1000000 + i % 700000);
}

// A history of n records in the program's own layout, as a busy line would leave it.
bool MakeHistory(const std::string& path, long n) {
  fs::remove(path);
  lumiset::history::OpenLocal(path);  // the layout, made by the program itself
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO records(key, kind, time_ms, run_id, station, serial, result,"
                     " image, image_sha256, record) VALUES(?,?,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  const std::string sha(64, 'a');
  const char* results[] = {"done", "done", "done", "done", "done", "done", "error", "timeout"};
  for (long i = 0; i < n; ++i) {
    const std::string serial = Serial(i);
    const std::string run =
        "20261217T0900" + std::to_string(10 + i / 16 % 50) + "Z-" + std::to_string(i / 16);
    const std::string station = "line-" + std::to_string(i % 8);
    const char* result = results[i % 8];
    const std::string json =
        std::string("{\"record_version\":2,\"result\":\"") + result +
        "\",\"message\":\"Process Done!! [ 12s ]\",\"exit_code\":0,\"device\":\"/dev/hidraw3\","
        "\"serial\":\"" +
        serial +
        "\",\"port\":\"1-4.2\",\"variant\":1,\"flow\":\"D\","
        "\"image\":\"fw.BIN\",\"bytes\":1048576,\"checksum\":\"021C0000\",\"run_id\":\"" +
        run + "\",\"image_sha256\":\"" + sha + "\",\"station\":\"" + station + "\"}";
    const std::string key = lumiset::history::NewKey();
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "update", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, 1'790'000'000'000 + i * 30'000);
    sqlite3_bind_text(st, 4, run.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, station.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, serial.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, result, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 8, "fw.BIN", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 9, sha.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 10, json.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) return false;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

int Lookup(const fs::path& dir, long records, int runs) {
  const std::string path = (dir / ("history-" + std::to_string(records) + ".sqlite3")).string();
  bool have = false;
  if (fs::exists(path)) {
    try {
      lumiset::history::Filter all;
      all.Serial = Serial(records - 1);
      have = !lumiset::history::OpenLocal(path)->Query(all).empty();
    } catch (const lumiset::history::Error&) {
    }
  }
  if (!have) {
    std::printf("making a history of %ld records in %s ...\n", records, path.c_str());
    std::fflush(stdout);
    const auto t0 = Clock::now();
    if (!MakeHistory(path, records)) {
      std::fprintf(stderr, "history_bench: could not make %s\n", path.c_str());
      return 1;
    }
    std::printf("  made in %.1f s, %.0f MB\n", Seconds(t0),
                static_cast<double>(fs::file_size(path)) / 1e6);
  }
  std::vector<double> process, processCpu, version, versionCpu, query;
  for (int i = 0; i < runs; ++i) {
    const std::string serial = Serial(static_cast<long>(i) * 7919 % records);
    double cpu = 0;
    const double t =
        Run({LUMISET_FLASH, "history", "--serial", serial, "--history", path}, {}, &cpu);
    if (t < 0) return 1;
    process.push_back(t * 1e3);
    processCpu.push_back(cpu * 1e3);
    // The program's start and end alone, for comparison.
    const double v = Run({LUMISET_FLASH, "--version"}, {}, &cpu);
    if (v < 0) return 1;
    version.push_back(v * 1e3);
    versionCpu.push_back(cpu * 1e3);
    const auto t0 = Clock::now();
    lumiset::history::Filter f;
    f.Serial = serial;
    f.Kind = "update";
    f.Limit = 50;
    const auto found = lumiset::history::OpenLocal(path)->Query(f);
    query.push_back(Seconds(t0) * 1e3);
    if (found.empty()) {
      std::fprintf(stderr, "history_bench: %s not found\n", serial.c_str());
      return 1;
    }
  }
  std::printf("lookup, %ld records, %d serials (median, max; CPU: user + system):\n", records,
              runs);
  const auto line = [](const char* what, const std::vector<double>& wall,
                       const std::vector<double>& cpu) {
    std::printf("  %-34s wall %6.1f ms, max %6.1f ms   CPU %5.1f ms\n", what, Median(wall),
                *std::max_element(wall.begin(), wall.end()), Median(cpu));
  };
  line("lumiset-flash history --serial S", process, processCpu);
  line("lumiset-flash --version", version, versionCpu);
  std::printf("  %-34s wall %6.2f ms, max %6.2f ms\n", "open and query in-process", Median(query),
              *std::max_element(query.begin(), query.end()));
  return 0;
}

int Station(const fs::path& dir, int runs) {
  const std::string image = (dir / "fw.BIN").string();
  {
    std::ofstream out(image, std::ios::binary);
    for (std::size_t i = 0; i < (1u << 20); ++i) out.put(static_cast<char>(i * 7 + 3));
  }
  std::vector<std::string> base = {LUMISET_FLASH, "--all", "--json"};
  for (int i = 0; i < 16; ++i) base.insert(base.end(), {"--simulate", "1,latency-us=1000"});
  base.push_back(image);
  auto without = base;
  without.insert(without.begin() + 1, "--no-history");
  const std::string data = "XDG_DATA_HOME=" + (dir / "data").string();
  std::vector<double> on, off, onCpu, offCpu;
  for (int i = 0; i < runs; ++i) {
    // Each in turn first, so neither always meets a warmer machine.
    for (int k = 0; k < 2; ++k) {
      const bool history = (i + k) % 2 == 0;
      double cpu = 0;
      const double t = history ? Run(base, {data}, &cpu) : Run(without, {}, &cpu);
      if (t < 0) return 1;
      (history ? on : off).push_back(t);
      (history ? onCpu : offCpu).push_back(cpu);
    }
  }
  const double a = Median(on), b = Median(off);
  std::printf("station, 16 devices, flow D, 1 MiB, %d runs each:\n", runs);
  std::printf("  history on   median %.3f s  (min %.3f)\n", a,
              *std::min_element(on.begin(), on.end()));
  std::printf("  history off  median %.3f s  (min %.3f)\n", b,
              *std::min_element(off.begin(), off.end()));
  std::printf("  difference   %+.2f %%\n", (a - b) / b * 100);
  const double ca = Median(onCpu), cb = Median(offCpu);
  std::printf("  CPU (user + system): on %.3f s, off %.3f s, difference %+.2f %%\n", ca, cb,
              (ca - cb) / cb * 100);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure as soon as it is known, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long records = 1'000'000;
  int runs = 15;
  bool lookup = true, station = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) {
      records = std::atol(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--lookup-only") {
      station = false;
    } else if (a == "--station-only") {
      lookup = false;
    } else {
      std::fprintf(stderr,
                   "usage: history_bench [--records N] [--runs N] [--lookup-only | "
                   "--station-only]\n");
      return 64;
    }
  }
  const fs::path dir = fs::temp_directory_path() / "lumiset-history-bench";
  fs::create_directories(dir);
  int failed = 0;
  if (lookup) failed |= Lookup(dir, records, runs);
  if (station) failed |= Station(dir, runs);
  return failed;
}
