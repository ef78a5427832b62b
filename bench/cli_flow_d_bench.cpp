// lumiset-flash's flow D against a device that answers after 1 ms and after 125 us, beside the
// least any host can do with the same device: write each report and wait for its answer, on
// one thread.
//
//   flash        the whole run of lumiset-flash (window handlers, reader thread, hand-over,
//                main loop) writing a 1 MiB image, as `--simulate 1,latency-us=N`
//   flash_trace  the same with --trace
//   minimal      the very reports flash sent, replayed to the same kind of simulated device
//   station      16 devices at once (--all) at 1 ms, and the same with --log: the cost of
//                the records and of putting each on disk before the next
//   station_line the same station with all a production line adds: --log and --json, a
//                --fixture binding each port to a serial pattern, --keep-going, --retry 2,
//                --station, --operator and an --on-record command for each record
//
// With --rss it measures instead the host's peak memory for a station of 1, 16 and 64 devices
// and a 16 MiB image (each in a fresh process), the simulated devices' copies of what they
// received counted apart.
//
// The reports are taken once, from a recorded run before the timed ones: the timed runs keep
// no copy of them, as lumiset-flash's device would not. Prints the median of each and the
// ratios to minimal at the end.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/flash.h"
#include "sim/sim_device.h"
#include "update/commands.h"

