// The run in-process, where the test supplies the devices and the clock: the flow D time-out
// (a clock that runs fast), a device that cannot be opened, --device among several devices,
// and --wait for a device that arrives late.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/flash.h"
#include "sim/sim_device.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

// Three minutes pass in a handful of readings, so the time-out fires without real waiting.
class FastClock final : public Clock {
 public:
  std::uint32_t TickCount() override { return tick += 40000; }
  void Sleep(std::uint32_t ms) override { tick += ms; }
  std::time_t Now() override { return 1700000000; }
  std::uint32_t tick = 0;
};

// Sim devices as the system's: the test keeps hold of them.
class SimSystem {
 public:
  std::function<std::unique_ptr<HidController>(MainThreadQueue&)> Factory(
      std::vector<std::string> setups) {
    return [this, setups](MainThreadQueue& queue) {
      auto hid = std::make_unique<SimController>(queue);
      hid->SetRecording(true);
      for (const auto& setup : setups) devices.push_back(hid->Attach(ParseSimSpec(setup)));
      return hid;
    };
  }
  std::vector<std::shared_ptr<SimDevice>> devices;
};

struct InProcess {
  std::ostringstream out, err;
  SystemClock clock;
  int exit = -1;

  int Go(cli::FlashOptions o,
         std::function<std::unique_ptr<HidController>(MainThreadQueue&)> system,
         Clock* time = nullptr) {
    const cli::FlashEnv env{.Out = out,
                            .Err = err,
                            .Time = time != nullptr ? *time : clock,
                            .Terminal = false,
                            .SystemController = std::move(system)};
    exit = cli::RunFlash(o, env);
    return exit;
  }
};

TEST(CliRun, NoAnswerToTheFinalCheckTimesOut) {
  TempDir dir;
  cli::FlashOptions o;
  o.Image = dir.Write("fw.BIN", Pattern(393216));
  o.Simulate = ParseSimSpec("1,silent=0x93,version-every=0");
  FastClock clock;
  InProcess run;
  EXPECT_EQ(run.Go(o, nullptr, &clock), 3) << run.err.str();
  EXPECT_EQ(run.out.str(), "Process Time Out!!\n");
}

// A backend that finds the device but may not open it.
class RefusingController final : public HidController {
 public:
  explicit RefusingController(std::unique_ptr<HidController> inner) : inner_(std::move(inner)) {}
  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override { inner_->Enumerate(fn); }
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t, std::uint16_t) override { return {}; }
  std::string CheckOutError() const override {
    return "Permission denied: install the udev rule with: sudo lumiset-install-udev";
  }
  void CheckIn(const std::shared_ptr<HidDevice>&) override {}
  void SetDeviceChangeHandler(std::function<void()> handler) override {
    inner_->SetDeviceChangeHandler(std::move(handler));
  }
  void Start() override { inner_->Start(); }

 private:
  std::unique_ptr<HidController> inner_;
};

TEST(CliRun, DeviceThatCannotBeOpenedIsNamedWithTheFix) {
  TempDir dir;
  cli::FlashOptions o;
  o.Image = dir.Write("fw.BIN", Pattern(100));
  SimSystem sim;
  auto factory = sim.Factory({"1"});
  InProcess run;
  run.Go(o, [&](MainThreadQueue& q) { return std::make_unique<RefusingController>(factory(q)); });
  EXPECT_EQ(run.exit, 5);
  const std::string err = run.err.str();
  EXPECT_NE(err.find("Permission denied: install the udev rule with: sudo lumiset-install-udev\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("could not open the device sim:0 (0416:FE02)"), std::string::npos) << err;
}

TEST(CliRun, DeviceOptionPicksThatDeviceAndLeavesTheOthers) {
  TempDir dir;
  cli::FlashOptions o;
  o.Image = dir.Write("fw.BIN", Pattern(100));
  o.Device = "sim:2";
  SimSystem sim;
  InProcess run;
  EXPECT_EQ(run.Go(o, sim.Factory({"0", "0", "0"})), 0) << run.err.str();
  ASSERT_EQ(sim.devices.size(), 3u);
  EXPECT_TRUE(sim.devices[0]->Received().empty());
  EXPECT_TRUE(sim.devices[1]->Received().empty());
  EXPECT_EQ(sim.devices[2]->Received().size(), 6u);  // flow A of 100 bytes
}

// The first device change finds nothing; the device arrives from another thread once that
// change has been handled.
class LateController final : public HidController {
 public:
  explicit LateController(MainThreadQueue& queue) : inner_(queue) {}
  ~LateController() override {
    if (arrival_.joinable()) arrival_.join();
  }
  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override { inner_.Enumerate(fn); }
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t v, std::uint16_t p) override {
    return inner_.CheckOutByID(v, p);
  }
  std::string CheckOutError() const override { return {}; }
  void CheckIn(const std::shared_ptr<HidDevice>& d) override { inner_.CheckIn(d); }
  void SetDeviceChangeHandler(std::function<void()> handler) override {
    if (!handler) return inner_.SetDeviceChangeHandler(nullptr);
    inner_.SetDeviceChangeHandler([this, handler] {
      handler();
      if (!arrival_.joinable())
        arrival_ = std::thread([this] { inner_.Attach(ParseSimSpec("0")); });
    });
  }
  void Start() override { inner_.Start(); }

 private:
  SimController inner_;
  std::thread arrival_;
};

TEST(CliRun, WaitTakesADeviceThatArrivesLate) {
  TempDir dir;
  cli::FlashOptions o;
  o.Image = dir.Write("fw.BIN", Pattern(100));
  o.WaitSeconds = 10;
  InProcess run;
  EXPECT_EQ(run.Go(o, [](MainThreadQueue& q) { return std::make_unique<LateController>(q); }), 0)
      << run.err.str();
  EXPECT_EQ(run.out.str(), "Process Done!! [ 0s ]\n");
}

}  // namespace
}  // namespace lumiset::testing
