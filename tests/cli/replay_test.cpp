// A trace written by lumiset-flash --trace, replayed by a simulated device of the same variant:
// the same image runs to "Process Done!!" in the flows of both word sizes, with the idle version
// reports of the recording left in, and the replay reports no difference.
#include <gtest/gtest.h>

#include "process.h"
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

}  // namespace
}  // namespace lumiset::testing