namespace {

using namespace lumiset;
using Steady = std::chrono::steady_clock;

std::string Setup(std::int64_t latencyUs) {
  return "1,latency-us=" + std::to_string(latencyUs);
}
constexpr std::size_t kImageSize = 1u << 20;

std::filesystem::path Folder() {
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("lumiset-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::vector<char> image(kImageSize);
    std::mt19937 gen(7);
    for (auto& b : image) b = static_cast<char>(gen());
    std::ofstream(d / "fw.BIN", std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    return d;
  }();
  return dir;
}

std::map<std::int64_t, std::map<std::string, std::vector<double>>> g_seconds;

// One lumiset-flash run; the device is made the way --simulate makes it, but kept here so its
// reports can be taken (only when asked for: recording costs time). Returns the seconds.
double Flash(benchmark::State& state, std::int64_t latencyUs, bool trace,
             std::vector<std::vector<std::uint8_t>>* reports) {
  std::shared_ptr<SimDevice> device;
  cli::FlashOptions o;
  o.Image = (Folder() / "fw.BIN").string();
  if (trace) o.Trace = (Folder() / "trace.txt").string();
  std::ostringstream out, err;
  SystemClock clock;
  const cli::FlashEnv env{.Out = out,
                          .Err = err,
                          .Time = clock,
                          .Terminal = false,
                          .SystemController = [&](MainThreadQueue& queue) {
                            auto hid = std::make_unique<SimController>(queue);
                            // Kept only for the run whose reports the minimal loop replays.
                            hid->SetRecording(reports != nullptr);
                            device = hid->Attach(ParseSimSpec(Setup(latencyUs)));
                            return hid;
                          }};
  const auto t0 = Steady::now();
  const int code = cli::RunFlash(o, env);
  const double s = std::chrono::duration<double>(Steady::now() - t0).count();
  if (code != 0) state.SkipWithError(("lumiset-flash failed: " + err.str()).c_str());
  if (reports != nullptr) *reports = device->Received();
  return s;
}

// The least a host can do: write each report, wait for its answer, on one thread.
double Minimal(std::int64_t latencyUs, const std::vector<std::vector<std::uint8_t>>& reports) {
  ReportBuffer in{};
  SimDevice device(ParseSimSpec(Setup(latencyUs)), "sim:0");
  const std::size_t inLength = device.Caps().InputReportByteLength;
  const auto t0 = Steady::now();
  for (const auto& report : reports) {
    device.Write(report.data(), report.size());
    device.StartRead(in.data(), inLength);
    while (device.WaitRead(std::chrono::milliseconds(100)) == ReadWait::Pending) {
    }
  }
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// The three side by side in every iteration, so a change in the machine's load hits all alike.
// The benchmark's own time is lumiset-flash's.
void BM_FlowD(benchmark::State& state) {
  const std::int64_t latencyUs = state.range(0);
  std::vector<std::vector<std::uint8_t>> reports;
  Flash(state, latencyUs, false, &reports);
  auto& seconds = g_seconds[latencyUs];
  for (auto _ : state) {
    const double flash = Flash(state, latencyUs, false, nullptr);
    const double minimal = Minimal(latencyUs, reports);
    const double traced = Flash(state, latencyUs, true, nullptr);
    seconds["flash"].push_back(flash);
    seconds["minimal"].push_back(minimal);
    seconds["flash_trace"].push_back(traced);
    state.SetIterationTime(flash);
  }
  state.counters["reports"] = static_cast<double>(reports.size());
}

BENCHMARK(BM_FlowD)->Arg(1000)->Arg(125)->Iterations(5)->UseManualTime()->Unit(
    benchmark::kMillisecond);

constexpr int kStationDevices = 16;

enum class StationKind { Plain, Log, Line };

// A station of kStationDevices at 1 ms; with a log, each record appended to it; as a line,
// with everything a production line turns on.
double Station(benchmark::State& state, StationKind kind) {
  cli::FlashOptions o;
  o.Image = (Folder() / "fw.BIN").string();
  o.All = kind != StationKind::Line;
  for (int i = 0; i < kStationDevices; ++i) o.Simulate.push_back(ParseSimSpec(Setup(1000)));
  if (kind != StationKind::Plain) o.Log = (Folder() / "station.jsonl").string();
  if (kind == StationKind::Line) {
    for (int i = 0; i < kStationDevices; ++i) {
      o.Fixtures.push_back({"sim-" + std::to_string(i), "SIM*"});
    }
    o.Json = true;
    o.KeepGoing = true;
    o.Retry = 2;
    o.StationName = "bench";
    o.Operator = "bench";
    o.OnRecord = "cat > /dev/null";
  }
  std::ostringstream out, err;
  SystemClock clock;
  const cli::FlashEnv env{
      .Out = out, .Err = err, .Time = clock, .Terminal = false, .SystemController = nullptr};
  const auto t0 = Steady::now();
  const int code = cli::RunFlash(o, env);
  const double s = std::chrono::duration<double>(Steady::now() - t0).count();
  if (code != 0) state.SkipWithError(("lumiset-flash failed: " + err.str()).c_str());
  return s;
}

void BM_StationLog(benchmark::State& state) {
  auto& seconds = g_seconds[-kStationDevices];
  for (auto _ : state) {
    // In turns, so a change in the machine's load hits both alike.
    const double plain = Station(state, StationKind::Plain);
    const double logged = Station(state, StationKind::Log);
    const double line = Station(state, StationKind::Line);
    seconds["station"].push_back(plain);
    seconds["station_log"].push_back(logged);
    seconds["station_line"].push_back(line);
    state.SetIterationTime(plain);
  }
}

BENCHMARK(BM_StationLog)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The peak resident memory of this process so far, in KiB.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One station of n devices with a 16 MiB image, in this process: stopped once every device has
// had time to start (the host holds what it will hold for the rest of the run by then). Prints
// the peak and what the simulated devices hold.
void MeasureRss(int n) {
  const std::filesystem::path image = Folder() / "big.BIN";
  {
    // In slices, so making the file leaves no peak of its own.
    std::ofstream file(image, std::ios::binary);
    std::mt19937 gen(9);
    std::vector<char> slice(64 << 10);
    for (int i = 0; i < 256; ++i) {
      for (auto& b : slice) b = static_cast<char>(gen());
      file.write(slice.data(), static_cast<std::streamsize>(slice.size()));
    }
  }
  const long before = PeakRssKiB();
  cli::FlashOptions o;
  o.Image = image.string();
  o.All = true;
  std::vector<std::shared_ptr<SimDevice>> devices;
  std::ostringstream out, err;
  SystemClock clock;
  std::atomic<int> stop{0};
  const cli::FlashEnv env{.Out = out,
                          .Err = err,
                          .Time = clock,
                          .Terminal = false,
                          .SystemController =
                              [&](MainThreadQueue& queue) {
                                auto hid = std::make_unique<SimController>(queue);
                                for (int i = 0; i < n; ++i) {
                                  devices.push_back(hid->Attach(ParseSimSpec("1,version-every=0")));
                                }
                                return hid;
                              },
                          .Interrupt = &stop};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 + 150 * n));
    stop = 2;
  });
  cli::RunFlash(o, env);
  stopper.join();
  const long peak = PeakRssKiB();
  std::size_t simBytes = 0;
  int started = 0;
  for (const auto& d : devices) {
    const std::size_t held = d->Model().ChannelImage().capacity() +
                             d->Model().LoadImage().capacity() + d->Model().McuImage().capacity();
    simBytes += held;
    if (held > 0) ++started;
  }
  std::printf(
      "N=%-3d peak %7.1f MiB (before the run %5.1f MiB), simulated devices' copies %6.1f "
      "MiB, host %7.1f MiB; %d of %d devices had begun\n",
      n, peak / 1024.0, before / 1024.0, static_cast<double>(simBytes) / 1048576.0,
      (static_cast<double>(peak) - static_cast<double>(simBytes) / 1024.0) / 1024.0, started, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--rss") {
    for (const int n : {1, 16, 64}) {
      std::fflush(stdout);
      // Each in a fresh process, so each peak is its own.
      const pid_t child = fork();
      if (child == 0) {
        MeasureRss(n);
        std::fflush(stdout);
        _exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (auto it = g_seconds.find(-kStationDevices); it != g_seconds.end()) {
    auto& seconds = it->second;
    const double plain = Median(seconds["station"]);
    const double logged = Median(seconds["station_log"]);
    const double line = Median(seconds["station_line"]);
    std::printf(
        "\nstation of %d devices, flow D, 1 MiB image, latency 1000 us; medians of %zu "
        "runs:\n  station      %8.1f ms\n  station_log  %8.1f ms  ratio %.3f\n"
        "  station_line %8.1f ms  ratio %.3f\n",
        kStationDevices, seconds["station"].size(), plain * 1000, logged * 1000,
        plain > 0 ? logged / plain : 0.0, line * 1000, plain > 0 ? line / plain : 0.0);
    g_seconds.erase(it);
  }
  for (auto& [latencyUs, seconds] : g_seconds) {
    const double minimal = Median(seconds["minimal"]);
    std::printf("\nflow D, 1 MiB image, device latency %lld us; medians of %zu runs:\n",
                static_cast<long long>(latencyUs), seconds["flash"].size());
    for (const char* name : {"minimal", "flash", "flash_trace"}) {
      const double s = Median(seconds[name]);
      std::printf("  %-12s %8.1f ms  ratio %.3f\n", name, s * 1000,
                  minimal > 0 ? s / minimal : 0.0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}
