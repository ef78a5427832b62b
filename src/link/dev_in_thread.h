// The input report reader of one link. It keeps one read pending on the device; each report
// that arrives is handed to the main thread (OnReport runs there while the reader waits), and
// only then does the next read start. A read that fails, or cannot start because the device
// is gone, is not taken as a report: OnReadFailed runs on the main thread instead and the
// reader ends.
//
// Writes are counted (NoteWrite, before each write starts) and each read notes the count when
// it completes. A report read before the latest write began cannot be that write's answer:
// OnReport is told it is stale. Taking the count before the write means a fast answer never
// looks older than its command.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "link/hid.h"
#include "link/main_thread_queue.h"

namespace lumiset {

class TDevInThread {
 public:
  struct Handlers {
    // Main thread; the report is in the buffer. stale: it was read before the latest write.
    std::function<void(bool stale)> OnReport;
    std::function<void()> OnReadFailed;  // main thread; the reader ends after it
  };

  // Starts reading at once into buffer (capacity bytes; a longer report is never read).
  TDevInThread(std::shared_ptr<HidDevice> device, std::uint8_t* buffer, std::size_t capacity,
               MainThreadQueue& queue, Handlers handlers);
  // Terminates and joins. Call WaitFor first on the main thread if a hand-over may be posted.
  ~TDevInThread();

  TDevInThread(const TDevInThread&) = delete;
  TDevInThread& operator=(const TDevInThread&) = delete;

  // Sets the terminate flag; the reader notices it within one 100 ms wait, at once where the
  // device can interrupt its wait.
  void Terminate() {
    terminated_.store(true);
    device_->InterruptWait();
  }
  bool Terminated() const { return terminated_.load(); }
  // Main thread. Returns when the thread body has returned, carrying out posted hand-overs
  // meanwhile.
  void WaitFor();
  bool Finished() const { return finished_.load(); }

  // Main thread, just before each output report of this link is written.
  void NoteWrite() { writes_.fetch_add(1); }

  const std::shared_ptr<HidDevice>& Device() const { return device_; }

  static constexpr std::chrono::milliseconds kWaitSlice{100};

 private:
  void Execute();

  std::shared_ptr<HidDevice> device_;
  std::uint8_t* buffer_;
  std::size_t capacity_;
  MainThreadQueue& queue_;
  Handlers handlers_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> writes_{0};
  std::thread thread_;
};

}  // namespace lumiset
