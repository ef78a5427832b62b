// Simulated devices behind the link interfaces: the same HidDevice and HidController the
// hidapi backend implements, so the reader thread, the window, the command line and the tests
// drive them unchanged. A device answers each output report through its SimModel, or from a
// recorded trace (replay=FILE), after the configured latency; variants 1 and 2 also send
// version reports while idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/hid.h"
#include "link/main_thread_queue.h"
#include "sim/sim_model.h"
#include "sim/sim_replay.h"

namespace lumiset {

class SimDevice final : public HidDevice {
 public:
  // path "sim:N" also gives the default serial number ("SIM" and N in four digits) and the
  // port path ("sim-N"). With options.ReplayFile set and no options.Replay, the trace is read
  // here (std::invalid_argument when it is malformed).
  SimDevice(SimOptions options, std::string path);

  HidAttributes Attributes() const override;
  HidCaps Caps() const override;
  std::string Path() const override { return path_; }
  std::string SerialNumber() const override { return serial_; }
  std::string ProductString() const override;
  std::string PortPath() const override { return port_; }
  std::size_t Write(const std::uint8_t* report, std::size_t length) override;
  bool StartRead(std::uint8_t* buffer, std::size_t length) override;
  ReadWait WaitRead(std::chrono::milliseconds timeout) override;
  void CancelRead() override;
  void InterruptWait() override;

  // Departure: a pending read fails, no read can start, writes fail.
  void Unplug();
  bool Gone() const;
  // Called (on the reader thread) when drop-after is reached; the controller detaches it.
  void SetOnDrop(std::function<void()> onDrop);

  // The next idle report comes a whole period from now: for a device whose reports wait until
  // a host takes them (a USB gadget's endpoint), so the period counts from the one taken last.
  void RestartIdlePeriod();

  // Queues an input report as if the device had sent it unasked.
  void Inject(std::vector<std::uint8_t> report);

  // Replay only: called once, on the thread whose write differed from the recording (the main
  // thread in the window and the command line), with a sentence naming the trace line, the
  // first differing byte offset and both values; the device then detaches as on drop-after
  // (the write returns 0, the pending read fails).
  void SetOnMismatch(std::function<void(const std::string&)> onMismatch);

  // Every output report received, in order, while recording. Recording is off unless asked
  // for (a flow D run would keep six times the image); Received() throws std::logic_error
  // when it was never turned on, so a test cannot read an empty list by mistake.
  std::vector<std::vector<std::uint8_t>> Received() const;
  void SetRecording(bool on);
  // The model, for inspecting what the device stored. Lock-free: read it only while no
  // exchange is under way.
  const SimModel& Model() const { return model_; }
  const SimOptions& Options() const { return model_.Options(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point ReadyAt;
    std::vector<std::uint8_t> Bytes;
  };

  bool VersionsWhileIdle() const;
  bool IdleNow() const;
  std::vector<std::uint8_t> IdleReport();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  SimModel model_;
  std::optional<SimReplay> replay_;
  const std::string path_;
  std::string serial_;
  std::string port_;
  std::size_t idleSent_ = 0;
  std::function<void(const std::string&)> onMismatch_;
  std::deque<Pending> queue_;
  std::uint8_t* readBuffer_ = nullptr;
  std::size_t readLength_ = 0;
  bool gone_ = false;
  bool interrupted_ = false;
  bool recording_ = false;
  bool everRecorded_ = false;
  std::vector<std::vector<std::uint8_t>> received_;
  std::uint32_t delivered_ = 0;
  Clock::time_point nextVersion_;
  std::function<void()> onDrop_;
};

class SimController final : public HidController {
 public:
  explicit SimController(MainThreadQueue& queue);
  ~SimController() override;

  // Main thread or any other: attaches a device at the end of the list and raises a device
  // change on the main thread. With options.ArriveAfterMs the device is made now (its path
  // sim:N keeps the order of the Attach calls) but attaches that long after Start(), or at
  // once when that time has passed. Throws std::invalid_argument for a malformed replay trace.
  std::shared_ptr<SimDevice> Attach(const SimOptions& options);
  // Detaches a device (it departs: its reads fail) and raises a device change; a device that
  // has not arrived yet never will.
  void Detach(const std::shared_ptr<SimDevice>& device);
  std::vector<std::shared_ptr<SimDevice>> Devices() const;
  // Devices attached with arrive-after that have not arrived yet.
  std::size_t PendingArrivals() const;

  // The time arrive-after counts in. By default real time, and a thread of the controller
  // attaches each device when it is due. UseTime(nowMs) takes a millisecond count instead (a
  // fake clock): arrivals then happen only in Poll(), on the calling thread. Call it before
  // Start(); called later, arrivals count from this call.
  void UseTime(std::function<std::uint64_t()> nowMs);
  void Poll();

  // Devices attached from now on record what they receive (SimDevice::Received); tests only.
  void SetRecording(bool on);

  // Replay devices: called once for each device whose host wrote an output report that differs
  // from its trace, on the writing thread (the main thread), before the device detaches, with
  // the device's path and the sentence from SimDevice::SetOnMismatch. Set it before Start().
  void SetReplayMismatchHandler(
      std::function<void(const std::string& path, const std::string& message)> handler);

  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override;
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t vendorId, std::uint16_t productId) override;
  std::string CheckOutError() const override { return {}; }
  void CheckIn(const std::shared_ptr<HidDevice>& device) override;
  void SetDeviceChangeHandler(std::function<void()> handler) override;
  void Start() override;

 private:
  struct Entry {
    std::shared_ptr<SimDevice> Device;
    bool CheckedOut = false;
  };
  struct Arrival {
    std::shared_ptr<SimDevice> Device;
    std::uint64_t AfterMs = 0;
  };
  void AttachNow(const std::shared_ptr<SimDevice>& device);
  // Takes the arrivals that are due at nowMs off the list; mutex_ held.
  std::vector<std::shared_ptr<SimDevice>> TakeDue(std::uint64_t nowMs);
  void StartTimer();  // mutex_ held
  void TimerLoop();
  void RaiseDeviceChange();

  MainThreadQueue& queue_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  int nextSlot_ = 0;
  bool recording_ = false;
  std::function<void()> handler_;
  std::function<void(const std::string&, const std::string&)> mismatchHandler_;
  // arrive-after
  std::vector<Arrival> arrivals_;
  std::function<std::uint64_t()> nowMs_;  // empty: real time, on timer_
  bool started_ = false;
  std::uint64_t startMs_ = 0;
  std::condition_variable timerCv_;
  bool stopping_ = false;
  std::thread timer_;
  // Lets a posted device change notice that the controller is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumiset
