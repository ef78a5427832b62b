// Start against the idle reports of a variant 1 device: how often a version report that was on
// its way when Start wrote its first command is taken as that command's answer. Each run
// attaches a fresh simulated device (its defaults on, version reports every V ms, answers after
// L µs), links it with the window core on the real clock, waits a random part of one report
// period, presses Start and runs to the verdict:
//
//   C good      flow C, 1000 random bytes: anything but "Process Done!!" is a false verdict
//   C zero      flow C, 1000 zero bytes, a bad channel: "Process Done!!" is a false success
//   C low16     flow C, an image whose byte sum is 0x10000, a bad channel: likewise
//   D mask      flow D up to its channel query: a mask other than the device's (0x0F) is a
//               version report taken as the mask; the run is then ended by DisConnect
//
// Prints per cell the runs, the false verdicts and the time from Start to the first command
// (mean and largest).
//
//   start_race_bench [--runs N] [--every 1000,100,20,5,1] [--latency 0,125,1000]
//                    [--cases C,Z,L,D] [--max-wait-ms MS]
//
// --max-wait-ms caps the random wait before Start (default 1000), so slow report rates can be
// sampled in a shorter time: the wait is uniform in [0, min(V, cap)).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "last_dialog.h"
#include "sim/sim_device.h"

namespace {

using namespace lumiset;
using Steady = std::chrono::steady_clock;

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

struct Case {
  char key;
  const char* name;
  std::string file;
  std::string extra;  // added to the --simulate text
  bool flowD;
  bool expectDone;
};

struct Result {
  int runs = 0;
  int wrong = 0;
  double costSum = 0;
  double costMax = 0;
};

std::string WriteImage(const std::filesystem::path& dir, const char* name,
                       const std::vector<std::uint8_t>& bytes) {
  const auto path = dir / name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// One run; true when its ending was right.
bool RunOnce(const Case& c, int every, int latency, int maxWaitMs, std::mt19937& rng,
             double& costMs) {
  MainThreadQueue queue;
  SystemClock clock;
  CLocaleDateTimeFormat format;
  SimController hid(queue);
  bench::LastDialog dialogs;
  dialogs.path = c.file;
  TMainForm form(hid, queue, clock, dialogs, format, "bench");
  form.FormCreate();
  hid.Start();
  auto device = hid.Attach(ParseSimSpec("1,version-every=" + std::to_string(every) +
                                        ",latency-us=" + std::to_string(latency) + c.extra));
  queue.Drain();
  form.LinkBtnClick();
  form.Button2Click();
  if (!form.IsLinked) {
    std::fprintf(stderr, "the device did not link\n");
    std::exit(1);
  }
  auto loopUntil = [&](Steady::time_point until, auto done) {
    while (!done() && Steady::now() < until) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
      const std::int64_t timer = form.MsUntilTimer();
      if (timer >= 0) wait = std::min(wait, std::chrono::milliseconds(timer));
      queue.WaitAndDrain(std::max(wait, std::chrono::milliseconds(0)));
      form.CheckTimers();
    }
  };
  const int span = std::max(1, std::min(every, maxWaitMs));
  const auto startAt = Steady::now() + std::chrono::microseconds(std::uniform_int_distribution<int>(
                                           0, span * 1000 - 1)(rng));
  loopUntil(startAt, [] { return false; });

  const std::int32_t first = c.flowD ? 300 : 201;
  std::optional<Steady::time_point> sentAt;
  form.OnChanged = [&] {
    if (!sentAt && form.Engine.UpdateStep != first) sentAt = Steady::now();
  };
  const auto t0 = Steady::now();
  form.ProgBtnClick();
  bool ok = false;
  const auto limit = Steady::now() + std::chrono::seconds(20);
  if (c.flowD) {
    loopUntil(limit, [&] { return form.Engine.UpdateStep >= 302 || form.Engine.UpdateStep == 0; });
    ok = form.Engine.UpdateStep >= 302 && form.Engine.ChannelMask == 0x0F;
  } else {
    loopUntil(limit, [&] { return form.Engine.UpdateStep == 0; });
    const bool done = dialogs.last.rfind("Process Done!!", 0) == 0;
    ok = form.Engine.UpdateStep == 0 && done == c.expectDone;
  }
  costMs = sentAt ? std::chrono::duration<double, std::milli>(*sentAt - t0).count() : 0;
  form.OnChanged = nullptr;
  if (form.IsLinked) form.LinkBtnClick();
  form.Close();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1000;
  int maxWaitMs = 1000;
  std::vector<int> every{1000, 100, 20, 5, 1};
  std::vector<int> latency{0, 125, 1000};
  std::string cases = "C,Z,L,D";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (a == "--every")
      every = ParseList(argv[i + 1]);
    else if (a == "--latency")
      latency = ParseList(argv[i + 1]);
    else if (a == "--cases")
      cases = argv[i + 1];
    else if (a == "--max-wait-ms")
      maxWaitMs = std::atoi(argv[i + 1]);
  }
  const auto dir = std::filesystem::temp_directory_path() / "lumiset-start-race";
  std::filesystem::create_directories(dir);
  std::vector<std::uint8_t> good(1000);
  std::mt19937 gen(7);
  for (auto& b : good) b = static_cast<std::uint8_t>(gen());
  std::vector<std::uint8_t> low16(258, 0xFF);  // 257 x 0xFF + 0x01 = 0x10000
  low16.back() = 0x01;
  std::vector<std::uint8_t> large(393216);
  for (auto& b : large) b = static_cast<std::uint8_t>(gen());
  std::vector<Case> all{
      {'C', "C good", WriteImage(dir, "good.BIN", good), "", false, true},
      {'Z', "C zero", WriteImage(dir, "zero.BIN", std::vector<std::uint8_t>(1000, 0)),
       ",bad-channel=1", false, false},
      {'L', "C low16", WriteImage(dir, "low16.BIN", low16), ",bad-channel=1", false, false},
      {'D', "D mask", WriteImage(dir, "large.BIN", large), "", true, true},
  };
  std::mt19937 rng(std::random_device{}());
  std::printf("%-8s %8s %10s %6s %7s %12s %12s\n", "case", "every-ms", "latency-us", "runs",
              "wrong", "start-ms-avg", "start-ms-max");
  for (const Case& c : all) {
    if (cases.find(c.key) == std::string::npos) continue;
    for (int e : every) {
      for (int l : latency) {
        Result r;
        for (int i = 0; i < runs; ++i) {
          double cost = 0;
          if (!RunOnce(c, e, l, maxWaitMs, rng, cost)) ++r.wrong;
          ++r.runs;
          r.costSum += cost;
          r.costMax = std::max(r.costMax, cost);
        }
        std::printf("%-8s %8d %10d %6d %7d %12.2f %12.2f\n", c.name, e, l, r.runs, r.wrong,
                    r.costSum / r.runs, r.costMax);
        std::fflush(stdout);
      }
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
