/*
 * Passes routines from other threads to the main thread through one deque guarded by a mutex.
 * Queue appends a task, then notifies the condition variable (for WaitAndDrain) and calls the wake
 * handler (for an event loop). Drain pops and runs the tasks one at a time with the lock released.
 * A Synchronize caller blocks on its own Waiter, which Drain or Withdraw marks done. Withdraw
 * finds tasks by the address of their flag.
 */
#include "link/main_thread_queue.h"

#include <utility>
#include <vector>

namespace lumiset {

MainThreadQueue::MainThreadQueue() : main_(std::this_thread::get_id()) {}

void MainThreadQueue::SetWakeHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(handler);
}

bool MainThreadQueue::Queue(Task task) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that Withdraw takes: a routine is either queued before Withdraw
    // looks, and taken off there, or sees the flag here.
    if (task.Withdrawn && task.Withdrawn->load()) return false;
    tasks_.push_back(std::move(task));
    // The handler is copied under the lock and called after it is released, so the handler may
    // itself queue work without deadlocking on mutex_.
    wake = wake_;
  }
  work_.notify_one();
  if (wake) wake();
  return true;
}

void MainThreadQueue::Complete(Waiter& waiter, std::exception_ptr error) {
  {
    std::lock_guard lock(waiter.Mutex);
    waiter.Error = std::move(error);
    waiter.Done = true;
  }
  waiter.Cv.notify_one();  // after the unlock: the woken caller need not block on it
}

void MainThreadQueue::Synchronize(const std::function<void()>& fn) {
  // A routine queued from the main thread would wait for a Drain that only this same thread could
  // run.
  if (IsMainThread()) {
    fn();
    return;
  }
  Synchronize(fn, nullptr);
}

bool MainThreadQueue::Synchronize(const std::function<void()>& fn,
                                  const std::atomic<bool>* withdrawn) {
  auto waiter = std::make_shared<Waiter>();
  bool ran = false;
  // Captures fn and ran by reference, which is sound because this frame does not return until the
  // waiter is done.
  if (!Queue(Task{[&] {
                    ran = true;
                    fn();
                  },
                  waiter, withdrawn})) {
    return false;
  }
  {
    std::unique_lock lock(waiter->Mutex);
    waiter->Cv.wait(lock, [&] { return waiter->Done; });
  }
  if (waiter->Error) std::rethrow_exception(waiter->Error);
  // Withdraw completes the waiter without running the routine, so in that case ran stays false.
  return ran;
}

void MainThreadQueue::Withdraw(const std::atomic<bool>* withdrawn) {
  if (withdrawn == nullptr) return;
  std::vector<std::shared_ptr<Waiter>> callers;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->Withdrawn != withdrawn) {
        ++it;
        continue;
      }
      // Waiters are collected here and completed only after the queue lock is released.
      if (it->Caller) callers.push_back(std::move(it->Caller));
      it = tasks_.erase(it);
    }
  }
  for (const auto& caller : callers) Complete(*caller, nullptr);
}

void MainThreadQueue::Post(std::function<void()> fn) {
  Queue(Task{std::move(fn), nullptr});
}

void MainThreadQueue::Wake() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
    wake = wake_;
  }
  work_.notify_one();
  if (wake) wake();
}

std::size_t MainThreadQueue::Drain() {
  std::size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      // Cleared on every pass, so a Wake that arrives before the queue empties is consumed, and
      // the next WaitAndDrain waits again.
      woken_ = false;
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      // The task is popped before it runs, so the routine may queue more work, which this same
      // Drain picks up on a later pass.
      tasks_.pop_front();
    }
    std::exception_ptr error;
    try {
      task.Fn();
    } catch (...) {
      if (!task.Caller) throw;  // a posted routine's error belongs to the main thread
      error = std::current_exception();
    }
    ++ran;
    if (task.Caller) Complete(*task.Caller, error);
  }
}

std::size_t MainThreadQueue::WaitAndDrain(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    work_.wait_for(lock, timeout, [&] { return !tasks_.empty() || woken_; });
  }
  return Drain();
}

bool MainThreadQueue::DrainUntil(const std::function<bool()>& pred,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Drain();
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // duration_cast truncates, so 2.7 ms left becomes 2 ms. The extra millisecond keeps the wait
    // from ending just short of the deadline.
    WaitAndDrain(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                 std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lumiset
