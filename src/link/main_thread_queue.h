// The hand-over from the reader thread to the main thread.
//
// The reader calls Synchronize and blocks until the main thread has run the routine; the main
// thread runs posted routines in Drain (the window wakes it from Qt's event loop through the
// wake handler; the command line and the tests call WaitAndDrain in their own loop).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace lumiset {

class MainThreadQueue {
 public:
  // The thread that constructs the queue is the main thread.
  MainThreadQueue();

  // Any thread. Runs fn on the main thread and returns when it has returned; an exception
  // thrown by fn is rethrown here. Called on the main thread, fn runs at once.
  void Synchronize(const std::function<void()>& fn);
  // Any thread but the main one. The same, for a routine that may be withdrawn: it is not
  // queued once *withdrawn is set, and Withdraw(withdrawn) takes it off the queue unrun. Returns
  // whether fn ran.
  bool Synchronize(const std::function<void()>& fn, const std::atomic<bool>* withdrawn);
  // Main thread. Takes every routine queued under this flag off the queue without running it;
  // their callers return. Set the flag first, so that none is queued afterwards.
  void Withdraw(const std::atomic<bool>* withdrawn);
  // Any thread. Queues fn for the main thread and returns at once.
  void Post(std::function<void()> fn);
  // Any thread. Wakes a WaitAndDrain without queueing anything (a thread has ended).
  void Wake();

  // Main thread. Runs every routine queued so far; returns how many ran.
  std::size_t Drain();
  // Main thread. Waits up to timeout for work (or a Wake), then drains.
  std::size_t WaitAndDrain(std::chrono::milliseconds timeout);
  // Main thread. Drains until pred() holds or the timeout passes; returns pred().
  bool DrainUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  // Called from the posting thread whenever work is queued, so an event loop can schedule a
  // Drain. Set it before other threads start posting.
  void SetWakeHandler(std::function<void()> handler);

  bool IsMainThread() const { return std::this_thread::get_id() == main_; }

 private:
  // The thread in Synchronize waits on a mutex and condition variable of its own: with one
  // shared among many reader threads every hand-over would wake them all, and with the queue's
  // mutex the woken reader and the main thread, going back to the queue, would contend for it.
  // The task shares the waiter, so the main thread can notify after unlocking even if the
  // waiter has already returned.
  struct Waiter {
    std::mutex Mutex;
    std::condition_variable Cv;
    bool Done = false;
    std::exception_ptr Error;
  };
  struct Task {
    std::function<void()> Fn;
    std::shared_ptr<Waiter> Caller;  // set for Synchronize
    const std::atomic<bool>* Withdrawn = nullptr;
  };
  // False when the task was withdrawn before it could be queued.
  bool Queue(Task task);
  static void Complete(Waiter& waiter, std::exception_ptr error);

  const std::thread::id main_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Task> tasks_;
  bool woken_ = false;
  std::function<void()> wake_;
};

}  // namespace lumiset
