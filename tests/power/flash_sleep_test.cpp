// lumiset-flash's sleep lock, running the built program: held under its name while an update
// runs, given back when the update ends (--watch keeps the program running past it), and
// without a login manager the updates run and -v says why once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/process.h"
#include "power/fake_logind.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

constexpr const char* kNoLockLine =
    "lumiset-flash: cannot keep the system awake during the update: no system bus";

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (up to 20 s) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(FlashSleepLock, WithoutALoginManagerTheUpdatesRunAndOnlyVerboseSaysWhyOnce) {
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumiset-test/bus");
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  struct Case {
    std::vector<std::string> flags;
    long lines;
  };
  for (const Case& c : {Case{{"-v"}, 1}, Case{{}, 0}, Case{{"-q", "-v"}, 0}}) {
    std::vector<std::string> args = c.flags;
    for (const char* a : {"--all", "--simulate", "1", "--simulate", "0", "fw.BIN"})
      args.push_back(a);
    const ProcessResult r = RunFlash(args, dir.path);
    EXPECT_EQ(r.Exit, 0) << r.Err;
    const auto lines = r.ErrLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind(kNoLockLine, 0) == 0; }),
              c.lines)
        << r.Err;
  }
}

class FlashUnderFakeLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!logind.SkipReason().empty()) GTEST_SKIP() << logind.SkipReason();
    ASSERT_TRUE(logind.Failure().empty()) << logind.Failure();
    env = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", logind.Address());
  }
  FakeLogind logind;
  std::unique_ptr<ScopedEnv> env;
  TempDir dir;
};

TEST_F(FlashUnderFakeLogind, HeldUnderItsNameWhileTheUpdateRuns) {
  dir.Write("fw.BIN", Pattern(393216));
  // The device never answers the final check: the update waits there, holding the lock.
  FlashProcess flash({"--simulate", "1,silent=147", "fw.BIN"}, dir.path);
  const ListedInhibitor want{"sleep:idle", "lumiset-flash", "Updating device firmware", "block"};
  EXPECT_TRUE(Eventually([&] { return logind.Inhibitors() == std::vector<ListedInhibitor>{want}; }))
      << flash.ErrSoFar();
  kill(flash.Pid(), SIGINT);
  flash.Wait();
  EXPECT_TRUE(logind.WaitUntilNoneHeld());
}

TEST_F(FlashUnderFakeLogind, GivenBackWhenTheUpdateEndsThoughTheProgramRunsOn) {
  dir.Write("fw.BIN", Pattern(1000));
  FlashProcess flash({"--watch", "--simulate", "1", "--simulate", "1,drop-after=2", "fw.BIN"},
                     dir.path);
  // The verdicts, wherever each is printed.
  auto said = [&] { return ReadText(dir.path / "stdout.txt") + flash.ErrSoFar(); };
  ASSERT_TRUE(Eventually([&] {
    const std::string text = said();
    return text.find("Process Done!!") != std::string::npos &&
           text.find("Device lost!!") != std::string::npos;
  })) << said();
  EXPECT_TRUE(logind.WaitUntilNoneHeld());
  EXPECT_EQ(waitpid(flash.Pid(), nullptr, WNOHANG), 0);  // still watching
  kill(flash.Pid(), SIGINT);
  flash.Wait();
}

}  // namespace
}  // namespace lumiset::testing
