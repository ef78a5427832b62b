// Start against the idle reports of a variant 1 or 2 device: whether a version report that was
// on its way when Start wrote its first command can make a run give a false verdict. Each run
// attaches a fresh simulated device (version reports every V ms, answers after 0, 125 or
// 1000 µs, drawn per run), links it with the window core on the real clock through the trace
// writer of lumiset-flash, presses Start and runs to the ending. Two ways to start:
//
//   fresh   Start on a fresh link, as lumiset-flash does; the moment is aimed at the device's
//           first idle report: within --aim-ms before it is due (half the runs), or anywhere
//           in [0, min(V, --max-wait-ms)) (the other half)
//   linked  (V <= --linked-up-to) after two idle reports, aimed at the third the same way:
//           the case where Start holds its first command behind a report due soon
//
// Cases (all with the device's idle reports on):
//
//   C good      flow C, 1000 random bytes: "Process Done!!" is right
//   C zero      flow C, 1000 zero bytes, a bad channel: "Process Done!!" is a false success,
//               and the device confirming (0x14) a sum it got wrong a false confirmation
//   C low16     flow C, an image whose byte sum is 0x10000, a bad channel: likewise
//   D mask      flow D, mask 5: "Process Done!!" with the mask 5 is right; a verdict with any
//               other mask is false (a version report taken as the mask)
//   D zero      flow D, 393216 zero bytes, variant 2, mask 3, channel 2 bad: "Process Done!!" is
//               a false success
//
// Every run is checked against its trace too: once the first command is listed, the trace
// never lists more reports read than commands written before a verdict (a report listed
// before the command it would answer). Runs that end "Device out of step!!" are counted apart:
// they are safe endings of a healthy device that an idle report put one answer behind.
//
// Prints one line per cell: runs, false successes, false confirmations, other wrong endings,
// out-of-step endings, trace order faults, and the time from Start to the first command.
//
//   start_race_bench [--every 1,5,20,...] [--cases C,Z,L,D,E] [--cell-seconds S]
//                    [--max-runs N] [--min-runs N] [--aim-ms A] [--max-wait-ms MS]
//                    [--linked-up-to MS] [--flight-us US]
//
// --flight-us makes each idle report readable that long after the device made it (a report on
// its way over the bus), so a Start aimed at it really races it: the runs it puts one answer
// behind must end "Device out of step!!", never in a verdict.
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
#include "cli/trace.h"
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
  std::string setup;  // the --simulate text without version-every and latency-us
  bool flowD;
  bool expectDone;
  std::uint32_t mask;  // flow D: the device's mask
};

struct Cell {
  int runs = 0, linked = 0;
  int falseDone = 0, falseConfirm = 0, wrong = 0, outOfStep = 0, orderFaults = 0;
  double costSum = 0, costMax = 0;
};

std::string WriteImage(const std::filesystem::path& dir, const char* name,
                       const std::vector<std::uint8_t>& bytes) {
  const auto path = dir / name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

// Once the first command is listed, no prefix of the trace lists more reports read than
// commands written.
bool TraceInOrder(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long writes = 0, reads = 0;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size()) continue;
    if (line[0] == '-') continue;  // before Start
    const char dir = line[space + 1];
    if (dir == '>') ++writes;
    if (dir == '<' && writes > 0 && ++reads > writes) return false;
  }
  return true;
}

struct Options {
  int aimMs = 10;
  int maxWaitMs = 3000;
  int linkedUpTo = 260;
  int flightUs = 0;
};

