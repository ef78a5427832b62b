// Soak: many updates in one process, through TMainForm and simulated devices, over every flow
// and every ending (done, error, board not found, time-out, device lost, not responding). Each
// update plugs a device in, connects, chooses the image, presses Start, waits for the ending,
// disconnects and unplugs. Every 100 updates it prints the resident memory, the open file
// descriptors and the threads, which must stay flat. Waits of the steps and the time-outs run
// on a fake clock; the device's answers and the reader threads are real.
//
//   soak_bench [UPDATES]   (default 1000); exit 1 when an update ends in another way than
//   its case expects or does not end.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "sim/sim_device.h"
#include "support/harness.h"
#include "update/texts.h"

namespace {

using namespace lumiset;

enum class Ending { Done, Error, BoardNotFound, TimeOut, Lost, NotResponding };

const char* Name(Ending e) {
  switch (e) {
    case Ending::Done: return "done";
    case Ending::Error: return "error";
    case Ending::BoardNotFound: return "board not found";
    case Ending::TimeOut: return "time-out";
    case Ending::Lost: return "lost";
    case Ending::NotResponding: return "not responding";
  }
  return "?";
}

std::optional<Ending> EndingOf(const std::string& t) {
  if (t.rfind(text::DonePrefix, 0) == 0) return Ending::Done;
  if (t.rfind(text::ErrorPrefix, 0) == 0) return Ending::Error;
  if (t == text::BoardNotFound) return Ending::BoardNotFound;
  if (t == text::TimeOut) return Ending::TimeOut;
  if (t == text::DeviceLost) return Ending::Lost;
  if (t == text::DeviceNotResponding) return Ending::NotResponding;
  return std::nullopt;
}

struct Case {
  char Flow;
  const char* Setup;
  bool Large;
  Ending Expect;
};

const Case kCases[] = {
    {'A', "0", false, Ending::Done},
    {'A', "0,bad-channel=1", false, Ending::Error},
    {'A', "0,drop-after=20", false, Ending::Lost},
    {'A', "0,silent-after=20", false, Ending::NotResponding},
    {'B', "0", true, Ending::Done},
    {'B', "0,bad-channel=1", true, Ending::Error},
    {'B', "0,board-after=0", true, Ending::BoardNotFound},
    {'B', "0,drop-after=300", true, Ending::Lost},
    {'B', "0,silent-after=300", true, Ending::NotResponding},
    {'C', "1", false, Ending::Done},
    {'C', "1,bad-channel=1", false, Ending::Error},
    {'C', "1,drop-after=5", false, Ending::Lost},
    {'C', "1,silent-after=5", false, Ending::NotResponding},
    {'D', "1,mask=7", true, Ending::Done},
    {'D', "2", true, Ending::Done},
    {'D', "2,bad-channel=2", true, Ending::Error},
    {'D', "1,mask-after=0", true, Ending::BoardNotFound},
    {'D', "2,silent=0x93", true, Ending::TimeOut},
    {'D', "1,drop-after=100", true, Ending::Lost},
    {'D', "2,silent-after=100", true, Ending::NotResponding},
};

long StatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

long OpenFds() {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n - 1;  // the iterator's own
}

std::string WriteImage(const std::filesystem::path& dir, const char* name, std::size_t size) {
  std::mt19937 gen(static_cast<std::uint32_t>(size));
  std::vector<char> bytes(size);
  for (auto& b : bytes) b = static_cast<char>(gen());
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  return path.string();
}

}  // namespace

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto dir =
      std::filesystem::temp_directory_path() / ("lumiset-soak-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string small = WriteImage(dir, "small.BIN", 5000);
  const std::string large = WriteImage(dir, "large.BIN", 0x60000);

  MainThreadQueue queue;
  testing::FakeClock clock;
  testing::RecordingDialogs dialogs;
  CLocaleDateTimeFormat format;
  SimController hid(queue);
  TMainForm form(hid, queue, clock, dialogs, format, "lumiset-updater");
  form.FormCreate();
  hid.Start();
  queue.Drain();

  std::map<std::string, int> tally;
  int wrong = 0;
  const auto begin = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  std::printf("%8s %10s %6s %8s %9s %9s\n", "updates", "RSS kB", "fds", "threads", "memo",
              "seconds");
  auto report = [&](int done) {
    std::printf("%8d %10ld %6ld %8ld %9zu %9.1f\n", done, StatusField("VmRSS"), OpenFds(),
                StatusField("Threads"), form.Controls.TntMemo1.Lines.size(), seconds());
    std::fflush(stdout);
  };
  report(0);

  for (int n = 0; n < updates; ++n) {
    const Case& c = kCases[n % std::size(kCases)];
    auto device = hid.Attach(ParseSimSpec(c.Setup));
    queue.Drain();
    form.LinkBtnClick();
    dialogs.choices.push_back(c.Large ? large : small);
    form.Button2Click();
    dialogs.shown.clear();

    form.ProgBtnClick();
    const auto started = std::chrono::steady_clock::now();
    auto ended = [&] { return !dialogs.shown.empty(); };
    while (!ended()) {
      if (queue.DrainUntil(ended, std::chrono::milliseconds(20))) break;
      // Nothing for a while: the device has gone quiet, so let the fake time pass that the
      // waiting update is waiting for.
      if (c.Expect == Ending::TimeOut && form.Controls.Timer1.Enabled) {
        clock.tick += static_cast<std::uint32_t>(form.MsUntilTimer());
        form.CheckTimers();
      } else if (c.Expect == Ending::NotResponding) {
        clock.tick += form.AnswerTimeoutMs + 1;
        form.CheckTimers();
      }
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(120)) break;
    }
    std::string text = dialogs.shown.empty() ? std::string("(none)") : dialogs.shown[0].text;
    const auto ending = EndingOf(text);
    ++tally[std::string(1, c.Flow) + " " + (ending ? Name(*ending) : "no ending")];
    if (!ending || *ending != c.Expect) {
      ++wrong;
      std::fprintf(stderr, "update %d, flow %c, %s: expected %s, got \"%s\"\n", n + 1, c.Flow,
                   c.Setup, Name(c.Expect), text.c_str());
      if (!ending) break;
    }

    if (form.IsLinked) form.LinkBtnClick();
    for (const auto& attached : hid.Devices()) hid.Detach(attached);
    queue.Drain();
    dialogs.shown.clear();
    if ((n + 1) % 100 == 0) report(n + 1);
  }

  std::printf("\nendings:\n");
  for (const auto& [what, count] : tally) std::printf("  %-22s %5d\n", what.c_str(), count);
  std::printf("wrong endings: %d\n", wrong);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return wrong == 0 ? 0 : 1;
}
