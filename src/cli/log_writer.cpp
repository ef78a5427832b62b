/*
 * Passes lines from any caller to one thread that writes them in queue order. The first failed
 * write sets failed_, and after it lines are dropped unwritten. Finish, which the destructor also
 * runs, sets finishing_ and joins the thread.
 */
#include "cli/log_writer.h"

#include <utility>

namespace lumiset::cli {

LogWriter::~LogWriter() {
  Finish();
}

bool LogWriter::Open(const std::string& path) {
  open_ = file_.Open(path);
  if (!open_) {
    std::lock_guard lock(mutex_);
    error_ = file_.Error();
    return false;
  }
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void LogWriter::Append(std::string line) {
  if (!open_) return;
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

void LogWriter::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return finishing_ || !lines_.empty(); });
    // The queue is empty here only once finishing_ is set, so the thread ends after every queued
    // line has been handled.
    if (lines_.empty()) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    if (failed_) {
      cv_.notify_all();
      continue;  // the log is incomplete already; the run says so at its end
    }
    writing_ = true;
    // The write runs without the lock, so Append never waits on the disk. writing_ tells Drain
    // that a line is still in flight while the queue is already empty.
    lock.unlock();
    const bool written = file_.WriteLine(line);
    lock.lock();
    writing_ = false;
    if (!written) {
      failed_ = true;
      error_ = file_.Error();
    }
    cv_.notify_all();
  }
}

bool LogWriter::Drain() {
  if (!thread_.joinable()) return !failed_;
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return lines_.empty() && !writing_; });
  return !failed_;
}

bool LogWriter::Failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::string LogWriter::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool LogWriter::Finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  return !failed_;
}

}  // namespace lumiset::cli
