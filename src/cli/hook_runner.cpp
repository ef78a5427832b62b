/*
 * Runs queued hook commands one at a time on a worker thread that the constructor starts. Run
 * appends under the mutex and wakes the worker. Loop takes one entry, runs it without the lock,
 * then updates the counts and any failure sentence. Finish sets the flag and joins. The worker
 * returns only once the queue is empty, so every queued run happens first.
 */
#include "cli/hook_runner.h"

#include <cstdio>

#include "cli/platform.h"

namespace lumiset::cli {

HookRunner::HookRunner(std::string command, double timeoutSeconds)
    : command_(std::move(command)), timeout_(timeoutSeconds) {
  thread_ = std::thread([this] { Loop(); });
}

HookRunner::~HookRunner() {
  Finish();
}

void HookRunner::Run(std::string input, Env env) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(input), std::move(env));
  }
  cv_.notify_one();
}

void HookRunner::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return finishing_ || !queue_.empty(); });
    // Reached only with finishing_ set, so entries still queued are run before the thread ends.
    if (queue_.empty()) return;
    auto [input, env] = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while the command runs, so Run never waits on it.
    lock.unlock();
    const HookOutcome outcome = RunHookCommand(command_, input, env, timeout_);
    std::string failure;
    // The first matching case names the failure, in this order: not started, timed out, an error
    // text, a nonzero exit code.
    if (!outcome.Started) {
      failure = outcome.Error;
    } else if (outcome.TimedOut) {
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", timeout_);
      failure = std::string("did not end within ") + limit + " s and was stopped";
    } else if (!outcome.Error.empty()) {
      failure = outcome.Error;
    } else if (outcome.ExitCode != 0) {
      failure = "exited with " + std::to_string(outcome.ExitCode);
    }
    lock.lock();
    ++runs_;
    if (!failure.empty()) {
      ++failed_;
      std::string what = "--on-record";
      for (const auto& [key, value] : env) {
        if (key == "LUMISET_DEVICE" && !value.empty()) what += " for " + value;
      }
      failures_.push_back(what + ": the command " + failure);
    }
  }
}

std::vector<std::string> HookRunner::TakeFailures() {
  std::lock_guard lock(mutex_);
  return std::exchange(failures_, {});
}

void HookRunner::Finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

int HookRunner::Runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

int HookRunner::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace lumiset::cli
