// lumiset-flash's flow D against a device that answers after 1 ms, beside the least any host
// can do with the same device: write each report and wait for its answer, on one thread.
//
//   flash        the whole run of lumiset-flash (window handlers, reader thread, hand-over,
//                main loop) writing a 1 MiB image, as `--simulate 1,latency-us=1000`
//   flash_trace  the same with --trace
//   minimal      the very reports flash sent, replayed to the same kind of simulated device
//
// Prints the median of each and the ratios to minimal at the end.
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

constexpr const char* kSpec = "1,latency-us=1000";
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

std::map<std::string, std::vector<double>> g_seconds;

// One lumiset-flash run; the device is made the way --simulate makes it, but kept here so its
// reports can be replayed. Returns the seconds and the reports the device received.
double Flash(benchmark::State& state, bool trace, std::vector<std::vector<std::uint8_t>>* reports) {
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
                            device = hid->Attach(ParseSimSpec(kSpec));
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
double Minimal(const std::vector<std::vector<std::uint8_t>>& reports) {
  ReportBuffer in{};
  SimDevice device(ParseSimSpec(kSpec), "sim:0");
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
  std::vector<std::vector<std::uint8_t>> reports;
  for (auto _ : state) {
    const double flash = Flash(state, false, &reports);
    const double minimal = Minimal(reports);
    const double traced = Flash(state, true, nullptr);
    g_seconds["flash"].push_back(flash);
    g_seconds["minimal"].push_back(minimal);
    g_seconds["flash_trace"].push_back(traced);
    state.SetIterationTime(flash);
  }
  state.counters["reports"] = static_cast<double>(reports.size());
}

BENCHMARK(BM_FlowD)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double minimal = Median(g_seconds["minimal"]);
  std::printf("\nflow D, 1 MiB image, device latency 1 ms; medians of %zu runs:\n",
              g_seconds["flash"].size());
  for (const char* name : {"minimal", "flash", "flash_trace"}) {
    const double s = Median(g_seconds[name]);
    std::printf("  %-12s %8.1f ms  ratio %.3f\n", name, s * 1000, minimal > 0 ? s / minimal : 0.0);
  }
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return 0;
}
