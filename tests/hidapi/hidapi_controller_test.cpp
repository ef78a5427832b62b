// The hidapi backend against fake hidraw nodes: the list, report lengths from the descriptor,
// the report-ID byte on writes and reads, departures and check-out failures.
#include "link/hidapi/hidapi_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "fake_hidraw.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Two reports of different lengths per direction, numbered: 33 in, 64 out with the ID byte.
const Bytes kNumbered = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08,  //
                         0x85, 0x01, 0x95, 0x20, 0x81, 0x02, 0x95, 0x10, 0x91, 0x02, 0x85,
                         0x02, 0x95, 0x08, 0x81, 0x02, 0x95, 0x3F, 0x91, 0x02, 0xC0};

struct Listed {
  std::string path;
  HidAttributes attributes;
  HidCaps caps;
};

std::vector<Listed> List(HidController& hid) {
  std::vector<Listed> list;
  hid.Enumerate([&](HidDevice& d, int index) {
    EXPECT_EQ(index, static_cast<int>(list.size()));
    list.push_back({d.Path(), d.Attributes(), d.Caps()});
    return true;
  });
  return list;
}

std::vector<std::string> Paths(HidController& hid) {
  std::vector<std::string> paths;
  for (const Listed& l : List(hid)) paths.push_back(l.path);
  return paths;
}

// Runs the main loop until pred holds; false after 10 s (an event that never came).
bool RunUntil(MainThreadQueue& queue, const std::function<bool()>& pred) {
  return queue.DrainUntil(pred, 10s);
}

