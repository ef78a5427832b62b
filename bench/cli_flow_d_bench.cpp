// lumiset-flash's flow D against a device that answers after 1 ms and after 125 us, beside the
// least any host can do with the same device: write each report and wait for its answer, on
// one thread.
//
//   flash        the whole run of lumiset-flash (window handlers, reader thread, hand-over,
//                main loop) writing a 1 MiB image, as `--simulate 1,latency-us=N`
//   flash_trace  the same with --trace
//   minimal      the very reports flash sent, replayed to the same kind of simulated device
//
// The reports are taken once, from a recorded run before the timed ones: the timed runs keep
// no copy of them, as lumiset-flash's device would not. Prints the median of each and the
// ratios to minimal at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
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
