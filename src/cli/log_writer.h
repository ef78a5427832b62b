// --log: records appended to a file, each written whole with one write and put on disk before
// the next, on a thread of its own: putting a record on disk can take a while, and the main
// thread runs every other device's steps meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "cli/platform.h"

namespace lumiset::cli {

class LogWriter {
 public:
  LogWriter() = default;
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Opens (or makes) the file for appending; false with Error() set when it cannot be.
  bool Open(const std::string& path);
  bool IsOpen() const { return open_; }
  // Queues one line; it goes out after every line queued before it.
  void Append(std::string line);
  // Waits until every line queued so far is on disk or has failed; false when one failed.
  // The writer goes on taking lines.
  bool Drain();
  // Waits until every line queued is on disk or has failed; false when one failed.
  bool Finish();
  // A line has failed to reach the log so far.
  bool Failed();
  // The first failure (empty while there is none).
  std::string Error() const;

 private:
  void Loop();

  AppendFile file_;
  bool open_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool finishing_ = false;
  bool writing_ = false;  // a line is on its way to the disk
  bool failed_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace lumiset::cli
