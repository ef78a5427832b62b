// Many devices at once: N = 1, 4, 16 and 64 simulated devices (variant 1, flow D, a 1 MiB
// image, answers after 1 ms) updated together. Two tables:
//
//   core           each device by its own window core (TMainForm) with its own controller and
//                  reader thread, all on one main thread and its hand-over queue
//   lumiset-flash  the station itself: `lumiset-flash --all --simulate SPEC` (SPEC N times),
//                  where the build has the program
//
// and the same two for devices that poll before they take the image: every other device a
// variant 0 one whose board shows at the third query (flow B: waits of 100, 200, 300 and 300 ms)
// and a variant 1 one whose channels show at the third query (flow D: 300 and 300 ms), on an
// image of 0x60000 bytes, answers after 1 ms. No device waits for another's waits, so N devices
// take about as long as one.
//
// Each N runs in a fresh process, so its peak RSS is its own. Prints per N: wall time, its
// ratio to N = 1, reports per second in all (output and input), CPU time (user + system), peak
// RSS, and the memory each added device costs.
//
//   scale_bench                 all four tables
//   scale_bench --pollers       the two tables of devices that poll
//   scale_bench --devices N F [S]  one core run on image F, one line of figures; S: the
//                                  --simulate texts the devices take in turn, split by ';'
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "last_dialog.h"
#include "sim/sim_device.h"

