// The simulated device behind the HID interface: answers after their latency, interrupts.
#include <gtest/gtest.h>

#include "sim/sim_device.h"

namespace lumiset {
namespace {

using namespace std::chrono_literals;

TEST(SimDeviceWait, AnInterruptEndsOneWaitButNeverSwallowsAReport) {
  SimOptions o;
  o.LatencyUs = 0;
  SimDevice device(o, "sim:0");
  std::array<std::uint8_t, 2049> in{};
  ASSERT_TRUE(device.StartRead(in.data(), 65));
  device.InterruptWait();
  EXPECT_EQ(device.WaitRead(10s), ReadWait::Pending);  // at once, not after ten seconds

  std::array<std::uint8_t, 65> out{};
  out[1] = 0x80;
  device.Write(out.data(), out.size());
  device.InterruptWait();
  EXPECT_EQ(device.WaitRead(10s), ReadWait::Completed);  // the answer was already there
  // The interrupt is still owed to the next wait, which ends without a report.
  ASSERT_TRUE(device.StartRead(in.data(), 65));
  EXPECT_EQ(device.WaitRead(10s), ReadWait::Pending);
}

}  // namespace
}  // namespace lumiset
