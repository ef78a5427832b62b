// The simulated devices' identity strings, late arrivals, and the report recording tests opt in to.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/sim_device.h"
#include "sim/sim_model.h"

namespace lumiset {
namespace {

using namespace std::chrono_literals;

TEST(SimIdentity, EachDeviceHasItsOwnSerialAndPortUnlessTheSetupNamesOne) {
  MainThreadQueue queue;
  SimController hid(queue);
  auto d0 = hid.Attach(ParseSimSpec("0"));
  auto d1 = hid.Attach(ParseSimSpec("1,serial=LINE-7 #2"));
  auto d2 = hid.Attach(ParseSimSpec("2"));
  EXPECT_EQ(d0->SerialNumber(), "SIM0000");
  EXPECT_EQ(d1->SerialNumber(), "LINE-7 #2");
  EXPECT_EQ(d2->SerialNumber(), "SIM0002");
  EXPECT_EQ(d0->PortPath(), "sim-0");
  EXPECT_EQ(d2->PortPath(), "sim-2");
  // A device made again at the same slot keeps its strings.
  EXPECT_EQ(SimDevice(ParseSimSpec("2"), "sim:2").SerialNumber(), d2->SerialNumber());
  EXPECT_NE(d0->ProductString(), d1->ProductString());
  EXPECT_NE(d1->ProductString(), d2->ProductString());
  EXPECT_FALSE(d0->ProductString().empty());

  for (const char* bad : {"0,serial=", "0,serial=a\tb"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseSimSpec(bad), std::invalid_argument);
  }
  EXPECT_THROW(ParseSimSpec("0,serial=" + std::string(127, 'x')), std::invalid_argument);
  EXPECT_EQ(ParseSimSpec("0,arrive-after=0x10").ArriveAfterMs, 16u);
  EXPECT_THROW(ParseSimSpec("0,arrive-after=soon"), std::invalid_argument);
}

// A controller on a fake millisecond count, with the device changes it raises counted.
struct Station {
  Station() {
    hid.UseTime([this] { return now; });
    hid.SetDeviceChangeHandler([this] { ++changes; });
  }
  std::vector<std::string> Paths() {
    queue.Drain();
    std::vector<std::string> paths;
    for (const auto& d : hid.Devices()) paths.push_back(d->Path());
    return paths;
  }
  MainThreadQueue queue;
  SimController hid{queue};
  std::uint64_t now = 5000;
  int changes = 0;
};

TEST(SimArrival, DevicesArriveTheirTimeAfterStartInOrderAndNotBefore) {
  Station s;
  auto late = s.hid.Attach(ParseSimSpec("1,arrive-after=300"));
  s.hid.Attach(ParseSimSpec("0"));
  auto later = s.hid.Attach(ParseSimSpec("2,arrive-after=700"));
  s.hid.Attach(ParseSimSpec("1,arrive-after=300"));
  EXPECT_EQ(late->Path(), "sim:0");  // slots follow the order of the setups
  EXPECT_EQ(s.Paths(), std::vector<std::string>{"sim:1"});

  s.now += 10000;  // time before Start does not count
  s.hid.Start();
  s.hid.Poll();
  s.now += 299;
  s.hid.Poll();
  EXPECT_EQ(s.Paths(), std::vector<std::string>{"sim:1"});
  EXPECT_EQ(s.hid.PendingArrivals(), 3u);

  s.now += 1;
  s.hid.Poll();
  EXPECT_EQ(s.Paths(), (std::vector<std::string>{"sim:1", "sim:0", "sim:3"}));
  const int changes = s.changes;
  s.hid.Detach(later);  // leaves before it came: it never comes
  s.now += 10000;
  s.hid.Poll();
  EXPECT_EQ(s.Paths(), (std::vector<std::string>{"sim:1", "sim:0", "sim:3"}));
  EXPECT_EQ(s.hid.PendingArrivals(), 0u);
  EXPECT_GT(s.changes, changes);

  // Attached after Start with its time already past: it arrives at the next poll.
  s.hid.Attach(ParseSimSpec("0,arrive-after=5"));
  s.hid.Poll();
  EXPECT_EQ(s.Paths().back(), "sim:4");
}

TEST(SimArrival, InRealTimeTheControllersThreadAttachesTheDevice) {
  MainThreadQueue queue;
  SimController hid(queue);
  int changes = 0;
  hid.SetDeviceChangeHandler([&] { ++changes; });
  hid.Attach(ParseSimSpec("1,arrive-after=40"));
  const auto start = std::chrono::steady_clock::now();
  hid.Start();
  ASSERT_TRUE(queue.DrainUntil([&] { return !hid.Devices().empty(); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_EQ(hid.PendingArrivals(), 0u);
  EXPECT_TRUE(queue.DrainUntil([&] { return changes == 2; }, 20s));  // Start's, the arrival's
  // A controller destroyed with an arrival still to come ends its thread.
  SimController other(queue);
  other.Attach(ParseSimSpec("1,arrive-after=100000"));
  other.Start();
}

TEST(SimRecording, IsOffUnlessAskedForAndReadingItUnaskedIsAnError) {
  MainThreadQueue queue;
  SimController hid(queue);
  auto quiet = hid.Attach(ParseSimSpec("0"));
  std::vector<std::uint8_t> out(65, 0);
  out[1] = 0x80;
  quiet->Write(out.data(), out.size());
  EXPECT_THROW(quiet->Received(), std::logic_error);

  hid.SetRecording(true);
  auto recorded = hid.Attach(ParseSimSpec("0"));
  recorded->Write(out.data(), out.size());
  quiet->Write(out.data(), out.size());
  EXPECT_EQ(recorded->Received(), std::vector<std::vector<std::uint8_t>>{out});
  EXPECT_EQ(quiet->Received().size(), 1u);  // from the moment it was asked for
}

}  // namespace
}  // namespace lumiset
