// The record history: every record an update or a run ends with, kept in a database so that a
// line can ask afterwards which boards were updated, with which image, when and where.
// A station keeps its records in one SQLite file; a line that shares one PostgreSQL server
// still writes each record to that local file first, and a forwarder sends the records on in
// order, each with a key of its own, so an outage of the server loses and doubles nothing and no
// update ever waits for the network. Depends on nothing else of ours: the caller hands over the
// record's JSON text with the few fields the questions filter on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumiset::history {

// The layout the code writes; older files and servers are migrated when opened.
inline constexpr int kSchemaVersion = 2;

struct Entry {
  // Unique per record, here and on every server it reaches; Append makes one when empty.
  std::string Key;
  std::string Kind = "update";  // "update", "run-start", "run-summary"
  std::int64_t TimeMs = 0;      // UTC, milliseconds since 1970: when the update ended
  std::string RunId;
  std::string Station;
  std::string Serial;
  std::string Result;  // the record's result name: "done", "error", ...
  std::string Image;   // the image's path as given
  std::string ImageSha256;
  std::string Json;  // the record as --json writes it
};

struct Filter {
  std::optional<std::string> Serial, Result, Station, Kind, ImageSha256;
  std::optional<std::int64_t> SinceMs;  // records at or after this time
  std::size_t Limit = 0;                // the newest this many; 0: all
};

// One line of the daily summary: how many records of one result and image a UTC day had.
struct DayCount {
  std::string Day;  // 2026-12-17
  std::string Result;
  std::string ImageSha256;
  std::int64_t Count = 0;
};

// What went wrong, said as a user can act on it ("... is not a history database", "... disk
// is full", the server's own words).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  virtual ~Store() = default;
  // One record in one transaction; it is on disk (or on the server) when this returns.
  virtual void Append(Entry entry) = 0;
  // Records that came together in one transaction: all of them are kept, or none.
  virtual void AppendAll(std::vector<Entry> entries) {
    for (auto& e : entries) Append(std::move(e));
  }
  // Newest first.
  virtual std::vector<Entry> Query(const Filter& filter) = 0;
  // By day (oldest first), then result and image.
  virtual std::vector<DayCount> Summary(const Filter& filter) = 0;
  // Where the records are, as a user would name it (a path, host and database).
  virtual std::string Where() const = 0;
};

struct LocalOptions {
  // How long a write waits for another process that holds the file.
  int BusyTimeoutMs = 10000;
};

// The station's own file (SQLite), made with its folder when missing.
std::unique_ptr<Store> OpenLocal(const std::string& path, const LocalOptions& options = {});
// A shared server (PostgreSQL): a postgresql:// address or key=value connection string; what
// it leaves out comes from the PG* environment variables.
std::unique_ptr<Store> OpenShared(const std::string& connection);
// The target names a shared server rather than a file.
bool IsShared(const std::string& target);
// This build has the local store and the shared server's client.
bool HaveLocal();
bool HaveShared();

// A fresh key: 32 random hex digits.
std::string NewKey();

struct ForwardStatus {
  std::int64_t Sent = 0;     // records the server took now
  std::int64_t Pending = 0;  // records the server does not have yet
  std::string Error;         // why the rest did not go; empty when none is left
  bool Ok() const { return Error.empty() && Pending == 0; }
};

// Sends a station's file on to a shared server, oldest record first. Each call sends whatever
// the file holds that this server has not acknowledged; the server takes a key once only, so
// two forwarders of one file, or a send whose acknowledgement was lost, double nothing.
// Keeps its connection between calls and makes a new one when it was lost.
class Forwarder {
 public:
  Forwarder(std::string localPath, std::string connection);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ForwardStatus Forward();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumiset::history
