// Runs the Windows HID tests under Wine against fake hidraw devices.
//
//   windows_hid_host SCRIPTS_DIR WINE_PREFIX PROGRAM.exe [ARGS...]
//
// Wine's HID bus reads Linux hidraw devices through libudev, so the umockdev fakes of the
// Linux backend's tests are visible to Windows code, provided the devices exist before Wine
// starts and every Wine process inherits umockdev's preload. So this process sets up the
// testbed (testbed_layout.h), stops any server of the prefix, starts the test program as its
// child, pulls devices when the layout says so, and stops the server again at the end.
// Without Wine or umockdev it exits 77 (skipped) and says why.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_hidraw.h"
#include "testbed_layout.h"

namespace {

using namespace std::chrono_literals;
using lumiset::SimOptions;
using namespace lumiset::testing;

constexpr int kSkipped = 77;
constexpr auto kLimit = 280s;  // under CTest's 300 s, so the server is still stopped

bool Executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && Executable(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

// 1024-byte input and output reports, not numbered: 1025/1025 with the ID byte.
std::vector<std::uint8_t> Vendor1024Descriptor() {
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96,
          0x00, 0x04, 0x09, 0x01, 0x81, 0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02, 0xC0};
}

SimOptions Model(int variant) {
  SimOptions options;
  options.Variant = variant;
  return options;
}

int RunScript(const std::string& script, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(script.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(script.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SCRIPTS_DIR WINE_PREFIX PROGRAM.exe [ARGS...]\n", argv[0]);
    return 64;
  }
  const std::string scripts = argv[1];
  const std::string prefix = argv[2];
  if (!Executable("/usr/lib/wine/wine64") && FindInPath("wine64").empty()) {
    std::printf("skipped: Wine is not installed (apt-get install wine64)\n");
    return kSkipped;
  }
  if (!UnderUmockdev()) {
    const std::string wrapper = FindInPath("umockdev-wrapper");
    if (wrapper.empty()) {
      std::printf("skipped: umockdev is not installed (apt-get install umockdev)\n");
      return kSkipped;
    }
    std::vector<char*> args{const_cast<char*>(wrapper.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(wrapper.c_str(), args.data());
    std::printf("skipped: cannot run %s\n", wrapper.c_str());
    return kSkipped;
  }

  Testbed tb;
  std::vector<std::unique_ptr<FakeHidraw>> devices;
  namespace w = lumiset::testing::wine;
  devices.push_back(std::make_unique<FakeHidraw>(
      tb, Hidraw(w::kFlowANode, w::kFlowAProduct, Vendor64Descriptor(), Model(0))));
  devices.push_back(std::make_unique<FakeHidraw>(
      tb, Hidraw(w::kFlowDNode, w::kFlowDProduct, Vendor1024Descriptor(), Model(1))));
  devices.push_back(std::make_unique<FakeHidraw>(
      tb, Hidraw(w::kUnplugNode, w::kUnplugProduct, Vendor1024Descriptor(), Model(2))));
  devices.push_back(std::make_unique<FakeHidraw>(
      tb, Hidraw(w::kVanishNode, w::kVanishProduct, Vendor64Descriptor())));
  FakeHidraw& unplug = *devices[w::kUnplugNode];
  FakeHidraw& vanish = *devices[w::kVanishNode];

  // A server left from an earlier run would still show the old testbed.
  const std::string server = scripts + "/wine-server.sh";
  RunScript(server, {"stop", prefix});
  setenv("WINEPREFIX", prefix.c_str(), 1);
  setenv("LUMISET_WINE_TESTBED", "1", 1);

  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);  // so a run that overstays can be ended whole
    const std::string run = scripts + "/wine-run.sh";
    std::vector<char*> args{const_cast<char*>(run.c_str())};
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(run.c_str(), args.data());
    _exit(127);
  }
  setpgid(child, child);

  auto limit = kLimit;
  if (const char* s = std::getenv("LUMISET_WINE_LIMIT_S"))
    limit = std::chrono::seconds(std::atoi(s));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool unplugged = false;
  bool vanished = false;
  int status = 0;
  int result = -1;
  while (result < 0) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (!unplugged && unplug.Answers() >= w::kUnplugAfterAnswers) {
      unplug.Unplug();
      unplugged = true;
    }
    if (!vanished && !vanish.Writes().empty()) {
      vanish.Unplug();
      vanished = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the Windows tests did not end within %lld s: stopped\n",
                   static_cast<long long>(limit.count()));
      for (const auto& d : devices) {
        std::fprintf(stderr, "  %s: %zu reports received, %u answered\n", d->Node().c_str(),
                     d->Writes().size(), d->Answers());
      }
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      result = 1;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  RunScript(server, {"stop", prefix});
  std::fflush(stdout);
  return result;
}
