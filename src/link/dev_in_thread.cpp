#include "link/dev_in_thread.h"

#include <algorithm>
#include <utility>

namespace lumiset {

TDevInThread::TDevInThread(std::shared_ptr<HidDevice> device, std::uint8_t* buffer,
                           std::size_t capacity, MainThreadQueue& queue, Handlers handlers)
    : device_(std::move(device)),
      buffer_(buffer),
      capacity_(capacity),
      queue_(queue),
      handlers_(std::move(handlers)) {
  thread_ = std::thread([this] { Execute(); });
}

TDevInThread::~TDevInThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TDevInThread::Execute() {
  // Whether a read is still pending when the loop ends, so it must be cancelled.
  bool pending = false;
  std::uint64_t probesAnswered = 0;
  try {
    while (!terminated_.load()) {
      const std::size_t length =
          std::min<std::size_t>(device_->Caps().InputReportByteLength, capacity_);
      if (!device_->StartRead(buffer_, length)) {
        // The device is gone: as good as a failed read, which a running flow must hear of.
        if (handlers_.OnReadFailed) HandOver(handlers_.OnReadFailed);
        break;
      }
      pending = true;
      ReadWait result = ReadWait::Pending;
      while (!terminated_.load()) {
        // A probe asked for is answered after one look that ends at once.
        const std::uint64_t asked = probes_.load();
        const bool probing = asked != probesAnswered;
        result = device_->WaitRead(probing ? std::chrono::milliseconds(0) : kWaitSlice);
        if (result != ReadWait::Pending) {
          pending = false;
          break;
        }
        if (probing && !terminated_.load()) {
          probesAnswered = asked;
          if (handlers_.OnQuiet) HandOver([&] { handlers_.OnQuiet(asked); });
        }
      }
      // The flag goes first: a report that ended in the same wait is not handed over.
      if (terminated_.load()) break;
      if (result == ReadWait::Failed) {
        if (handlers_.OnReadFailed) HandOver(handlers_.OnReadFailed);
        break;
      }
      // Noted as the read completed; compared on the main thread, which alone writes.
      const std::uint64_t writesAtRead = writes_.load();
      if (handlers_.OnReport) {
        HandOver([&] { handlers_.OnReport(writesAtRead != writes_.load()); });
      }
    }
  } catch (...) {
    // An error from the step ends this reader; no further report is handed over.
  }
  if (pending) device_->CancelRead();
  finished_.store(true);
  queue_.Wake();
}

bool TDevInThread::HandOver(const std::function<void()>& fn) {
  return queue_.Synchronize(
      [&] {
        handingOver_ = true;
        struct Reset {
          bool& flag;
          ~Reset() { flag = false; }
        } reset{handingOver_};
        fn();
      },
      &terminated_);
}

bool TDevInThread::Stop() {
  terminated_.store(true);
  if (!finished_.load()) device_->InterruptWait();
  queue_.Withdraw(&terminated_);
  if (handingOver_) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

void TDevInThread::WaitFor() {
  while (!finished_.load()) queue_.WaitAndDrain(kWaitSlice);
  if (thread_.joinable()) thread_.join();
  // A hand-over posted just before the end has run inside the wait above.
}

}  // namespace lumiset
