/*
 * Records are queued by Append and handed to two threads that share mutex_. The store thread turns
 * queued JSON into entries with EntryFromJson and writes them to the station's file in batches.
 * After each pass that stored something, it wakes the forward thread, which runs the Forwarder
 * against the same file. Finish stops the store thread first and joins it, then asks the forwarder
 * for one last pass, so that pass sees every record that was stored.
 */
#include "history/sink.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace lumiset::history {

namespace {

// 2026-12-17T09:05:12.345Z as milliseconds since 1970; nothing when it is not that form.
std::optional<std::int64_t> ParseIsoUtc(const std::string& s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &sec, &ms) !=
      7) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // Only the date is checked here: February 30 gives nothing, while the hour, minute and second
  // are added as they were read.
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  // For example, 1970-01-02T00:00:01.500Z gives 86400000 + 1000 + 500 = 87401500.
  const auto t = sys_days{date} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{ms};
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// A missing key or a value that is not a string, such as a numeric serial, gives an empty string.
std::string Text(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string DefaultPath() {
#ifdef _WIN32
  // The wide variable: the narrow one is in the ANSI code page, and a user's folder may hold
  // characters it cannot spell. Paths are UTF-8 everywhere else in the program.
  const wchar_t* v = _wgetenv(L"LOCALAPPDATA");
  if (!v || !*v) return "";
  const std::u8string base = std::filesystem::path(v).u8string();
  // The UTF-8 bytes are copied as they are, so the path keeps the program's UTF-8 convention.
  return std::string(base.begin(), base.end()) + "\\lumiset-updater\\history.sqlite3";
#else
  const auto set = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v && *v ? v : "";
  };
  std::string base = set("XDG_DATA_HOME");
  // XDG_DATA_HOME wins when it is set. If only HOME is set, $HOME/.local/share is used. With
  // neither, the path is empty.
  if (base.empty() && !set("HOME").empty()) base = set("HOME") + "/.local/share";
  return base.empty() ? "" : base + "/lumiset-updater/history.sqlite3";
#endif
}

Entry EntryFromJson(const std::string& json) {
  Entry e;
  e.Json = json;
  // Parsing does not throw: text that is not JSON is simply not an object, and the raw text is
  // still kept in Json.
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_object()) {
    // An empty or missing kind leaves the Entry's default in place.
    if (const std::string kind = Text(j, "kind"); !kind.empty()) e.Kind = kind;
    auto at = ParseIsoUtc(Text(j, "ended"));
    if (!at) at = ParseIsoUtc(Text(j, "started"));
    if (at) e.TimeMs = *at;
    e.RunId = Text(j, "run_id");
    e.Station = Text(j, "station");
    e.Serial = Text(j, "serial");
    e.Result = Text(j, "result");
    e.Image = Text(j, "image");
    e.ImageSha256 = Text(j, "image_sha256");
  }
  // A zero time means neither timestamp parsed, so the time of arrival is used. A record stamped
  // exactly at the epoch is treated the same way.
  if (e.TimeMs == 0) {
    e.TimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  }
  return e;
}

Sink::Sink(std::string file, std::string server)
    : file_(std::move(file)), server_(std::move(server)) {
  storeThread_ = std::thread([this] { StoreLoop(); });
  if (!server_.empty()) {
    forwarder_ = std::make_unique<Forwarder>(file_, server_);
    forwardThread_ = std::thread([this] { ForwardLoop(); });
  }
}

Sink::~Sink() {
  Finish();
}

// This never touches the file; it only queues the record and wakes the store thread.
void Sink::Append(const std::string& json) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(json);
  }
  cv_.notify_all();
}

