#include "cli/log_writer.h"

#include <utility>

namespace lumiset::cli {

LogWriter::~LogWriter() {
  Finish();
}

bool LogWriter::Open(const std::string& path) {
  open_ = file_.Open(path);
  if (!open_) {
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
  cv_.notify_one();
}

void LogWriter::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return finishing_ || !lines_.empty(); });
    if (lines_.empty()) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    if (failed_) continue;  // the log is incomplete already; the run says so at its end
    lock.unlock();
    const bool written = file_.WriteLine(line);
    lock.lock();
    if (!written) {
      failed_ = true;
      error_ = file_.Error();
    }
  }
}

bool LogWriter::Failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool LogWriter::Finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  return !failed_;
}

}  // namespace lumiset::cli
