#include "sim/sim_device.h"

#include <algorithm>
#include <utility>

namespace lumiset {

// ---------------------------------------------------------------- SimDevice

SimDevice::SimDevice(SimOptions options, std::string path)
    : model_(options), path_(std::move(path)) {
  nextVersion_ = Clock::now() + std::chrono::milliseconds(options.VersionEveryMs);
}

HidAttributes SimDevice::Attributes() const {
  const SimOptions& o = model_.Options();
  return {o.VendorId.value_or(kVendorId), o.ProductId.value_or(ProductIdOfVariant(o.Variant))};
}

HidCaps SimDevice::Caps() const {
  return {model_.Options().InputLength(), model_.Options().OutputLength()};
}

std::size_t SimDevice::Write(const std::uint8_t* report, std::size_t length) {
  std::unique_lock lock(mutex_);
  if (gone_) return 0;
  if (recording_) received_.emplace_back(report, report + length);
  auto answer = model_.OnOutput(report, length);
  if (!answer) return length;
  queue_.push_back(
      {Clock::now() + std::chrono::microseconds(model_.Options().LatencyUs), std::move(*answer)});
  lock.unlock();
  cv_.notify_all();
  return length;
}

bool SimDevice::StartRead(std::uint8_t* buffer, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (gone_) return false;
  readBuffer_ = buffer;
  readLength_ = length;
  return true;
}

ReadWait SimDevice::WaitRead(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + timeout;
  const bool versions = model_.Options().Variant != 0 && model_.Options().VersionEveryMs != 0;
  if (!gone_ && model_.Options().DropAfter == 0u) {
    // drop-after=0: the device leaves before it answers anything.
    gone_ = true;
    std::function<void()> onDrop = onDrop_;
    lock.unlock();
    if (onDrop) onDrop();
    return ReadWait::Failed;
  }
  for (;;) {
    if (gone_) return ReadWait::Failed;
    const auto now = Clock::now();
    if (!queue_.empty() && queue_.front().ReadyAt <= now) break;
    if (versions && model_.Idle() && queue_.empty() && nextVersion_ <= now) {
      queue_.push_back({now, model_.VersionReport()});
      nextVersion_ = now + std::chrono::milliseconds(model_.Options().VersionEveryMs);
      break;
    }
    if (interrupted_) {
      interrupted_ = false;
      return ReadWait::Pending;
    }
    if (now >= deadline) return ReadWait::Pending;
    auto until = deadline;
    if (!queue_.empty()) until = std::min(until, queue_.front().ReadyAt);
    if (versions && model_.Idle()) until = std::min(until, nextVersion_);
    cv_.wait_until(lock, until);
  }
  Pending report = std::move(queue_.front());
  queue_.pop_front();
  if (readBuffer_ != nullptr) {
    std::copy_n(report.Bytes.begin(), std::min(readLength_, report.Bytes.size()), readBuffer_);
  }
  readBuffer_ = nullptr;
  ++delivered_;
  const auto dropAfter = model_.Options().DropAfter;
  std::function<void()> onDrop;
  if (dropAfter && delivered_ >= *dropAfter) {
    gone_ = true;
    onDrop = onDrop_;
  }
  lock.unlock();
  if (onDrop) onDrop();
  return ReadWait::Completed;
}

void SimDevice::CancelRead() {
  std::lock_guard lock(mutex_);
  readBuffer_ = nullptr;
}

void SimDevice::InterruptWait() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

void SimDevice::Unplug() {
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  cv_.notify_all();
}

bool SimDevice::Gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

void SimDevice::SetOnDrop(std::function<void()> onDrop) {
  std::lock_guard lock(mutex_);
  onDrop_ = std::move(onDrop);
}

void SimDevice::Inject(std::vector<std::uint8_t> report) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({Clock::now(), std::move(report)});
  }
  cv_.notify_all();
}

std::vector<std::vector<std::uint8_t>> SimDevice::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void SimDevice::SetRecording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
}

// ---------------------------------------------------------------- SimController

SimController::SimController(MainThreadQueue& queue) : queue_(queue) {}

SimController::~SimController() {
  *alive_ = false;
}

std::shared_ptr<SimDevice> SimController::Attach(const SimOptions& options) {
  std::shared_ptr<SimDevice> device;
  {
    std::lock_guard lock(mutex_);
    device = std::make_shared<SimDevice>(options, "sim:" + std::to_string(nextSlot_++));
    entries_.push_back({device, false});
  }
  std::weak_ptr<SimDevice> weak = device;
  device->SetOnDrop([this, &queue = queue_, weak, alive = alive_] {
    // On the reader thread: detach on the main thread, where the list is read.
    queue.Post([this, weak, alive] {
      if (!*alive) return;
      if (auto d = weak.lock()) Detach(d);
    });
  });
  RaiseDeviceChange();
  return device;
}

void SimController::Detach(const std::shared_ptr<SimDevice>& device) {
  device->Unplug();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.Device == device; });
  }
  RaiseDeviceChange();
}

std::vector<std::shared_ptr<SimDevice>> SimController::Devices() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<SimDevice>> devices;
  for (const Entry& e : entries_) devices.push_back(e.Device);
  return devices;
}

void SimController::Enumerate(const std::function<bool(HidDevice&, int)>& fn) {
  std::vector<std::shared_ptr<SimDevice>> devices = Devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (!fn(*devices[i], static_cast<int>(i))) break;
  }
}

std::shared_ptr<HidDevice> SimController::CheckOutByID(std::uint16_t vendorId,
                                                       std::uint16_t productId) {
  std::lock_guard lock(mutex_);
  for (Entry& e : entries_) {
    const HidAttributes a = e.Device->Attributes();
    if (!e.CheckedOut && a.VendorID == vendorId && a.ProductID == productId) {
      e.CheckedOut = true;
      return e.Device;
    }
  }
  return nullptr;
}

void SimController::CheckIn(const std::shared_ptr<HidDevice>& device) {
  std::lock_guard lock(mutex_);
  for (Entry& e : entries_) {
    if (e.Device == device) e.CheckedOut = false;
  }
}

void SimController::SetDeviceChangeHandler(std::function<void()> handler) {
  handler_ = std::move(handler);
}

void SimController::Start() {
  RaiseDeviceChange();
}

void SimController::RaiseDeviceChange() {
  queue_.Post([this, alive = alive_] {
    if (*alive && handler_) handler_();
  });
}

}  // namespace lumiset