void Sink::StoreLoop() {
  std::unique_lock lock(mutex_);
  // After a failure, how many records were waiting: the next try comes with the next record.
  std::size_t failedAt = 0;
  for (;;) {
    // After a failure with 3 records waiting, failedAt is 3, so the thread sleeps until a 4th
    // record arrives or Finish is called, and then retries all 4.
    cv_.wait(lock, [&] { return finishing_ || queue_.size() > failedAt; });
    if (queue_.empty()) break;
    // Taken before the attempt: once finishing, one more pass is made and the loop exits even if
    // that pass fails.
    const bool last = finishing_;
    bool stored = false;
    failedAt = 0;
    // Oldest first, every record waiting in one go: when several came while the disk was busy
    // with the last, they share one transaction (and one flush) rather than each waiting for
    // its own. A batch that fails stays in front, whole.
    while (!queue_.empty()) {
      // Batches hold at most 256 records; for example, 600 waiting records go as 256, 256 and 88.
      const std::size_t n = std::min<std::size_t>(queue_.size(), 256);
      std::vector<std::string> batch(queue_.begin(),
                                     queue_.begin() + static_cast<std::ptrdiff_t>(n));
      // The lock is released during disk work so Append never waits on the file.
      lock.unlock();
      std::string error;
      try {
        if (!store_) store_ = OpenLocal(file_);
        std::vector<Entry> entries;
        for (const auto& json : batch) entries.push_back(EntryFromJson(json));
        store_->AppendAll(std::move(entries));
      } catch (const Error& e) {
        error = e.what();
        // The file is reopened on the next try.
        store_.reset();
      }
      lock.lock();
      storeError_ = error;
      if (!error.empty()) {
        failedAt = queue_.size();
        break;
      }
      // New records are only ever added at the back, so the first n are still this batch.
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      stored = true;
    }
    if (stored && forwarder_) {
      forwardWanted_ = true;
      forwardCv_.notify_all();
    }
    if (last) break;
  }
  outcome_.NotStored = static_cast<std::int64_t>(queue_.size());
  outcome_.StoreError = queue_.empty() ? std::string() : storeError_;
}

void Sink::ForwardLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Several stores before a wake-up lead to one Forward call.
    forwardCv_.wait(lock, [&] { return forwardWanted_ || forwardFinishing_; });
    const bool last = forwardFinishing_;
    forwardWanted_ = false;
    lock.unlock();
    const ForwardStatus status = forwarder_->Forward();
    lock.lock();
    lastForward_ = status;
    if (last) break;
  }
}

std::optional<bool> Sink::Passed(const std::string& serial, const std::string& imageSha256,
                                 std::string& error) {
  try {
    // Each call opens its own reader and does not share the store thread's handle.
    auto reader = OpenLocal(file_);
    Filter f;
    f.Serial = serial;
    f.Result = "done";
    f.ImageSha256 = imageSha256;
    f.Kind = "update";
    f.Limit = 1;
    return !reader->Query(f).empty();
  } catch (const Error& e) {
    error = e.what();
    return std::nullopt;
  }
}

Sink::Outcome Sink::Finish() {
  // A second call returns the first result.
  if (finished_) return outcome_;
  finished_ = true;
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  cv_.notify_all();
  storeThread_.join();
  // The thread has been joined, so the file can be closed here without racing it.
  store_.reset();
  if (forwardThread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      forwardFinishing_ = true;
    }
    forwardCv_.notify_all();
    forwardThread_.join();
    outcome_.NotShared = lastForward_.Pending;
    outcome_.ShareError = lastForward_.Error;
  }
  return outcome_;
}

void WindowHistory::Append(const std::string& json) {
  // Without SQLite or a usable path, records are dropped and Finish reports nothing.
  if (!sink_ && HaveLocal() && !DefaultPath().empty()) {
    sink_ = std::make_unique<Sink>(DefaultPath(), "");
  }
  if (sink_) sink_->Append(json);
}

std::optional<std::string> WindowHistory::Finish() {
  if (!sink_) return std::nullopt;
  const Sink::Outcome missing = sink_->Finish();
  if (missing.NotStored == 0) return std::nullopt;
  return "The history " + missing.StoreError + "; " + std::to_string(missing.NotStored) +
         " update records are not kept there.";
}

}  // namespace lumiset::history
