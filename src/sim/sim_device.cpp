/*
 * Simulates HID devices for the link layer. Each SimDevice answers writes either from a loaded
 * replay trace or from its model, queueing the answers with a ready time (write time plus
 * latency). WaitRead hands out the queued answers into the buffer that StartRead named, and on
 * idle devices it also makes periodic version reports. Drop-after, replay mismatch and Unplug mark
 * the device gone; callbacks always run outside mutex_. SimController lists the attached devices,
 * holds delayed arrivals until they are due (on a timer thread over the steady clock, or through
 * Poll when UseTime supplies a clock), and posts change notifications through the MainThreadQueue.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace lumiset {

// ---------------------------------------------------------------- SimDevice

namespace {

// Runs inside the member initializer, so the trace is loaded before model_ is built; options that
// already carry a replay pass through unchanged.
SimOptions WithTrace(SimOptions options) {
  if (!options.ReplayFile.empty() && !options.Replay) LoadSimReplay(options);
  return options;
}

// "N" of a "sim:N" path, empty for any other path.
std::string SlotOf(const std::string& path) {
  constexpr std::string_view kPrefix = "sim:";
  // rfind at 0 is a starts-with test: "sim:7" gives "7", while "sim:", "sim:x1" and "hid:3" give
  // empty.
  if (path.rfind(kPrefix, 0) != 0 || path.size() == kPrefix.size()) return {};
  const std::string slot = path.substr(kPrefix.size());
  if (slot.find_first_not_of("0123456789") != std::string::npos) return {};
  return slot;
}

}  // namespace

SimDevice::SimDevice(SimOptions options, std::string path)
    : model_(WithTrace(std::move(options))), path_(std::move(path)) {
  const SimOptions& o = model_.Options();
  if (o.Replay) replay_.emplace(o.Replay);
  const std::string slot = SlotOf(path_);
  serial_ = o.Serial;
  // An explicit serial wins; otherwise slot "7" becomes "SIM0007", "12345" stays unpadded as
  // "SIM12345", and a non-slot path is its own serial.
  if (serial_.empty()) {
    serial_ = slot.empty() ? path_
                           : "SIM" + std::string(slot.size() < 4 ? 4 - slot.size() : 0, '0') + slot;
  }
  if (!slot.empty()) port_ = "sim-" + slot;
  // The first idle version report is due VersionEveryMs after construction.
  nextVersion_ = Clock::now() + std::chrono::milliseconds(o.VersionEveryMs);
}

HidAttributes SimDevice::Attributes() const {
  const SimOptions& o = model_.Options();
  return {o.VendorId.value_or(kVendorId), o.ProductId.value_or(ProductIdOfVariant(o.Variant))};
}

HidCaps SimDevice::Caps() const {
  return {model_.Options().InputLength(), model_.Options().OutputLength()};
}

std::string SimDevice::ProductString() const {
  return "Lumiset device, variant " + std::to_string(model_.Options().Variant) + " (simulated)";
}

std::size_t SimDevice::Write(const std::uint8_t* report, std::size_t length) {
  std::unique_lock lock(mutex_);
  // Returns 0 once gone. While recording, every written report is kept, including one the replay
  // then rejects.
  if (gone_) return 0;
  if (recording_) received_.emplace_back(report, report + length);
  const auto readyAt = Clock::now() + std::chrono::microseconds(model_.Options().LatencyUs);
  if (replay_) {
    SimReplay::Step step = replay_->OnOutput(report, length);
    if (!step.Matched) {
      // The host went where the recording did not: the device leaves, as on drop-after.
      gone_ = true;
      std::function<void(const std::string&)> onMismatch = std::move(onMismatch_);
      onMismatch_ = nullptr;
      std::function<void()> onDrop = onDrop_;
      lock.unlock();
      if (onMismatch) onMismatch(step.Mismatch);
      cv_.notify_all();
      if (onDrop) onDrop();
      return 0;
    }
    // The step matched but sends nothing, so no reader needs waking.
    if (step.Answers.empty()) return length;
    for (auto& answer : step.Answers) queue_.push_back({readyAt, std::move(answer)});
  } else {
    auto answer = model_.OnOutput(report, length);
    if (!answer) return length;
    queue_.push_back({readyAt, std::move(*answer)});
  }
  lock.unlock();
  cv_.notify_all();
  return length;
}

bool SimDevice::VersionsWhileIdle() const {
  const SimOptions& o = model_.Options();
  if (o.VersionEveryMs == 0) return false;
  // Idle versions need a nonzero period, plus either a nonzero variant or a replay holding at
  // least one recorded idle report.
  return o.Variant != 0 || (replay_ && replay_->IdleReport(0) != nullptr);
}

bool SimDevice::IdleNow() const {
  return replay_ ? replay_->Idle() : model_.Idle();
}

std::vector<std::uint8_t> SimDevice::IdleReport() {
  // A replayed device sends what the recorded one sent while idle, else the model's version.
  if (replay_) {
    // idleSent_ counts up on every call; once the replay has no report at that index, the model's
    // version report is used.
    if (const auto* recorded = replay_->IdleReport(idleSent_++)) return *recorded;
  }
  return model_.VersionReport();
}

// Only remembers the buffer; the bytes are copied in WaitRead.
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
  const bool versions = VersionsWhileIdle();
  // DropAfter is optional: an empty one compares unequal to 0, so only an explicit 0 drops on the
  // first wait.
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
    // Only the front is checked, so reports leave in queue order even when a later one is ready
    // sooner.
    if (!queue_.empty() && queue_.front().ReadyAt <= now) break;
    if (versions && IdleNow() && queue_.empty() && nextVersion_ <= now) {
      queue_.push_back({now, IdleReport()});
      nextVersion_ = now + std::chrono::milliseconds(model_.Options().VersionEveryMs);
      break;
    }
    // Each InterruptWait ends exactly one wait. A ready report is checked first, so it still wins
    // over a pending interrupt.
    if (interrupted_) {
      interrupted_ = false;
      return ReadWait::Pending;
    }
    if (now >= deadline) return ReadWait::Pending;
    // Sleeps until whichever comes first: the deadline, the front report's ready time, or the next
    // version. notify_all wakes it early for new reports, unplug or interrupt.
    auto until = deadline;
    if (!queue_.empty()) until = std::min(until, queue_.front().ReadyAt);
    if (versions && IdleNow()) until = std::min(until, nextVersion_);
    cv_.wait_until(lock, until);
  }
  Pending report = std::move(queue_.front());
  queue_.pop_front();
  // Copies at most readLength_ bytes; a shorter report leaves the rest of the buffer as it was.
  // With no buffer, the report is consumed and lost.
  if (readBuffer_ != nullptr) {
    std::copy_n(report.Bytes.begin(), std::min(readLength_, report.Bytes.size()), readBuffer_);
  }
  readBuffer_ = nullptr;
  ++delivered_;
  const auto dropAfter = model_.Options().DropAfter;
  std::function<void()> onDrop;
  // With DropAfter N, the Nth report still completes; the wait after it fails.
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
  // A queued report stays queued for the next WaitRead.
  readBuffer_ = nullptr;
}

void SimDevice::InterruptWait() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

// Unlike the drop paths, this calls no onDrop; waiters wake and then fail.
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

void SimDevice::SetOnMismatch(std::function<void(const std::string&)> onMismatch) {
  std::lock_guard lock(mutex_);
  onMismatch_ = std::move(onMismatch);
}

std::vector<std::vector<std::uint8_t>> SimDevice::Received() const {
  std::lock_guard lock(mutex_);
  // So an empty result always means recording was on at some point and nothing was written
  // meanwhile.
  if (!everRecorded_) {
    throw std::logic_error("SimDevice::Received: recording was never turned on for " + path_);
  }
  return received_;
}

void SimDevice::SetRecording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
  everRecorded_ = everRecorded_ || on;
}

// ---------------------------------------------------------------- SimController

namespace {

// Whole milliseconds since the steady clock's epoch, the same scale TimerLoop turns back into a
// time point.
std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

SimController::SimController(MainThreadQueue& queue) : queue_(queue) {}

// The timer thread is stopped before alive_ is cleared. alive_ is shared with every posted lambda
// and callback, so any that run later do nothing.
SimController::~SimController() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  *alive_ = false;
}

std::shared_ptr<SimDevice> SimController::Attach(const SimOptions& options) {
  std::shared_ptr<SimDevice> device;
  {
    std::lock_guard lock(mutex_);
    device = std::make_shared<SimDevice>(options, "sim:" + std::to_string(nextSlot_));
    // Slots only grow, so a path is never reused by a new attach.
    ++nextSlot_;  // only once the device exists: a bad trace takes no slot
    if (recording_) device->SetRecording(true);
  }
  std::weak_ptr<SimDevice> weak = device;
  // The device is captured weakly, because a shared_ptr stored in its own onDrop_ would keep it
  // alive forever.
  device->SetOnDrop([this, &queue = queue_, weak, alive = alive_, options] {
    // On the reader thread: detach on the main thread, where the list is read.
    queue.Post([this, weak, alive, options] {
      if (!*alive) return;
      auto d = weak.lock();
      if (!d) return;
      Detach(d);
      if (!options.BackAfterMs) return;
      // The same device plugged in again: its path, serial number and port, and no more drops.
      SimOptions again = options;
      again.DropAfter.reset();
      again.BackAfterMs.reset();
      again.ArriveAfterMs = 0;
      auto back = std::make_shared<SimDevice>(again, d->Path());
      {
        std::lock_guard lock(mutex_);
        const std::uint64_t now = nowMs_ ? nowMs_() : SteadyMs();
        // The arrival is measured from startMs_: started at 1000, dropped at 1500 with BackAfterMs
        // 200 gives AfterMs 700, due at 1700.
        arrivals_.push_back({back, now - startMs_ + *options.BackAfterMs});
        // With an injected clock there is no thread; Poll delivers instead.
        if (started_ && !nowMs_) StartTimer();
      }
      timerCv_.notify_all();
    });
  });
  device->SetOnMismatch([this, path = device->Path(), alive = alive_](const std::string& text) {
    if (!*alive) return;
    std::function<void(const std::string&, const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called outside it.
      handler = mismatchHandler_;
    }
    if (handler) handler(path, text);
  });
  // A delayed device stays out of the list until due. Before Start it only waits, and Start
  // launches the timer.
  if (options.ArriveAfterMs > 0) {
    {
      std::lock_guard lock(mutex_);
      arrivals_.push_back({device, options.ArriveAfterMs});
      if (started_ && !nowMs_) StartTimer();
    }
    timerCv_.notify_all();
    return device;
  }
  AttachNow(device);
  return device;
}

void SimController::AttachNow(const std::shared_ptr<SimDevice>& device) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back({device, false});
  }
  RaiseDeviceChange();
}

void SimController::Detach(const std::shared_ptr<SimDevice>& device) {
  // Unplug comes first so the reader's wait fails; the caller may still hold the device it checked
  // out.
  device->Unplug();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.Device == device; });
    std::erase_if(arrivals_, [&](const Arrival& a) { return a.Device == device; });
  }
  RaiseDeviceChange();
}

std::vector<std::shared_ptr<SimDevice>> SimController::Devices() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<SimDevice>> devices;
  for (const Entry& e : entries_) devices.push_back(e.Device);
  return devices;
}

std::size_t SimController::PendingArrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_.size();
}

void SimController::UseTime(std::function<std::uint64_t()> nowMs) {
  {
    std::lock_guard lock(mutex_);
    nowMs_ = std::move(nowMs);
    // Rebases an already started controller on the new clock; the notify lets TimerLoop see nowMs_
    // and return.
    if (started_) startMs_ = nowMs_();
  }
  timerCv_.notify_all();  // a running timer ends: Poll() takes over
}

void SimController::Poll() {
  std::vector<std::shared_ptr<SimDevice>> due;
  {
    std::lock_guard lock(mutex_);
    // Nothing happens before Start or without an injected clock.
    if (!started_ || !nowMs_) return;
    due = TakeDue(nowMs_());
  }
  for (const auto& device : due) AttachNow(device);
}

std::vector<std::shared_ptr<SimDevice>> SimController::TakeDue(std::uint64_t nowMs) {
  std::vector<std::shared_ptr<SimDevice>> due;
  std::erase_if(arrivals_, [&](const Arrival& a) {
    // Due when startMs_ + AfterMs <= now: with start 1000 and AfterMs 250, due from 1250 on.
    if (startMs_ + a.AfterMs > nowMs) return false;
    due.push_back(a.Device);
    return true;
  });
  return due;
}

void SimController::StartTimer() {
  // A thread that has returned stays joinable until the destructor joins it, so it is never
  // started twice.
  if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
}

void SimController::TimerLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_ && !nowMs_) {
    auto due = TakeDue(SteadyMs());
    if (!due.empty()) {
      // Unlocked because AttachNow takes mutex_ itself.
      lock.unlock();
      for (const auto& device : due) AttachNow(device);
      lock.lock();
      continue;
    }
    if (arrivals_.empty()) {
      timerCv_.wait(lock);
      continue;
    }
    std::uint64_t next = UINT64_MAX;
    // Waits for the earliest arrival; the time point uses the steady clock's epoch, matching
    // SteadyMs and startMs_.
    for (const Arrival& a : arrivals_) next = std::min(next, startMs_ + a.AfterMs);
    timerCv_.wait_until(lock,
                        std::chrono::steady_clock::time_point(std::chrono::milliseconds(next)));
  }
}

void SimController::SetRecording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
  // Devices waiting to arrive get the setting too.
  for (const Entry& e : entries_) e.Device->SetRecording(on);
  for (const Arrival& a : arrivals_) a.Device->SetRecording(on);
}

void SimController::SetReplayMismatchHandler(
    std::function<void(const std::string&, const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  mismatchHandler_ = std::move(handler);
}

void SimController::Enumerate(const std::function<bool(HidDevice&, int)>& fn) {
  // Works on a copy, so fn runs without the lock. The index is the position in that copy, and a
  // false from fn stops the walk.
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
    // Takes the first free match in attach order; a second checkout of the same IDs gets the next
    // match, or null.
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
  // Unlocked; it is read only by lambdas posted to queue_.
  handler_ = std::move(handler);
}

void SimController::Start() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    // Rounded up, so that no device arrives a fraction of a millisecond early.
    startMs_ =
        nowMs_ ? nowMs_()
               : static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
    if (!nowMs_ && !arrivals_.empty()) StartTimer();
  }
  // Raised even with no devices, so the handler runs once after Start.
  RaiseDeviceChange();
}

void SimController::RaiseDeviceChange() {
  // Posted, so the handler runs from queue_ and is skipped once the controller is destroyed.
  queue_.Post([this, alive = alive_] {
    if (*alive && handler_) handler_();
  });
}

}  // namespace lumiset
