// A trace written by lumiset-flash --trace, replayed by a simulated device of the same variant:
// the same image runs to "Process Done!!" in the flows of both word sizes, with the idle version
// reports of the recording left in, and the replay reports no difference.
#include <gtest/gtest.h>

#include "link/main_thread_queue.h"
#include "process.h"
#include "sim/sim_device.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

TEST(Replay, ARecordedRunReplaysToTheSameEndingInFlowsAAndD) {
  struct Case {
    const char* recorded;
    const char* replayed;
    std::size_t size;
  };
  for (const Case& c : {Case{"0", "0", 1000}, Case{"2,mask=5,version-every=1", "2", 0x60000}}) {
    SCOPED_TRACE(c.recorded);
    TempDir dir;
    dir.Write("fw.BIN", Pattern(c.size, 3));
    ProcessResult r =
        RunFlash({"--simulate", c.recorded, "--trace", "rec.trace", "fw.BIN"}, dir.path);
    ASSERT_EQ(r.Exit, 0) << r.Err;
    r = RunFlash({"--simulate", std::string(c.replayed) + ",replay=rec.trace", "fw.BIN"}, dir.path);
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_EQ(r.Out.rfind("Process Done!!", 0), 0u) << r.Out;
    EXPECT_EQ(r.Err.find("replay"), std::string::npos) << r.Err;
  }
}

// A replayed device sent something else than its recording detaches: it leaves the device
// list, so nothing (a --watch station, a second Connect) takes it for a device still there.
TEST(Replay, ADeviceSentSomethingElseLeavesTheDeviceList) {
  TempDir dir;
  const std::string command = "0080" + std::string(2 * 63, '0');
  const std::string answer = "00" + std::string(2 * 64, '0');
  const std::string trace = "0.000010 > " + command + "\n0.000020 < " + answer + "\n";
  dir.Write("rec.trace", std::vector<std::uint8_t>(trace.begin(), trace.end()));

  MainThreadQueue queue;
  SimController hid(queue);
  std::string said;
  hid.SetReplayMismatchHandler(
      [&](const std::string& path, const std::string& text) { said = path + ": " + text; });
  hid.Attach(ParseSimSpec("0,replay=" + (dir.path / "rec.trace").string()));
  hid.Start();
  const auto device = hid.CheckOutByID(kVendorId, ProductIdOfVariant(0));
  ASSERT_TRUE(device);
  std::vector<std::uint8_t> report(65, 0);
  report[1] = 0x82;  // the recording has 0x80 here
  device->Write(report.data(), report.size());
  queue.DrainUntil(
      [&] {
        int listed = 0;
        hid.Enumerate([&](HidDevice&, int) {
          ++listed;
          return true;
        });
        return listed == 0;
      },
      std::chrono::seconds(10));

  int listed = 0;
  hid.Enumerate([&](HidDevice&, int) {
    ++listed;
    return true;
  });
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(said.rfind("sim:0: replay of", 0), 0u) << said;
  hid.CheckIn(device);
}

}  // namespace
}  // namespace lumiset::testing