namespace {

using namespace lumiset;

constexpr std::size_t kImageSize = 1u << 20;
constexpr const char* kSetup = "1,latency-us=1000";
constexpr std::size_t kPollerImageSize = 0x60000;
constexpr const char* kPollerSetups =
    "0,board-after=3,latency-us=1000;1,mask-after=3,latency-us=1000";

std::vector<std::string> SplitSetups(const std::string& setups) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = setups.find(';', at);
    out.push_back(setups.substr(at, end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

// One device and the window core that updates it.
struct Station {
  Station(MainThreadQueue& queue, Clock& clock, DateTimeFormat& format, const std::string& image,
          const std::string& setup)
      : hid(queue), form(hid, queue, clock, dialogs, format, "bench") {
    dialogs.path = image;
    form.FormCreate();
    hid.Start();
    device = hid.Attach(ParseSimSpec(setup));
  }
  SimController hid;
  bench::LastDialog dialogs;
  TMainForm form;
  std::shared_ptr<SimDevice> device;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One run of n devices; prints "n wall cpu rss_kib reports" or an error line and fails.
int RunDevices(int n, const std::string& image, const std::string& setupList) {
  MainThreadQueue queue;
  SystemClock clock;
  CLocaleDateTimeFormat format;
  const std::vector<std::string> setups = SplitSetups(setupList);
  std::vector<std::unique_ptr<Station>> stations;
  for (int i = 0; i < n; ++i) {
    stations.push_back(std::make_unique<Station>(
        queue, clock, format, image, setups[static_cast<std::size_t>(i) % setups.size()]));
  }
  queue.Drain();
  for (auto& s : stations) {
    s->form.LinkBtnClick();
    s->form.Button2Click();
    if (!s->form.IsLinked) {
      std::printf("error: device %s did not link\n", s->device->Path().c_str());
      return 1;
    }
  }
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& s : stations) s->form.ProgBtnClick();
  auto running = [&] {
    for (auto& s : stations) {
      if (s->form.Engine.UpdateStep != 0) return true;
    }
    return false;
  };
  // The host loop: hand-overs, and the waits and time-outs of every device when they are due.
  while (running()) {
    std::int64_t wait = 100;
    for (auto& s : stations) {
      const std::int64_t due = s->form.MsUntilTimer();
      if (due >= 0) wait = std::min(wait, due);
    }
    queue.WaitAndDrain(std::chrono::milliseconds(wait));
    for (auto& s : stations) s->form.CheckTimers();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::uint64_t reports = 0;
  for (auto& s : stations) {
    if (s->dialogs.last.rfind("Process Done!!", 0) != 0) {
      std::printf("error: %s ended \"%s\"\n", s->device->Path().c_str(), s->dialogs.last.c_str());
      return 1;
    }
    reports += 2ull * s->device->Model().Answers();  // each answered output report, and its answer
  }
  for (auto& s : stations) s->form.LinkBtnClick();
  std::printf("%d %.6f %.6f %ld %llu\n", n, wall, cpu, PeakRssKiB(),
              static_cast<unsigned long long>(reports));
  return 0;
}

struct Figures {
  int n = 0;
  double wall = 0, cpu = 0;
  long rssKiB = 0;
  unsigned long long reports = 0;
};

std::optional<Figures> RunChild(const std::string& self, int n, const std::string& image,
                                const std::string& setups) {
  const std::string command =
      "'" + self + "' --devices " + std::to_string(n) + " '" + image + "' '" + setups + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char line[512] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  Figures f;
  if (!got || status != 0 ||
      std::sscanf(line, "%d %lf %lf %ld %llu", &f.n, &f.wall, &f.cpu, &f.rssKiB, &f.reports) != 5) {
    std::fprintf(stderr, "scale_bench: the run of %d devices failed: %s", n, line);
    return std::nullopt;
  }
  return f;
}

#ifdef LUMISET_FLASH
// One lumiset-flash run over n simulated devices; reports are counted in the core run of one
// device (the program prints none), as every device runs the same flow on the same image.
std::optional<Figures> RunStation(int n, const std::string& image, const std::string& setupList) {
  const std::vector<std::string> setups = SplitSetups(setupList);
  // The history's own cost is history_bench's; here it would only fill the user's data folder.
  std::vector<std::string> args = {LUMISET_FLASH, "--all", "--no-history"};
  for (int i = 0; i < n; ++i) {
    args.push_back("--simulate");
    args.push_back(setups[static_cast<std::size_t>(i) % setups.size()]);
  }
  args.push_back(image);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "scale_bench: lumiset-flash over %d devices failed (status %d)\n", n,
                 status);
    return std::nullopt;
  }
  Figures f;
  f.n = n;
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  f.cpu = sec(u.ru_utime) + sec(u.ru_stime);
  f.rssKiB = u.ru_maxrss;
  return f;
}
#endif

void PrintTable(const char* title, const std::function<std::optional<Figures>(int)>& run,
                unsigned long long reportsPerDevice, int& failed) {
  std::printf("\n%s\n", title);
  std::printf("%5s %9s %7s %12s %9s %8s %12s\n", "N", "wall s", "ratio", "reports/s", "CPU s",
              "RSS MiB", "MiB/device+");
  std::optional<Figures> one;
  for (int n : {1, 4, 16, 64}) {
    auto f = run(n);
    if (!f) {
      failed = 1;
      continue;
    }
    if (f->reports == 0) f->reports = reportsPerDevice * static_cast<unsigned long long>(n);
    if (n == 1) one = f;
    const double ratio = one ? f->wall / one->wall : 0;
    std::string perDevice = "-";
    if (n > 1 && one) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f",
                    static_cast<double>(f->rssKiB - one->rssKiB) / 1024.0 / (n - 1));
      perDevice = text;
    }
    std::printf("%5d %9.3f %7.3f %12.0f %9.3f %8.1f %12s\n", n, f->wall, ratio,
                static_cast<double>(f->reports) / f->wall, f->cpu, f->rssKiB / 1024.0,
                perDevice.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

std::string WriteImage(const std::filesystem::path& dir, const char* name, std::size_t size) {
  const std::string image = (dir / name).string();
  std::vector<char> bytes(size);
  std::mt19937 gen(11);
  for (auto& b : bytes) b = static_cast<char>(gen());
  std::ofstream(image, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return image;
}

void PrintTables(const char* self, const std::string& image, const std::string& setups,
                 int& failed) {
  unsigned long long reportsPerDevice = 0;
  PrintTable(
      "core (TMainForms on one MainThreadQueue):",
      [&](int n) {
        auto f = RunChild(self, n, image, setups);
        if (f && n == 1) reportsPerDevice = f->reports;
        return f;
      },
      0, failed);
#ifdef LUMISET_FLASH
  PrintTable(
      "lumiset-flash --all (reports counted as in the core run of one device):",
      [&](int n) { return RunStation(n, image, setups); }, reportsPerDevice, failed);
#endif
}

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--devices") {
    return RunDevices(std::atoi(argv[2]), argv[3], argc == 5 ? argv[4] : kSetup);
  }
  const bool pollersOnly = argc == 2 && std::string(argv[1]) == "--pollers";
  const auto dir =
      std::filesystem::temp_directory_path() / ("lumiset-scale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int failed = 0;
  if (!pollersOnly) {
    std::printf("flow D, 1 MiB image, device latency 1 ms, N devices at once on one main thread\n");
    PrintTables(argv[0], WriteImage(dir, "fw.BIN", kImageSize), kSetup, failed);
  }
  std::printf(
      "\ndevices that poll, taking turns: flow B with the board at the third query, flow D with "
      "the channels at the third query; 0x60000 bytes, device latency 1 ms\n");
  PrintTables(argv[0], WriteImage(dir, "poll.BIN", kPollerImageSize), kPollerSetups, failed);
  std::printf(
      "MiB/device+: peak RSS added per device beyond the first; it holds the host's copy of the "
      "image and the simulated device's flash.\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failed;
}
