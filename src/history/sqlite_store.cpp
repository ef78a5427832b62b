#include "history/sqlite_store.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace lumiset::history {

namespace {

// 'LUMH': marks the file as ours, so another program's database is not taken for one.
constexpr int kApplicationId = 0x4C554D48;

// Each entry takes the file from the version before it to its own; never edit one that has
// shipped, add the next.
const char* const kMigrations[] = {
    // 1: the records and the indexes the questions use.
    "CREATE TABLE records("
    " id INTEGER PRIMARY KEY,"
    " key TEXT NOT NULL UNIQUE,"
    " kind TEXT NOT NULL,"
    " time_ms INTEGER NOT NULL,"
    " run_id TEXT NOT NULL,"
    " serial TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " image TEXT NOT NULL,"
    " record TEXT NOT NULL);"
    "CREATE INDEX records_serial ON records(serial, time_ms);"
    "CREATE INDEX records_run ON records(run_id);"
    "CREATE INDEX records_time ON records(time_ms);",
    // 2: the station and the image's SHA-256 as columns (taken from the records already
    // there), and what each shared server has acknowledged.
    "ALTER TABLE records ADD COLUMN station TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN image_sha256 TEXT NOT NULL DEFAULT '';"
    "UPDATE records SET"
    " station = coalesce(json_extract(record, '$.station'), ''),"
    " image_sha256 = coalesce(json_extract(record, '$.image_sha256'), '')"
    " WHERE json_valid(record) AND json_type(record) = 'object';"
    "CREATE INDEX records_station ON records(station, time_ms);"
    "CREATE TABLE forwarded(target TEXT PRIMARY KEY, last_id INTEGER NOT NULL);",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

std::string Describe(int code) {
  switch (code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return "the file is damaged or is not a history database";
    case SQLITE_FULL: return "the disk is full";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "another program holds the database locked";
    case SQLITE_READONLY: return "the database cannot be written";
    case SQLITE_CANTOPEN: return "the file cannot be opened";
    case SQLITE_IOERR: return "the disk could not be read or written";
    default: return sqlite3_errstr(code);
  }
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql, const SqliteStore& owner,
            void (SqliteStore::*fail)(const std::string&, int) const)
      : owner_(owner), fail_(fail) {
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) (owner_.*fail_)("reading", rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int i, const std::string& s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  // True while there is a row.
  bool Step(const char* what) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) (owner_.*fail_)(what, rc);
    return false;
  }
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  const SqliteStore& owner_;
  void (SqliteStore::*fail_)(const std::string&, int) const;
};

const char* const kColumns =
    "id, key, kind, time_ms, run_id, station, serial, result, image, image_sha256, record";

Entry ReadEntry(const Statement& s) {
  Entry e;
  e.Key = s.Text(1);
  e.Kind = s.Text(2);
  e.TimeMs = s.Int(3);
  e.RunId = s.Text(4);
  e.Station = s.Text(5);
  e.Serial = s.Text(6);
  e.Result = s.Text(7);
  e.Image = s.Text(8);
  e.ImageSha256 = s.Text(9);
  e.Json = s.Text(10);
  return e;
}

// The WHERE clause of a filter and its values, in order.
struct Clause {
  std::string Sql;
  std::vector<std::string> Texts;
  std::optional<std::int64_t> Since;
};

Clause WhereOf(const Filter& f) {
  Clause w;
  auto add = [&](const std::optional<std::string>& v, const char* column) {
    if (!v) return;
    w.Sql += w.Sql.empty() ? " WHERE " : " AND ";
    w.Sql += column;
    w.Sql += " = ?";
    w.Texts.push_back(*v);
  };
  add(f.Serial, "serial");
  add(f.Result, "result");
  add(f.Station, "station");
  add(f.Kind, "kind");
  add(f.ImageSha256, "image_sha256");
  if (f.SinceMs) {
    w.Sql += w.Sql.empty() ? " WHERE " : " AND ";
    w.Sql += "time_ms >= ?";
    w.Since = f.SinceMs;
  }
  return w;
}

int BindWhere(Statement& s, const Clause& w) {
  int i = 1;
  for (const auto& t : w.Texts) s.Bind(i++, t);
  if (w.Since) s.Bind(i++, *w.Since);
  return i;
}

}  // namespace

SqliteStore::SqliteStore(const std::string& path, const LocalOptions& options) : path_(path) {
  std::error_code ec;
  // The name is UTF-8 (SQLite takes it so): read as such on every system.
  const auto folder = std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) throw Error(path + ": cannot make its folder (" + ec.message() + ")");
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (!db_) throw Error(path + ": " + Describe(rc));
  // A constructor that throws runs no destructor: the handle is closed here instead.
  try {
    if (rc != SQLITE_OK) Fail("opening", rc);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, options.BusyTimeoutMs);
    CheckOwner();
    UseWal(options.BusyTimeoutMs);
    // A record is on disk when Append returns, even if the power goes next.
    Exec("PRAGMA synchronous=FULL");
    Migrate();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStore::~SqliteStore() {
  sqlite3_close(db_);
}

void SqliteStore::Fail(const std::string& what, int code) const {
  std::string message = path_ + ": " + Describe(code);
  const char* detail = db_ ? sqlite3_errmsg(db_) : nullptr;
  if (detail && Describe(code) != detail) message += std::string(" (") + detail + ")";
  throw Error(message + " while " + what);
}

void SqliteStore::Exec(const char* sql, const char* what) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(what, rc);
}

std::int64_t SqliteStore::ReadInt(const char* sql) {
  Statement s(db_, sql, *this, &SqliteStore::Fail);
  return s.Step("opening") ? s.Int(0) : 0;
}

