// lumiset-flash's endings as a script sees them: exit code, the window's text on the right
// stream, the JSON summary; usage errors; listing; interruption.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include "process.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

struct EndingCase {
  const char* name;
  std::string setup;
  std::size_t size;
  std::string file;
  int exit;
  std::string out;  // the verdict line on standard output, or empty
  std::string err;  // a line standard error must hold, or empty
  std::string json;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
  *os << c.name;
}

class Endings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Endings, ExitCodeTextAndJson) {
  const EndingCase& c = GetParam();
  TempDir dir;
  dir.Write(c.file, Pattern(c.size));
  const ProcessResult r = RunFlash({"--simulate", c.setup, "--json", c.file}, dir.path);

  EXPECT_EQ(r.Exit, c.exit) << r.Err;
  auto out = r.OutLines();
  ASSERT_FALSE(out.empty());
  const std::string json = out.back();
  out.pop_back();
  if (c.out.empty()) {
    EXPECT_TRUE(out.empty()) << r.Out;
  } else {
    ASSERT_EQ(out.size(), 1u) << r.Out;
    EXPECT_TRUE(std::regex_match(out[0], std::regex(c.out))) << out[0];
  }
  if (!c.err.empty()) {
    const auto err = r.ErrLines();
    EXPECT_NE(std::find(err.begin(), err.end(), c.err), err.end()) << r.Err;
  }
  EXPECT_TRUE(std::regex_match(json, std::regex(c.json))) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Endings,
    ::testing::Values(
        EndingCase{"done", "1,version-every=0", 1000, "fw.BIN", 0, R"(Process Done!! \[ 0s \])", "",
                   R"(\{"result":"done","message":"Process Done!! \[ 0s \]","seconds":[0-9.]+,)"
                   R"("variant":1,"flow":"C","bytes":1000,"checksum":"[0-9A-F]{8}"\})"},
        EndingCase{"checksum_error", "0,bad-channel=1", 100, "fw.BIN", 1,
                   "Process Error!![0-9A-F]{4}", "",
                   R"(\{"result":"error","message":"Process Error!![0-9A-F]{4}",.*"flow":"A".*)"},
        EndingCase{"board_not_found", "2,mask-after=0", 393216, "fw.BIN", 2, "Board not found!!",
                   "", R"(\{"result":"board-not-found",.*"variant":2,"flow":"D".*)"},
        EndingCase{"wrong_extension", "0", 100, "fw.hex", 4, "", "File Format error !!!",
                   R"(\{"result":"refused","message":"File Format error !!!",.*"flow":null.*)"},
        EndingCase{"small_on_variant_2", "2", 100, "fw.bin", 4, "", "File not correct!!!",
                   R"(\{"result":"refused","message":"File not correct!!!",.*"variant":2,)"
                   R"("flow":null,"bytes":100,.*)"},
        EndingCase{"too_large_for_flow_b", "0", (1u << 20) + 4097, "fw.BIN", 4, "",
                   "File too large!!!", R"(\{"result":"refused","message":"File too large!!!".*)"},
        EndingCase{"device_lost", "0,drop-after=3", 1000, "fw.BIN", 5, "", "Device lost!!",
                   R"(\{"result":"no-device","message":"Device lost!!",.*"flow":"A".*)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, NoDeviceAtTheGivenPath) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(100));
  const ProcessResult r = RunFlash({"--simulate", "0", "--device", "sim:7", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 5);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("no supported device at sim:7"), std::string::npos) << r.Err;
}

TEST(Cli, ListsTheAttachedDevice) {
  TempDir dir;
  const ProcessResult r = RunFlash({"--list", "--simulate", "1"}, dir.path);
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "sim:0  0416:FE02  variant 1\n");
}

TEST(Cli, UsageErrorsAreOneLineAndExit64) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(10));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--bogus", "fw.BIN"}, "--bogus"},
      {{"--simulate", "0"}, "image"},
      {{"--simulate", "0", "gone.BIN"}, "gone.BIN"},
      {{"--simulate", "3", "fw.BIN"}, "variant '3'"},
      {{"--simulate", "0,speed=9", "fw.BIN"}, "speed"},
      {{"--simulate", "0", "-t", "CH5", "fw.BIN"}, "CH5"},
      {{"--simulate", "0", "--wait", "-1", "fw.BIN"}, "-1"},
  };
  for (const auto& [args, mention] : cases) {
    const ProcessResult r = RunFlash(args, dir.path);
    EXPECT_EQ(r.Exit, 64) << args[0];
    EXPECT_EQ(r.Out, "") << args[0];
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.Err;
    EXPECT_NE(r.Err.find(mention), std::string::npos) << r.Err;
  }
}

TEST(Cli, HelpNamesTheExitCodes) {
  TempDir dir;
  const ProcessResult r = RunFlash({"--help"}, dir.path);
  EXPECT_EQ(r.Exit, 0);
  for (const char* code :
       {"0   \"Process Done!!\"", "3   \"Process Time Out!!\"", "64  wrong usage"}) {
    EXPECT_NE(r.Out.find(code), std::string::npos) << code;
  }
}

// A signal while the flow waits for the final check: the link is closed, the trace written.
class Interrupt : public ::testing::TestWithParam<int> {};

TEST_P(Interrupt, EndsTheLinkAndExitsWithTheSignal) {
  const int signal = GetParam();
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  FlashProcess p({"--simulate", "1,silent=0x93,version-every=0", "-v", "--json", "--trace",
                  "trace.txt", "fw.BIN"},
                 dir.path);
  // Step 303 logs this just before it starts waiting for the checksums.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p.ErrSoFar().find("CheckSum Start Time") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(kill(p.Pid(), signal), 0);
  const ProcessResult r = p.Wait();

  EXPECT_EQ(r.Exit, 128 + signal);
  EXPECT_NE(r.Err.find("interrupted: the update did not finish"), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("\"result\":\"interrupted\""), std::string::npos) << r.Out;
  std::ifstream trace(dir.path / "trace.txt");
  std::string line, last;
  while (std::getline(trace, line)) last = line;
  // The last report went out as 0x93 and found no answer.
  EXPECT_NE(last.find(" > 0000000000930000"), std::string::npos) << last.substr(0, 60);
}

INSTANTIATE_TEST_SUITE_P(Cli, Interrupt, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace lumiset::testing