void RunOnce(const Case& c, int every, const Options& o, const std::filesystem::path& dir,
             std::mt19937& rng, Cell& cell) {
  static const int kLatencies[] = {0, 125, 1000};
  const int latency = kLatencies[std::uniform_int_distribution<int>(0, 2)(rng)];
  const bool linked = every <= o.linkedUpTo && std::uniform_int_distribution<int>(0, 1)(rng) == 1;
  const bool aimed = std::uniform_int_distribution<int>(0, 1)(rng) == 1;

  MainThreadQueue queue;
  SystemClock clock;
  CLocaleDateTimeFormat format;
  SimController sim(queue);
  const std::string tracePath = (dir / "run.trace").string();
  cli::TraceWriter trace(tracePath);
  cli::TracingController hid(sim, trace);
  bench::LastDialog dialogs;
  dialogs.path = c.file;
  TMainForm form(hid, queue, clock, dialogs, format, "bench");
  form.FormCreate();
  hid.Start();
  SimOptions options = ParseSimSpec(c.setup + ",version-every=" + std::to_string(every) +
                                    ",latency-us=" + std::to_string(latency));
  options.IdleFlightUs = static_cast<std::uint32_t>(o.flightUs);
  auto device = sim.Attach(options);
  const auto created = Steady::now();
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
  // The idle report to aim at: the first, or (linked) the third.
  auto due = created + std::chrono::milliseconds(every);
  if (linked) {
    const std::size_t lines = form.Controls.TntMemo1.Total();
    loopUntil(Steady::now() + std::chrono::seconds(30),
              [&] { return form.Controls.TntMemo1.Total() >= lines + 2; });
    due = Steady::now() + std::chrono::milliseconds(every);
  }
  Steady::time_point startAt;
  if (aimed) {
    const int window = std::min(every, o.aimMs) * 1000 + 1000;
    startAt = due - std::chrono::microseconds(std::min(every, o.aimMs) * 1000) +
              std::chrono::microseconds(std::uniform_int_distribution<int>(0, window - 1)(rng));
  } else {
    const int span = std::max(1, std::min(every, o.maxWaitMs));
    startAt =
        (linked ? Steady::now() : created) +
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, span * 1000 - 1)(rng));
  }
  loopUntil(startAt, [] { return false; });

  const std::int32_t first = c.flowD ? 300 : 201;
  std::optional<Steady::time_point> sentAt;
  form.OnChanged = [&] {
    if (!sentAt && form.Engine.UpdateStep != first) sentAt = Steady::now();
  };
  const auto t0 = Steady::now();
  trace.SetOrigin(t0);
  form.ProgBtnClick();
  loopUntil(Steady::now() + std::chrono::seconds(60), [&] { return form.Engine.UpdateStep == 0; });
  const double cost = sentAt ? std::chrono::duration<double, std::milli>(*sentAt - t0).count() : 0;
  form.OnChanged = nullptr;
  if (form.IsLinked) form.LinkBtnClick();
  form.Close();
  trace.Finish();

  const std::string& text = dialogs.last;
  const bool done = text.rfind("Process Done!!", 0) == 0;
  const bool outOfStep = text == "Device out of step!!";
  ++cell.runs;
  if (linked) ++cell.linked;
  cell.costSum += cost;
  cell.costMax = std::max(cell.costMax, cost);
  if (outOfStep) {
    ++cell.outOfStep;
  } else if (done && !c.expectDone) {
    ++cell.falseDone;
  } else if (c.flowD && done && form.Engine.ChannelMask != c.mask) {
    ++cell.falseDone;
  } else if (done != c.expectDone || form.Engine.UpdateStep != 0) {
    ++cell.wrong;
    std::fprintf(stderr, "%s every=%d latency=%d: \"%s\"\n", c.name, every, latency, text.c_str());
  }
  if (!c.expectDone && device->Model().ConfirmedSum()) ++cell.falseConfirm;
  if (!outOfStep && !TraceInOrder(tracePath)) ++cell.orderFaults;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  double cellSeconds = 10;
  int maxRuns = 1000;
  int minRuns = 3;
  std::vector<int> every{1,    2,    5,    9,    10,   11,   20,   40,   49,   50,
                         51,   60,   100,  200,  249,  250,  251,  500,  1000, 1490,
                         1495, 1497, 1499, 1500, 1501, 1503, 1505, 1510, 2000, 3000};
  std::string cases = "C,Z,L,D,E";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--every") {
      every = ParseList(v);
    } else if (a == "--cases") {
      cases = v;
    } else if (a == "--cell-seconds") {
      cellSeconds = std::atof(v);
    } else if (a == "--max-runs") {
      maxRuns = std::atoi(v);
    } else if (a == "--min-runs") {
      minRuns = std::atoi(v);
    } else if (a == "--aim-ms") {
      o.aimMs = std::atoi(v);
    } else if (a == "--max-wait-ms") {
      o.maxWaitMs = std::atoi(v);
    } else if (a == "--linked-up-to") {
      o.linkedUpTo = std::atoi(v);
    } else if (a == "--flight-us") {
      o.flightUs = std::atoi(v);
    }
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("lumiset-start-race-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::vector<std::uint8_t> good(1000);
  std::mt19937 gen(7);
  for (auto& b : good) b = static_cast<std::uint8_t>(gen());
  std::vector<std::uint8_t> low16(258, 0xFF);  // 257 x 0xFF + 0x01 = 0x10000
  low16.back() = 0x01;
  std::vector<std::uint8_t> large(393216);
  for (auto& b : large) b = static_cast<std::uint8_t>(gen());
  std::vector<Case> all{
      {'C', "C good", WriteImage(dir, "good.BIN", good), "1", false, true, 0},
      {'Z', "C zero", WriteImage(dir, "zero.BIN", std::vector<std::uint8_t>(1000, 0)),
       "1,bad-channel=1", false, false, 0},
      {'L', "C low16", WriteImage(dir, "low16.BIN", low16), "1,bad-channel=1", false, false, 0},
      {'D', "D mask", WriteImage(dir, "large.BIN", large), "1,mask=5", true, true, 5},
      {'E', "D zero", WriteImage(dir, "zero-large.BIN", std::vector<std::uint8_t>(393216, 0)),
       "2,mask=3,bad-channel=2", true, false, 3},
  };
  std::mt19937 rng(std::random_device{}());
  std::printf("%-8s %8s %6s %6s %6s %7s %6s %9s %7s %9s %9s\n", "case", "every-ms", "runs",
              "linked", "false", "confirm", "wrong", "out-of-st", "order", "start-avg",
              "start-max");
  Cell total;
  for (const Case& c : all) {
    if (cases.find(c.key) == std::string::npos) continue;
    for (int e : every) {
      Cell r;
      const auto began = Steady::now();
      while (r.runs < maxRuns &&
             (r.runs < minRuns ||
              std::chrono::duration<double>(Steady::now() - began).count() < cellSeconds)) {
        RunOnce(c, e, o, dir, rng, r);
      }
      std::printf("%-8s %8d %6d %6d %6d %7d %6d %9d %7d %9.2f %9.2f\n", c.name, e, r.runs, r.linked,
                  r.falseDone, r.falseConfirm, r.wrong, r.outOfStep, r.orderFaults,
                  r.costSum / r.runs, r.costMax);
      std::fflush(stdout);
      total.runs += r.runs;
      total.falseDone += r.falseDone;
      total.falseConfirm += r.falseConfirm;
      total.wrong += r.wrong;
      total.outOfStep += r.outOfStep;
      total.orderFaults += r.orderFaults;
    }
  }
  std::printf(
      "total: %d runs, %d false successes, %d false confirmations, %d other wrong, "
      "%d out of step, %d trace order faults\n",
      total.runs, total.falseDone, total.falseConfirm, total.wrong, total.outOfStep,
      total.orderFaults);
  std::filesystem::remove_all(dir);
  return 0;
}
