// How fast the design can exchange reports: flow A against a simulated device that answers at
// once, through the real reader thread and the hand-over to the main thread, next to the floor
// of any such design on this machine: the fastest of several bare two-thread ping-pongs (a
// condition variable notified after the unlock, a futex, std::atomic wait/notify, eventfd).
// Prints flow A's rate, the floor's and their ratio.
#include <benchmark/benchmark.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/main_form.h"
#include "last_dialog.h"
#include "sim/sim_device.h"

namespace lumiset {
namespace {

// Rates of every repetition, by benchmark; medians at the end.
std::map<std::string, std::vector<double>> g_rates;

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
  bench::LastDialog dialogs;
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

// The floor: two threads handing a turn back and forth, each waking the other once per round
// trip, which is what one flow A exchange needs (the main thread sends, the reader wakes; the
// reader hands the answer over, the main thread wakes). Several ways to wait and wake; the
// fastest one measured is the floor.
struct CondVarTurn {
  std::mutex m;
  std::condition_variable toWorker, toMain;
  std::int64_t ball = 0;  // odd: the worker's turn
  bool stop = false;
  void Worker() {
    for (;;) {
      {
        std::unique_lock lock(m);
        toWorker.wait(lock, [&] { return stop || ball % 2 == 1; });
        if (stop) return;
        ++ball;
      }
      toMain.notify_one();  // after the unlock: the woken thread need not block on the mutex
    }
  }
  void Round() {
    {
      std::lock_guard lock(m);
      ++ball;
    }
    toWorker.notify_one();
    std::unique_lock lock(m);
    toMain.wait(lock, [&] { return ball % 2 == 0; });
  }
  void Stop() {
    {
      std::lock_guard lock(m);
      stop = true;
    }
    toWorker.notify_one();
  }
};

#if defined(__linux__)
struct FutexTurn {
  std::atomic<std::uint32_t> turn{0};  // 1: the worker's, 0: the main thread's, 2: stop
  static void Wait(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value,
              nullptr, nullptr, 0);
  }
  static void Wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
  }
  void Worker() {
    for (;;) {
      std::uint32_t t;
      while ((t = turn.load()) == 0) Wait(turn, 0);
      if (t == 2) return;
      turn.store(0);
      Wake(turn);
    }
  }
  void Round() {
    turn.store(1);
    Wake(turn);
    while (turn.load() == 1) Wait(turn, 1);
  }
  void Stop() {
    turn.store(2);
    Wake(turn);
  }
};

#endif

struct AtomicWaitTurn {
  std::atomic<int> turn{0};  // as FutexTurn
  void Worker() {
    for (;;) {
      turn.wait(0);
      if (turn.load() == 2) return;
      turn.store(0);
      turn.notify_one();
    }
  }
  void Round() {
    turn.store(1);
    turn.notify_one();
    turn.wait(1);
  }
  void Stop() {
    turn.store(2);
    turn.notify_one();
  }
};

#if defined(__linux__)
struct EventFdTurn {
  int toWorker = ::eventfd(0, EFD_CLOEXEC);
  int toMain = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stop{false};
  ~EventFdTurn() {
    ::close(toWorker);
    ::close(toMain);
  }
  static void Post(int fd) {
    const std::uint64_t one = 1;
    if (::write(fd, &one, sizeof one) != sizeof one) std::abort();
  }
  static void Take(int fd) {
    std::uint64_t n = 0;
    if (::read(fd, &n, sizeof n) != sizeof n) std::abort();
  }
  void Worker() {
    for (;;) {
      Take(toWorker);
      if (stop.load()) return;
      Post(toMain);
    }
  }
  void Round() {
    Post(toWorker);
    Take(toMain);
  }
  void Stop() {
    stop.store(true);
    Post(toWorker);
  }
};

#endif

template <class Turn>
void BM_PingPong(benchmark::State& state) {
  Turn turn;
  std::thread worker([&] { turn.Worker(); });
  const std::int64_t rounds = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < rounds; ++i) turn.Round();
  }
  turn.Stop();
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
      g_rates[run.run_name.function_name].push_back(it->second.value);  // already a rate
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace lumiset

BENCHMARK(lumiset::BM_FlowAExchanges)->Arg(393215)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lumiset::BM_PingPong<lumiset::CondVarTurn>)
    ->Arg(8195)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#if defined(__linux__)
BENCHMARK(lumiset::BM_PingPong<lumiset::FutexTurn>)
    ->Arg(8195)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif
BENCHMARK(lumiset::BM_PingPong<lumiset::AtomicWaitTurn>)
    ->Arg(8195)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#if defined(__linux__)
BENCHMARK(lumiset::BM_PingPong<lumiset::EventFdTurn>)
    ->Arg(8195)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

int main(int argc, char** argv) {
  // Repetitions interleaved at random, so a change in the machine's load hits all alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=5";
  args.insert(args.begin() + 1, {interleave.data(), repetitions.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  lumiset::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double flow = 0, floor = 0;
  std::string floorName;
  std::printf("\nmedians of the repetitions, exchanges/s:\n");
  for (const auto& [name, rates] : lumiset::g_rates) {
    const double rate = median(rates);
    std::printf("  %-48s %9.0f\n", name.c_str(), rate);
    if (name.find("PingPong") == std::string::npos) {
      flow = rate;
    } else if (rate > floor) {
      floor = rate;
      floorName = name;
    }
  }
  if (flow > 0 && floor > 0) {
    std::printf("flow A: %.0f exchanges/s; floor (fastest ping-pong, %s): %.0f; ratio %.2f\n", flow,
                floorName.c_str(), floor, flow / floor);
  }
  return 0;
}
