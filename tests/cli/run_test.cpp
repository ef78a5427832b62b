// The run in-process, where the test supplies the devices and the clock: the flow D time-out
// (a clock that runs fast), a device that cannot be opened, --device among several devices,
// and --wait for a device that arrives late.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/args.h"
#include "cli/flash.h"
#include "cli/platform.h"
#include "json.h"
#include "process.h"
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

// An output stream another thread may read while the run writes it.
class SharedText final : public std::streambuf {
 public:
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t Count(const std::string& needle) const {
    const std::string text = Text();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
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
  o.Simulate = {ParseSimSpec("1,silent=0x93,version-every=0")};
  // Every reading of this clock is 40 s on: only the final check's own timer may end the run.
  o.AnswerTimeoutSeconds = 1e6;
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
  // The backend's explanation is the update's ending.
  EXPECT_EQ(run.out.str(),
            "Permission denied: install the udev rule with: sudo lumiset-install-udev\n");
  EXPECT_NE(err.find("could not open the device sim:0 (0416:FE02)"), std::string::npos) << err;
}

TEST(CliRun, DeviceOptionPicksThatDeviceAndLeavesTheOthers) {
  TempDir dir;
  cli::FlashOptions o;
  o.Image = dir.Write("fw.BIN", Pattern(100));
  o.Devices = {"sim:2"};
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

// Each -d, --serial and --port names one device; the same device named twice is one device;
// a serial number two devices share is refused before anything is sent.
TEST(CliRun, FixtureChoices) {
  struct Case {
    const char* name;
    std::vector<std::string> setups;
    std::vector<std::string> devices, serials, ports;
    int exit;
    std::vector<int> written;  // the devices that were updated
    std::string err;           // on standard error
  } cases[] = {
      {"serial", {"0", "0", "0"}, {}, {"SIM0001"}, {}, 0, {1}, ""},
      {"port", {"0", "0", "0"}, {}, {}, {"sim-2"}, 0, {2}, ""},
      {"same_device_by_serial_and_port", {"0", "0", "0"}, {}, {"SIM0002"}, {"sim-2"}, 0, {2}, ""},
      {"two_devices_by_serial_and_port",
       {"0", "0", "0"},
       {},
       {"SIM0001"},
       {"sim-2"},
       0,
       {1, 2},
       ""},
      {"ports_repeated", {"0", "0", "0"}, {}, {}, {"sim-0", "sim-2"}, 0, {0, 2}, ""},
      {"path_twice", {"0", "0"}, {"sim:1", "sim:1"}, {}, {}, 0, {1}, ""},
      {"path_and_its_serial", {"0", "0"}, {"sim:1"}, {"SIM0001"}, {}, 0, {1}, ""},
      {"unknown_serial",
       {"0", "0"},
       {},
       {"NOPE"},
       {},
       5,
       {},
       "no supported device with serial number NOPE is attached"},
      {"one_of_two_missing",
       {"0", "0"},
       {"sim:0"},
       {},
       {"sim-9"},
       5,
       {},
       "no supported device on USB port sim-9 is attached"},
      {"shared_serial",
       {"0,serial=DUP", "0", "0,serial=DUP"},
       {},
       {"DUP"},
       {},
       64,
       {},
       "the device with serial number DUP is ambiguous: 2 attached devices match: sim:0 sim:2"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    cli::FlashOptions o;
    o.Image = dir.Write("fw.BIN", Pattern(100));
    o.Devices = c.devices;
    o.Serials = c.serials;
    o.Ports = c.ports;
    SimSystem sim;
    InProcess run;
    EXPECT_EQ(run.Go(o, sim.Factory(c.setups)), c.exit) << c.name << "\n" << run.err.str();
    for (std::size_t i = 0; i < sim.devices.size(); ++i) {
      const bool written =
          std::find(c.written.begin(), c.written.end(), static_cast<int>(i)) != c.written.end();
      EXPECT_EQ(sim.devices[i]->Received().size(), written ? 6u : 0u) << c.name << ": device " << i;
    }
    EXPECT_NE(run.err.str().find(c.err), std::string::npos) << c.name << ": " << run.err.str();
    // An empty name never makes it into a message.
    EXPECT_EQ(run.err.str().find("  "), std::string::npos) << c.name << ": " << run.err.str();
  }
}

TEST(CliRun, TraceFolderThatCannotBeMadeEndsTheRunBeforeAnyDevice) {
  TempDir dir;
  dir.Write("in-the-way", Pattern(1));
  cli::FlashOptions o;
  o.Image = dir.Write("fw.BIN", Pattern(100));
  o.All = true;
  o.Trace = (dir.path / "in-the-way" / "traces").string();
  bool asked = false;
  InProcess run;
  EXPECT_EQ(run.Go(o,
                   [&](MainThreadQueue& q) {
                     asked = true;
                     return std::make_unique<SimController>(q);
                   }),
            74);
  EXPECT_FALSE(asked);
  EXPECT_NE(run.err.str().find("cannot make the trace folder"), std::string::npos) << run.err.str();
}

// Simulated devices shown at the path their serial number names, so a device can leave a path
// and another come back to it, as a USB port does.
class PortController final : public HidController {
 public:
  explicit PortController(MainThreadQueue& queue) : sim(queue) { sim.SetRecording(true); }

  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override {
    sim.Enumerate([&](HidDevice& device, int index) { return fn(Wrap(device), index); });
  }
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t v, std::uint16_t p) override {
    auto device = sim.CheckOutByID(v, p);
    return device ? Wrapper(*device) : nullptr;
  }
  std::string CheckOutError() const override { return {}; }
  void CheckIn(const std::shared_ptr<HidDevice>& device) override {
    sim.CheckIn(static_cast<PortDevice&>(*device).inner);
  }
  void SetDeviceChangeHandler(std::function<void()> handler) override {
    sim.SetDeviceChangeHandler(std::move(handler));
  }
  void Start() override { sim.Start(); }

  SimController sim;

 private:
  struct PortDevice final : HidDevice {
    explicit PortDevice(std::shared_ptr<HidDevice> d) : inner(std::move(d)) {}
    HidAttributes Attributes() const override { return inner->Attributes(); }
    HidCaps Caps() const override { return inner->Caps(); }
    std::string Path() const override { return inner->SerialNumber(); }
    std::size_t Write(const std::uint8_t* r, std::size_t n) override { return inner->Write(r, n); }
    bool StartRead(std::uint8_t* b, std::size_t n) override { return inner->StartRead(b, n); }
    ReadWait WaitRead(std::chrono::milliseconds t) override { return inner->WaitRead(t); }
    void CancelRead() override { inner->CancelRead(); }
    void InterruptWait() override { inner->InterruptWait(); }
    std::shared_ptr<HidDevice> inner;
  };
  HidDevice& Wrap(HidDevice& device) { return *Wrapper(device); }
  std::shared_ptr<HidDevice> Wrapper(HidDevice& device) {
    for (const auto& d : sim.Devices()) {
      if (d.get() != &device) continue;
      auto& w = wrappers_[d.get()];
      if (!w) w = std::make_shared<PortDevice>(d);
      return w;
    }
    return nullptr;
  }
  // Main thread only; kept for the whole run, so no address is used twice.
  std::map<const HidDevice*, std::shared_ptr<PortDevice>> wrappers_;
};

TEST(CliRun, WatchUpdatesEachArrivalAndADeviceThatCameBack) {
  TempDir dir;
  cli::FlashOptions o;
  o.Image = dir.Write("fw.BIN", Pattern(100));
  o.Watch = true;
  o.Json = true;
  o.VersionWaitSeconds = 5;
  SharedText text;
  std::ostream out(&text);
  std::ostringstream err;
  std::atomic<int> stop{0};
  PortController* hid = nullptr;
  std::atomic<bool> made{false};
  // With --json standard output holds each update's record as it ends, and nothing else.
  auto waitFor = [&](std::size_t records) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.Count("\"result\":\"done\"") < records &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return text.Count("\"result\":\"done\"") >= records;
  };
  std::thread script([&] {
    while (!made) std::this_thread::yield();
    // Attached at start, then updated once however long it stays.
    const auto first = hid->sim.Attach(ParseSimSpec("0,serial=port-1"));
    if (waitFor(1)) {
      hid->sim.Attach(ParseSimSpec("1,serial=port-2,version-every=250"));
      waitFor(2);
      hid->sim.Detach(first);
      hid->sim.Attach(ParseSimSpec("0,serial=port-1"));
      waitFor(3);
    }
    stop = SIGINT;
  });
  SystemClock clock;
  const cli::FlashEnv env{.Out = out,
                          .Err = err,
                          .Time = clock,
                          .SystemController =
                              [&](MainThreadQueue& q) {
                                auto c = std::make_unique<PortController>(q);
                                hid = c.get();
                                made = true;
                                return c;
                              },
                          .Interrupt = &stop};
  const int exit = cli::RunFlash(o, env);
  script.join();

  EXPECT_EQ(exit, 0) << err.str();
  std::vector<std::string> verdicts, devices, updates;
  for (const std::string& line : UpdateLinesOf(SplitLines(text.Text()))) {
    const auto record = ParseJsonObject(line);
    ASSERT_TRUE(record) << line;
    devices.push_back(record->at("device").text);
    updates.push_back(record->at("update").text);
  }
  for (const std::string& line : SplitLines(err.str())) {
    if (line.find(": Process") != std::string::npos) verdicts.push_back(line);
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{"port-1: Process Done!! [ 0s ]",
                                                "port-2: Process Done!! [ 0s ]",
                                                "port-1: Process Done!! [ 0s ]"}))
      << err.str();
  EXPECT_EQ(devices, (std::vector<std::string>{"port-1", "port-2", "port-1"}));
  EXPECT_EQ(updates, (std::vector<std::string>{"0", "1", "2"}));
}

