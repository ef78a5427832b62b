// Several devices in one run: each ends its own way, lines carry the device's path, the exit
// code is the first failure in --list order, JSON comes as one line per device.
#include <gtest/gtest.h>

#include <regex>

#include "json.h"
#include "process.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& re) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (std::regex_search(line, std::regex(re))) found.push_back(line);
  }
  return found;
}

TEST(Station, EachDeviceEndsItsOwnWayAndTheFirstFailureDecides) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(393216));
  const ProcessResult r =
      RunFlash({"--all", "--json", "--answer-timeout", "0.5", "--simulate", "0", "--simulate",
                "1,bad-channel=2", "--simulate", "2,mask-after=0", "--simulate", "0,drop-after=40",
                "--simulate", "2,mask=3", "--simulate", "1,silent-after=50", "fw.BIN"},
               dir.path);

  EXPECT_EQ(r.Exit, 1) << r.Err;  // sim:1, the first in list order that did not end done
  const auto out = r.OutLines();
  const auto verdicts = Matching(out, "^sim:");
  EXPECT_EQ(verdicts.size(), 4u) << r.Out;
  for (const char* want :
       {R"(^sim:0: Process Done!! \[ [0-9]+s \]$)", "^sim:1: Process Error!![0-9A-F]{4}$",
        "^sim:2: Board not found!!$", R"(^sim:4: Process Done!! \[ [0-9]+s \]$)"}) {
    EXPECT_EQ(Matching(verdicts, want).size(), 1u) << want << "\n" << r.Out;
  }
  // Only the device that vanished says so, and only the silent one is given up.
  EXPECT_EQ(Matching(r.ErrLines(), "Device lost!!"),
            std::vector<std::string>{"sim:3: Device lost!!"})
      << r.Err;
  EXPECT_EQ(Matching(r.ErrLines(), "Device not responding!!"),
            std::vector<std::string>{"sim:5: Device not responding!!"})
      << r.Err;

  // JSON Lines at the end, in --list order.
  ASSERT_GE(out.size(), 6u);
  const std::vector<std::string> json(out.end() - 6, out.end());
  const char* results[] = {"done",      "error", "board-not-found",
                           "no-device", "done",  "not-responding"};
  const char* flows[] = {"B", "D", "D", "B", "D", "D"};
  const char* targets[] = {"CH1", "CH1+CH2+CH3+CH4", "channels",
                           "CH1", "CH1+CH2",         "CH1+CH2+CH3+CH4"};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto o = ParseJsonObject(json[i]);
    ASSERT_TRUE(o) << json[i];
    EXPECT_EQ(o->at("device").text, "sim:" + std::to_string(i));
    EXPECT_EQ(o->at("result").text, results[i]) << json[i];
    EXPECT_EQ(o->at("flow").text, flows[i]) << json[i];
    EXPECT_EQ(o->at("target").text, targets[i]) << json[i];
    EXPECT_EQ(o->at("bytes").text, "393216");
  }
}

TEST(Station, SummaryTableListsEveryDevice) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(1000));
  const ProcessResult r =
      RunFlash({"--simulate", "0", "--simulate", "1,version-every=0", "--simulate",
                "0,bad-channel=1", "-d", "sim:2", "-d", "sim:1", "fw.BIN"},
               dir.path);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  const auto out = r.OutLines();
  const auto header =
      std::find_if(out.begin(), out.end(), [](const auto& l) { return l.rfind("DEVICE", 0) == 0; });
  ASSERT_NE(header, out.end()) << r.Out;
  EXPECT_TRUE(std::regex_match(*header, std::regex("DEVICE +VARIANT +FLOW +SECONDS +VERDICT")));
  ASSERT_EQ(out.end() - header, 3) << r.Out;  // sim:0 was not asked for
  EXPECT_TRUE(std::regex_match(
      header[1], std::regex(R"(sim:1 +1 +C +[0-9]+\.[0-9]{3} +Process Done!! \[ 0s \])")))
      << header[1];
  EXPECT_TRUE(std::regex_match(
      header[2], std::regex(R"(sim:2 +0 +A +[0-9]+\.[0-9]{3} +Process Error!![0-9A-F]{4})")))
      << header[2];
}

TEST(Station, AllWithNoDeviceSaysSo) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(10));
  const ProcessResult r = RunFlash({"--all", "--simulate", "0,pid=0x1234", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 5);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "lumiset-flash: --all: no supported device is attached (USB vendor 0416, product "
            "0277, FE02 or FE01)\n");
}

TEST(Station, MissingDevicePathStopsBeforeAnythingIsSent) {
  TempDir dir;
  dir.Write("fw.BIN", Pattern(10));
  const ProcessResult r = RunFlash(
      {"--simulate", "0", "-d", "sim:0", "-d", "sim:5", "--trace", "t", "fw.BIN"}, dir.path);
  EXPECT_EQ(r.Exit, 5);
  EXPECT_NE(r.Err.find("no supported device at sim:5 is attached"), std::string::npos) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "t" / "0.trace"));
}

}  // namespace
}  // namespace lumiset::testing
