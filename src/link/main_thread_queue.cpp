#include "link/main_thread_queue.h"

#include <utility>

namespace lumiset {

MainThreadQueue::MainThreadQueue() : main_(std::this_thread::get_id()) {}

void MainThreadQueue::SetWakeHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(handler);
}

void MainThreadQueue::Queue(Task task) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake = wake_;
  }
  work_.notify_one();
  if (wake) wake();
}

void MainThreadQueue::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  Queue(Task{fn, waiter});
  {
    std::unique_lock lock(waiter->Mutex);
    waiter->Cv.wait(lock, [&] { return waiter->Done; });
  }
  if (waiter->Error) std::rethrow_exception(waiter->Error);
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
      woken_ = false;
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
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
    if (task.Caller) {
      {
        std::lock_guard lock(task.Caller->Mutex);
        task.Caller->Error = error;
        task.Caller->Done = true;
      }
      task.Caller->Cv.notify_one();  // after the unlock: the woken reader need not block on it
    }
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
    WaitAndDrain(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                 std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lumiset