TEST(HidapiController, ListsDevicesWithIdsAndLengthsArrivalsLastDeparturesGone) {
  Testbed tb;
  auto first = std::make_unique<FakeHidraw>(tb, Hidraw(1, 0x0277, Vendor64Descriptor()));
  auto second = std::make_unique<FakeHidraw>(tb, Hidraw(2, 0xFE02, kNumbered));
  MainThreadQueue queue;
  HidapiController hid(queue);
  ASSERT_TRUE(hid.Watching());
  int changes = 0;
  hid.SetDeviceChangeHandler([&] { ++changes; });
  hid.Start();
  ASSERT_TRUE(RunUntil(queue, [&] { return changes == 1; }));

  auto list = List(hid);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/dev/hidraw1");
  EXPECT_EQ(list[0].attributes.VendorID, 0x0416);
  EXPECT_EQ(list[0].attributes.ProductID, 0x0277);
  EXPECT_EQ(list[0].caps.InputReportByteLength, 65);
  EXPECT_EQ(list[0].caps.OutputReportByteLength, 65);
  EXPECT_EQ(list[1].path, "/dev/hidraw2");
  EXPECT_EQ(list[1].attributes.ProductID, 0xFE02);
  EXPECT_EQ(list[1].caps.InputReportByteLength, 33);
  EXPECT_EQ(list[1].caps.OutputReportByteLength, 64);

  // An arrival goes to the end, though the system lists it first.
  auto device = hid.CheckOutByID(0x0416, 0x0277);
  ASSERT_TRUE(device) << hid.CheckOutError();
  FakeHidraw third(tb, Hidraw(0, 0xFE01, Vendor64Descriptor()));
  ASSERT_TRUE(RunUntil(queue, [&] { return changes == 2; }));
  EXPECT_EQ(Paths(hid), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw0"}));
  second->Unplug();
  ASSERT_TRUE(RunUntil(queue, [&] { return changes == 3; }));
  EXPECT_EQ(Paths(hid), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw0"}));

  // The checked-out device departs: it leaves the list and its reads and writes fail.
  Bytes buffer(65);
  ASSERT_TRUE(device->StartRead(buffer.data(), buffer.size()));
  first->Unplug();
  ASSERT_TRUE(RunUntil(queue, [&] { return changes == 4; }));
  EXPECT_EQ(Paths(hid), (std::vector<std::string>{"/dev/hidraw0"}));
  EXPECT_EQ(device->WaitRead(100ms), ReadWait::Failed);
  EXPECT_FALSE(device->StartRead(buffer.data(), buffer.size()));
  EXPECT_EQ(device->Write(buffer.data(), buffer.size()), 0u);
  hid.CheckIn(device);
  EXPECT_FALSE(hid.CheckOutByID(0x0416, 0x0277));
  EXPECT_EQ(hid.CheckOutError(), "");
}

struct IdCase {
  const char* name;
  Bytes descriptor;
  std::uint8_t id;  // the report ID the device numbers its reports with, 0 for none
  std::size_t in;
  std::size_t out;
};

void PrintTo(const IdCase& c, std::ostream* os) {
  *os << c.name;
}

class ReportIdByte : public ::testing::TestWithParam<IdCase> {};

TEST_P(ReportIdByte, GoesOutFirstAndComesBackFirst) {
  const IdCase& c = GetParam();
  Testbed tb;
  FakeHidraw fake(tb, Hidraw(0, 0x0277, c.descriptor));
  MainThreadQueue queue;
  HidapiController hid(queue);
  auto device = hid.CheckOutByID(0x0416, 0x0277);
  ASSERT_TRUE(device) << hid.CheckOutError();
  ASSERT_EQ(device->Caps().InputReportByteLength, c.in);
  ASSERT_EQ(device->Caps().OutputReportByteLength, c.out);

  // A short report still goes out whole: ID first, padded to the output report length.
  const Bytes report = {c.id, 0x80, 0x11, 0x22};
  EXPECT_EQ(device->Write(report.data(), report.size()), c.out);
  Bytes expected(c.out, 0);
  std::copy(report.begin(), report.end(), expected.begin());
  EXPECT_EQ(fake.Writes(), std::vector<Bytes>{expected});

  Bytes buffer(c.in, 0xEE);
  ASSERT_TRUE(device->StartRead(buffer.data(), buffer.size()));
  EXPECT_EQ(device->WaitRead(1ms), ReadWait::Pending);
  EXPECT_EQ(buffer, Bytes(c.in, 0xEE));  // nothing written while pending

  // What hidraw hands over: the ID byte only for numbered reports.
  Bytes payload(c.in - 1);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
  Bytes wire = payload;
  if (c.id != 0) wire.insert(wire.begin(), c.id);
  fake.Send(wire);
  ASSERT_EQ(device->WaitRead(5s), ReadWait::Completed);
  EXPECT_EQ(buffer[0], c.id);
  EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.end()), payload);

  // A short report is delivered zero-padded, never with stale bytes behind it.
  ASSERT_TRUE(device->StartRead(buffer.data(), buffer.size()));
  wire.resize(5);
  fake.Send(wire);
  ASSERT_EQ(device->WaitRead(5s), ReadWait::Completed);
  EXPECT_EQ(buffer[0], c.id);
  EXPECT_EQ(buffer[4], wire[4 - (c.id == 0 ? 1 : 0)]);
  EXPECT_EQ(buffer.back(), 0);
  hid.CheckIn(device);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ReportIdByte,
                         ::testing::Values(IdCase{"Unnumbered", Vendor64Descriptor(), 0, 65, 65},
                                           IdCase{"Numbered", kNumbered, 1, 33, 64}),
                         [](const auto& info) { return info.param.name; });

TEST(HidapiController, CheckInClosesAndTheDeviceCanBeCheckedOutAgain) {
  Testbed tb;
  FakeHidraw fake(tb, Hidraw(0, 0xFE02, Vendor64Descriptor()));
  MainThreadQueue queue;
  HidapiController hid(queue);
  auto device = hid.CheckOutByID(0x0416, 0xFE02);
  ASSERT_TRUE(device);
  EXPECT_FALSE(hid.CheckOutByID(0x0416, 0xFE02));  // already out
  EXPECT_EQ(hid.CheckOutError(), "");
  EXPECT_FALSE(hid.CheckOutByID(0x0416, 0x0277));  // no such device
  hid.CheckIn(device);
  Bytes report(65);
  EXPECT_EQ(device->Write(report.data(), report.size()), 0u);  // its handles are closed
  auto again = hid.CheckOutByID(0x0416, 0xFE02);
  ASSERT_TRUE(again);
  EXPECT_EQ(again, device);
  EXPECT_EQ(again->Write(report.data(), report.size()), 65u);
  hid.CheckIn(again);
}

