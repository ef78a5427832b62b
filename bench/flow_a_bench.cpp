// How fast the design can exchange reports: flow A against a simulated device that answers at
// once, through the real reader thread and the hand-over to the main thread, next to the floor
// of any such design on this machine, a bare two-thread ping-pong on a mutex and a condition
// variable. Prints both rates and their ratio.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/main_form.h"
#include "sim/sim_device.h"

namespace lumiset {
namespace {

double g_flowRate = 0;
double g_pingPongRate = 0;

class SilentDialogs final : public Dialogs {
 public:
  void ShowMessage(const std::string&) override {}
  void ShowInformation(const std::string& t) override { last = t; }
  void ShowError(const std::string& t) override { last = t; }
  void ShowGeneralError(const std::string&, const std::string& t) override { last = t; }
  std::optional<std::string> ChooseFile(const std::string&, const std::string&) override {
    return path;
  }
  std::string path;
  std::string last;
};

void BM_FlowAExchanges(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string path = "/tmp/lumiset-bench-flow-a.BIN";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  MainThreadQueue queue;
  SystemClock clock;
  SilentDialogs dialogs;
  dialogs.path = path;
  CLocaleDateTimeFormat format;
  SimController hid(queue);
  TMainForm form(hid, queue, clock, dialogs, format, "bench");
  form.FormCreate();
  hid.Start();
  auto device = hid.Attach(SimOptions{});
  queue.Drain();
  form.LinkBtnClick();
  form.Button2Click();

  const std::int64_t exchanges = 3 + static_cast<std::int64_t>((size + 47) / 48);
  for (auto _ : state) {
    form.ProgBtnClick();
    while (form.Engine.UpdateStep != 0) queue.WaitAndDrain(std::chrono::milliseconds(100));
  }
  if (dialogs.last.rfind("Process Done!!", 0) != 0) state.SkipWithError(dialogs.last.c_str());
  state.SetItemsProcessed(state.iterations() * exchanges);
  state.counters["exchanges/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * exchanges), benchmark::Counter::kIsRate);
  form.LinkBtnClick();
  std::remove(path.c_str());
}

void BM_PingPongFloor(benchmark::State& state) {
  std::mutex m;
  std::condition_variable toWorker;
  std::condition_variable toMain;
  std::int64_t ball = 0;  // odd: the worker's turn
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock lock(m);
    for (;;) {
      toWorker.wait(lock, [&] { return stop || ball % 2 == 1; });
      if (stop) return;
      ++ball;
      toMain.notify_one();
    }
  });
  const std::int64_t rounds = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < rounds; ++i) {
      std::unique_lock lock(m);
      ++ball;
      toWorker.notify_one();
      toMain.wait(lock, [&] { return ball % 2 == 0; });
    }
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  toWorker.notify_one();
  worker.join();
  state.SetItemsProcessed(state.iterations() * rounds);
  state.counters["exchanges/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * rounds), benchmark::Counter::kIsRate);
}

// Keeps the rates of the runs, so the ratio can be printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("exchanges/s");
      if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
      const double rate = it->second.value;  // already a rate once reported
      (run.benchmark_name().find("PingPong") != std::string::npos ? g_pingPongRate : g_flowRate) =
          rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace lumiset

BENCHMARK(lumiset::BM_FlowAExchanges)->Arg(393215)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lumiset::BM_PingPongFloor)->Arg(8195)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumiset::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (lumiset::g_flowRate > 0 && lumiset::g_pingPongRate > 0) {
    std::printf("flow A: %.0f exchanges/s; ping-pong floor: %.0f exchanges/s; ratio %.2f\n",
                lumiset::g_flowRate, lumiset::g_pingPongRate,
                lumiset::g_flowRate / lumiset::g_pingPongRate);
  }
  return 0;
}
