// Simulated devices behind the link interfaces: the same HidDevice and HidController the
// hidapi backend implements, so the reader thread, the window, the command line and the tests
// drive them unchanged. A device answers each output report through its SimModel, after the
// configured latency; variants 1 and 2 also send version reports while idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/hid.h"
#include "link/main_thread_queue.h"
#include "sim/sim_model.h"

namespace lumiset {

class SimDevice final : public HidDevice {
 public:
  SimDevice(SimOptions options, std::string path);

  HidAttributes Attributes() const override;
  HidCaps Caps() const override;
  std::string Path() const override { return path_; }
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

  // Queues an input report as if the device had sent it unasked.
  void Inject(std::vector<std::uint8_t> report);

  // Every output report received, in order, when recording (on by default).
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

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  SimModel model_;
  const std::string path_;
  std::deque<Pending> queue_;
  std::uint8_t* readBuffer_ = nullptr;
  std::size_t readLength_ = 0;
  bool gone_ = false;
  bool interrupted_ = false;
  bool recording_ = true;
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
  // change on the main thread.
  std::shared_ptr<SimDevice> Attach(const SimOptions& options);
  // Detaches a device (it departs: its reads fail) and raises a device change.
  void Detach(const std::shared_ptr<SimDevice>& device);
  std::vector<std::shared_ptr<SimDevice>> Devices() const;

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
  void RaiseDeviceChange();

  MainThreadQueue& queue_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  int nextSlot_ = 0;
  std::function<void()> handler_;
  // Lets a posted device change notice that the controller is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumiset
