// --on-record: a command run once for each update's record, beside the station on a thread of
// its own: the updates never wait for it. The commands run one after another in the order the
// records came, each with the record on its standard input and its main fields in the
// environment, each ended once it has run its time. Failures are kept for the main thread,
// which says them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumiset::cli {

class HookRunner {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  HookRunner(std::string command, double timeoutSeconds);
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  // Queues one run of the command; returns at once.
  void Run(std::string input, Env env);
  // The failures since the last call, one sentence each.
  std::vector<std::string> TakeFailures();
  // Waits until every queued run has ended (each within its time-out).
  void Finish();
  int Runs() const;
  int Failed() const;

 private:
  void Loop();

  const std::string command_;
  const double timeout_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Env>> queue_;
  std::vector<std::string> failures_;
  int runs_ = 0;
  int failed_ = 0;
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace lumiset::cli