// The stop handlers: a repeat within 2 s of a request is the same request (the link is still
// closed cleanly); a later one ends a hung program at once. Each second signal goes out only
// once the first has been seen.
TEST(CliSignals, ARepeatIsTheSameRequestALaterOneEndsTheProgram) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          const std::atomic<int>* seen = cli::InstallStopHandlers();
          std::raise(signal);
          if (*seen != signal) _exit(1);
          cli::AdvanceStopClockForTest(1900);
          std::raise(signal);
          _exit(*seen == signal ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << signal;
    EXPECT_EXIT(
        {
          const std::atomic<int>* seen = cli::InstallStopHandlers();
          std::raise(signal);
          if (*seen != signal) _exit(1);
          cli::AdvanceStopClockForTest(2100);
          std::raise(signal);
          _exit(3);
        },
        ::testing::KilledBySignal(signal), "")
        << signal;
  }
}

// Program time runs five times as fast as real time: a device that answers after 200 ms takes
// a second per answer as far as the answer time-out can tell.
class FivefoldClock final : public Clock {
 public:
  std::uint32_t TickCount() override {
    const auto real = std::chrono::steady_clock::now() - start_;
    return static_cast<std::uint32_t>(
        5 * std::chrono::duration_cast<std::chrono::milliseconds>(real).count());
  }
  void Sleep(std::uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / 5));
  }
  std::time_t Now() override { return 1700000000; }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// --answer-timeout as written on the command line: a device slower than the default of some
// tools but within the time given ends done; the same device under a shorter time-out is given up.
TEST(CliRun, AnswerTimeoutWaitsAsLongAsItSays) {
  const std::pair<const char*, int> cases[] = {{"5", 0}, {"0.5", 3}};
  for (const auto& [seconds, exit] : cases) {
    TempDir dir;
    const std::string image = dir.Write("fw.BIN", Pattern(100));
    std::ostringstream out, err;
    const char* argv[] = {"lumiset-flash", "--answer-timeout",    seconds,
                          "--simulate",    "0,latency-us=200000", image.c_str()};
    const auto parsed = cli::ParseArgs(6, argv, out, err);
    ASSERT_TRUE(parsed.Options) << err.str();
    FivefoldClock clock;
    InProcess run;
    EXPECT_EQ(run.Go(*parsed.Options, nullptr, &clock), exit) << seconds << ": " << run.err.str();
  }
}

}  // namespace
}  // namespace lumiset::testing
