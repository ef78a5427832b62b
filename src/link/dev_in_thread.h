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
    // Main thread: the reader looked at the device after Probe(probe) was asked and found no
    // report. Every report it had read before then has been handed over first.
    std::function<void(std::uint64_t probe)> OnQuiet;
  };

  // Starts reading at once into buffer (capacity bytes; a longer report is never read).
  TDevInThread(std::shared_ptr<HidDevice> device, std::uint8_t* buffer, std::size_t capacity,
               MainThreadQueue& queue, Handlers handlers);
  // Terminates and joins. Call Stop (or WaitFor) first on the main thread if a hand-over may be
  // posted.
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
  // Main thread, from a loop of its own (not from a handler: any posted routine may run in
  // here). Returns when the thread body has returned, carrying out posted hand-overs meanwhile.
  void WaitFor();
  // Main thread, from anywhere, handlers included. Ends the reader without running anything:
  // a hand-over it has queued is withdrawn unrun, and none is queued afterwards. Returns true
  // once the thread has been joined. From inside this reader's own hand-over the thread cannot
  // end before that hand-over returns: Stop then returns false at once, and a later Stop (or
  // the destructor) joins it, which takes no longer than the rest of the reader's loop.
  bool Stop();
  bool Finished() const { return finished_.load(); }
  // Main thread: true while a hand-over of this reader runs (the thread waits in it).
  bool InHandOver() const { return handingOver_; }

  // Main thread: asks the reader to look at the device once more, at once, and to say so
  // through OnQuiet when nothing is there. Returns the probe's number, which OnQuiet gives
  // back; a later probe overtakes an earlier one that has not been answered yet.
  std::uint64_t Probe() {
    const std::uint64_t probe = probes_.fetch_add(1) + 1;
    device_->InterruptWait();
    return probe;
  }

  // Main thread, just before each output report of this link is written.
  void NoteWrite() { writes_.fetch_add(1); }

  const std::shared_ptr<HidDevice>& Device() const { return device_; }

  static constexpr std::chrono::milliseconds kWaitSlice{100};

 private:
  void Execute();
  // Hands fn to the main thread unless the reader has been stopped; false when it did not run.
  bool HandOver(const std::function<void()>& fn);

  std::shared_ptr<HidDevice> device_;
  std::uint8_t* buffer_;
  std::size_t capacity_;
  MainThreadQueue& queue_;
  Handlers handlers_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> probes_{0};
  bool handingOver_ = false;  // main thread only
  std::thread thread_;
};

}  // namespace lumiset
