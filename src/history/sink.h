// Where a program's records go: the station's history file, and from there a shared server. Records
// are stored on a thread of their own (a write may wait for another process that holds the file)
// and forwarded on another (a server may be slow or away), so no update ever waits for either. A
// record the file could not take is kept and tried again with the next one and at the end; the end
// says what is still missing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "history/history.h"

namespace lumiset::history {

// $XDG_DATA_HOME/lumiset-updater/history.sqlite3 (~/.local/share when unset); on Windows
// %LOCALAPPDATA%\lumiset-updater\history.sqlite3. Empty when neither can be found.
std::string DefaultPath();

// The fields the history files a record under, read from the record's JSON: its kind
// ("update" when it has none), time (ended, else started), run, station, serial, result,
// image and its SHA-256.
Entry EntryFromJson(const std::string& json);

class Sink {
 public:
  // file: the station's file; server: a shared server's address, or empty.
  Sink(std::string file, std::string server);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Append(const std::string& json);

  // A serial already has "Process Done!!" with this image in the station's file. Nothing when
  // the file cannot be read (the reason in error).
  std::optional<bool> Passed(const std::string& serial, const std::string& imageSha256,
                             std::string& error);

  struct Outcome {
    std::int64_t NotStored = 0;  // records the file did not take
    std::string StoreError;
    std::int64_t NotShared = 0;  // records the server does not have yet
    std::string ShareError;
  };
  // Waits until every record is stored and, with a server, one more attempt to send the rest.
  Outcome Finish();
  const std::string& File() const { return file_; }

 private:
  void StoreLoop();
  void ForwardLoop();

  std::string file_, server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool finishing_ = false;
  std::string storeError_;
  std::unique_ptr<Store> store_;

  // The forwarder's side: woken after each stored record.
  std::condition_variable forwardCv_;
  bool forwardWanted_ = false, forwardFinishing_ = false;
  ForwardStatus lastForward_;
  std::unique_ptr<Forwarder> forwarder_;
  std::thread storeThread_, forwardThread_;
  bool finished_ = false;
  Outcome outcome_;
};

// The window's history: each update's record goes into the station's default file, opened with
// the first record, so a window that updates nothing leaves none.
class WindowHistory {
 public:
  void Append(const std::string& json);
  // Waits for the file to take every record; what it did not take, as a sentence for an
  // error box, or nothing.
  std::optional<std::string> Finish();

 private:
  std::unique_ptr<Sink> sink_;
};

}  // namespace lumiset::history