// Before anything is written, so a file that is not ours is left exactly as it was. One
// statement reads all three, from one snapshot: read one by one, they could straddle another
// process's first migration and show its tables without its mark.
void SqliteStore::CheckOwner() {
  Statement s(db_,
              "SELECT (SELECT user_version FROM pragma_user_version),"
              " (SELECT application_id FROM pragma_application_id),"
              " (SELECT count(*) FROM sqlite_master)",
              *this, &SqliteStore::Fail);
  s.Step("opening");
  const auto version = s.Int(0);
  const auto id = s.Int(1);
  const auto objects = s.Int(2);
  if (version > kSchemaVersion && id == kApplicationId) {
    throw Error(path_ + ": written by a newer version of this program (history layout " +
                std::to_string(version) + "; this one knows up to " +
                std::to_string(kSchemaVersion) + ")");
  }
  if (id != kApplicationId && (id != 0 || version != 0 || objects != 0)) {
    throw Error(path_ + ": not a history database (it holds another program's data)");
  }
}

// Turning a new file to WAL needs it alone, and SQLite answers "busy" at once, without its busy
// wait, when another process is reading it (as every station that opens the file at the same
// moment is): tried again within the same time a write waits.
void SqliteStore::UseWal(int waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) {
      Fail("opening", rc);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void SqliteStore::Migrate() {
  if (ReadInt("PRAGMA user_version") == kSchemaVersion) return;
  // One process migrates; the others wait and find the work done.
  Exec("BEGIN IMMEDIATE");
  try {
    CheckOwner();
    const auto version = ReadInt("PRAGMA user_version");
    for (auto v = version; v < kSchemaVersion; ++v) Exec(kMigrations[v]);
    Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
    Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    Exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void SqliteStore::Append(Entry e) {
  if (e.Key.empty()) e.Key = NewKey();
  Statement s(db_,
              "INSERT INTO records(key, kind, time_ms, run_id, station, serial, result, image,"
              " image_sha256, record) VALUES(?,?,?,?,?,?,?,?,?,?)",
              *this, &SqliteStore::Fail);
  s.Bind(1, e.Key);
  s.Bind(2, e.Kind);
  s.Bind(3, e.TimeMs);
  s.Bind(4, e.RunId);
  s.Bind(5, e.Station);
  s.Bind(6, e.Serial);
  s.Bind(7, e.Result);
  s.Bind(8, e.Image);
  s.Bind(9, e.ImageSha256);
  s.Bind(10, e.Json);
  s.Step("storing a record");
}

void SqliteStore::AppendAll(std::vector<Entry> entries) {
  if (entries.size() == 1) return Append(std::move(entries.front()));
  Exec("BEGIN IMMEDIATE", "storing records");
  try {
    for (auto& e : entries) Append(std::move(e));
    Exec("COMMIT", "storing records");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<Entry> SqliteStore::Query(const Filter& filter) {
  const Clause w = WhereOf(filter);
  Statement s(db_,
              std::string("SELECT ") + kColumns + " FROM records" + w.Sql +
                  " ORDER BY time_ms DESC, id DESC" + (filter.Limit ? " LIMIT ?" : ""),
              *this, &SqliteStore::Fail);
  const int next = BindWhere(s, w);
  if (filter.Limit) s.Bind(next, static_cast<std::int64_t>(filter.Limit));
  std::vector<Entry> out;
  while (s.Step("reading")) out.push_back(ReadEntry(s));
  return out;
}

std::vector<DayCount> SqliteStore::Summary(const Filter& filter) {
  const Clause w = WhereOf(filter);
  Statement s(db_,
              "SELECT strftime('%Y-%m-%d', time_ms / 1000, 'unixepoch') AS day, result,"
              " image_sha256, count(*) FROM records" +
                  w.Sql + " GROUP BY day, result, image_sha256 ORDER BY day, result, image_sha256",
              *this, &SqliteStore::Fail);
  BindWhere(s, w);
  std::vector<DayCount> out;
  while (s.Step("reading")) out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Int(3)});
  return out;
}

std::vector<std::pair<std::int64_t, Entry>> SqliteStore::After(const std::string& target,
                                                               std::size_t limit) {
  Statement s(db_,
              std::string("SELECT ") + kColumns +
                  " FROM records WHERE id > coalesce((SELECT last_id FROM forwarded WHERE"
                  " target = ?), 0) ORDER BY id LIMIT ?",
              *this, &SqliteStore::Fail);
  s.Bind(1, target);
  s.Bind(2, static_cast<std::int64_t>(limit));
  std::vector<std::pair<std::int64_t, Entry>> out;
  while (s.Step("reading")) out.emplace_back(s.Int(0), ReadEntry(s));
  return out;
}

std::int64_t SqliteStore::CountAfter(const std::string& target) {
  Statement s(db_,
              "SELECT count(*) FROM records WHERE id > coalesce((SELECT last_id FROM forwarded"
              " WHERE target = ?), 0)",
              *this, &SqliteStore::Fail);
  s.Bind(1, target);
  return s.Step("reading") ? s.Int(0) : 0;
}

void SqliteStore::Acknowledge(const std::string& target, std::int64_t id) {
  Statement s(db_,
              "INSERT INTO forwarded(target, last_id) VALUES(?, ?) ON CONFLICT(target)"
              " DO UPDATE SET last_id = max(last_id, excluded.last_id)",
              *this, &SqliteStore::Fail);
  s.Bind(1, target);
  s.Bind(2, id);
  s.Step("noting what the server has");
}

}  // namespace lumiset::history