TEST(HidapiController, DevicesCarryTheirSerialProductAndUsbPort) {
  Testbed tb;
  FakeHidrawOptions behindHub = Hidraw(3, 0xFE02, Vendor64Descriptor());
  behindHub.Serial = "SN-0042";
  behindHub.Port = "1-4.2";
  FakeHidraw first(tb, Hidraw(1, 0x0277, Vendor64Descriptor()));
  FakeHidraw second(tb, behindHub);
  MainThreadQueue queue;
  HidapiController hid(queue);
  std::vector<std::vector<std::string>> seen;
  hid.Enumerate([&](HidDevice& d, int) {
    seen.push_back({d.Path(), d.SerialNumber(), d.ProductString(), d.PortPath()});
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                      {"/dev/hidraw1", "F1", "Updater Target", "1-1"},
                      {"/dev/hidraw3", "SN-0042", "Updater Target", "1-4.2"}}));
}

// Without access to the node the message names what applies: with our udev rule installed
// the device wants replugging (or the user the group); without it, how to install it.
TEST(HidapiController, NodeWithoutPermissionSaysWhatToDoWithOrWithoutTheRule) {
  struct Case {
    bool installed;
    std::vector<std::string> says;
    std::vector<std::string> not_;
  };
  TempDir dirs;
  const std::string etc = (dirs.path / "etc").string();
  const std::string lib = (dirs.path / "lib").string();
  std::filesystem::create_directories(etc);
  std::filesystem::create_directories(lib);
  const std::string rule = lib + "/70-lumiset-updater.rules";
  const std::vector<Case> cases{
      {false,
       {"No permission to open the device /dev/hidraw0.", "package lumiset-flash",
        "70-lumiset-updater.rules /etc/udev/rules.d/", "udevadm trigger", "replug"},
       {"plugdev", "is installed"}},
      {true,
       {"No permission to open the device /dev/hidraw0.", "The udev rule " + rule + " is installed",
        "unplug the device and plug it in again", "sudo usermod -aG plugdev $USER"},
       {"udevadm", "sudo install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed ? "rule installed" : "no rule");
    if (c.installed) dirs.Write("lib/70-lumiset-updater.rules", {'#', '\n'});
    Testbed tb;
    FakeHidraw fake(tb, Hidraw(0, 0x0277, Vendor64Descriptor()));
    MainThreadQueue queue;
    HidapiController hid(queue, {etc, lib});
    fake.SetNodeMode(0);
    auto device = AsUnprivilegedUser([&] { return hid.CheckOutByID(0x0416, 0x0277); });
    EXPECT_FALSE(device);
    const std::string error = hid.CheckOutError();
    for (const std::string& part : c.says) EXPECT_NE(error.find(part), std::string::npos) << error;
    for (const std::string& part : c.not_) EXPECT_EQ(error.find(part), std::string::npos) << error;

    // Once access is granted the same device checks out: the failure left it in the list.
    fake.SetNodeMode(0600);
    auto granted = hid.CheckOutByID(0x0416, 0x0277);
    EXPECT_TRUE(granted) << hid.CheckOutError();
    EXPECT_EQ(hid.CheckOutError(), "");
    if (granted) hid.CheckIn(granted);
  }
  // A copy in /etc comes first, as it does for udev.
  dirs.Write("etc/70-lumiset-updater.rules", {'#', '\n'});
  EXPECT_EQ(FindUdevRule({etc, lib}), etc + "/70-lumiset-updater.rules");
  EXPECT_EQ(FindUdevRule({(dirs.path / "none").string()}), "");
}

}  // namespace
}  // namespace lumiset::testing
