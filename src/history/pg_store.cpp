// The shared server (PostgreSQL through libpq) and the forwarder that feeds it from a
// station's file.
#include <libpq-fe.h>

#include <cstdlib>
#include <map>

#include "history/history.h"
#include "history/sqlite_store.h"

namespace lumiset::history {

namespace {

// Taken for the length of a migration, so stations that meet a new server at once do not
// build its tables twice.
constexpr long long kMigrationLock = 0x4C554D48;

const char* const kMigrations[] = {
    // 1: the records, the indexes the questions use, when each arrived.
    "CREATE TABLE history_records("
    " id BIGSERIAL PRIMARY KEY,"
    " key TEXT NOT NULL UNIQUE,"
    " kind TEXT NOT NULL,"
    " time_ms BIGINT NOT NULL,"
    " run_id TEXT NOT NULL,"
    " serial TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " image TEXT NOT NULL,"
    " record TEXT NOT NULL,"
    " received TIMESTAMPTZ NOT NULL DEFAULT now());"
    "CREATE INDEX history_records_serial ON history_records(serial, time_ms);"
    "CREATE INDEX history_records_run ON history_records(run_id);"
    "CREATE INDEX history_records_time ON history_records(time_ms);",
    // 2: the station and the image's SHA-256 as columns, taken from the records already there
    // (a record that is not a JSON object keeps them empty).
    "ALTER TABLE history_records ADD COLUMN station TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE history_records ADD COLUMN image_sha256 TEXT NOT NULL DEFAULT '';"
    "CREATE FUNCTION pg_temp.history_field(r TEXT, f TEXT) RETURNS TEXT LANGUAGE plpgsql AS"
    " $$ BEGIN RETURN coalesce(r::jsonb ->> f, ''); EXCEPTION WHEN others THEN RETURN ''; END $$;"
    "UPDATE history_records SET station = pg_temp.history_field(record, 'station'),"
    " image_sha256 = pg_temp.history_field(record, 'image_sha256');"
    "CREATE INDEX history_records_station ON history_records(station, time_ms);",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// libpq's messages span lines (a hint on the next, indented): one line here.
std::string Trim(const std::string& text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      s += text[i];
      continue;
    }
    while (i + 1 < text.size() && (text[i + 1] == '\t' || text[i + 1] == ' ')) ++i;
    if (i + 1 < text.size()) s += ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The server takes valid UTF-8 without NUL only; a record it refused would hold up every
// record after it, so a stray byte becomes U+FFFD here.
std::string Utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n != 0 && c != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && n > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF.
      unsigned cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      ok = cp >= (n == 2   ? 0x80u
                  : n == 3 ? 0x800u
                           : 0x10000u) &&
           cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct Result {
  PGresult* R = nullptr;
  explicit Result(PGresult* r) : R(r) {}
  ~Result() { PQclear(R); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
};

class Connection {
 public:
  explicit Connection(const std::string& connection) {
    // A server that does not answer is given up after a few seconds, unless the connection
    // string or the environment says otherwise.
    // Nor does a server that stops answering in the middle hold the forwarder for ever: the
    // system gives up on data the server does not acknowledge, and the server on a statement
    // that waits (for a lock, say).
    const char* keys[] = {"connect_timeout",  "tcp_user_timeout", "options",
                          "application_name", "dbname",           nullptr};
    const char* timeout = std::getenv("PGCONNECT_TIMEOUT");
    const char* options = std::getenv("PGOPTIONS");
    const char* values[] = {timeout ? timeout : "5",
                            "30000",
                            options ? options : "-c statement_timeout=60000",
                            "lumiset",
                            connection.c_str(),
                            nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_) throw Error("shared history: out of memory");
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string message = "shared history " + Where() + ": " + Trim(PQerrorMessage(conn_));
      // A constructor that throws runs no destructor: the connection is freed here.
      PQfinish(conn_);
      conn_ = nullptr;
      throw Error(message);
    }
  }
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }

  std::string Where() const {
    const char* user = PQuser(conn_);
    const char* host = PQhost(conn_);
    const char* port = PQport(conn_);
    const char* db = PQdb(conn_);
    std::string w = "postgresql://";
    if (user && *user) w += std::string(user) + "@";
    if (host) w += host;
    if (port && *port) w += std::string(":") + port;
    if (db) w += std::string("/") + db;
    return w;
  }

  PGresult* Run(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> p;
    for (const auto& s : params) p.push_back(s.c_str());
    // Without values, a text of several statements (a migration) runs as one.
    PGresult* r = p.empty() ? PQexec(conn_, sql.c_str())
                            : PQexecParams(conn_, sql.c_str(), static_cast<int>(p.size()), nullptr,
                                           p.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string message = Trim(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
      if (message.empty()) message = Trim(PQerrorMessage(conn_));
      PQclear(r);
      if (PQtransactionStatus(conn_) == PQTRANS_INERROR) PQclear(PQexec(conn_, "ROLLBACK"));
      throw Error("shared history " + Where() + ": " + message);
    }
    return r;
  }
  void Exec(const std::string& sql) { Result r(Run(sql)); }

  void Migrate() {
    Exec("BEGIN");
    try {
      Exec("SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")");
      Exec("CREATE TABLE IF NOT EXISTS history_schema(version INTEGER NOT NULL)");
      Result r(Run("SELECT coalesce(max(version), 0) FROM history_schema"));
      const int version = std::atoi(PQgetvalue(r.R, 0, 0));
      if (version > kSchemaVersion) {
        throw Error("shared history " + Where() +
                    ": written by a newer version of this program (history layout " +
                    std::to_string(version) + "; this one knows up to " +
                    std::to_string(kSchemaVersion) + ")");
      }
      for (int v = version; v < kSchemaVersion; ++v) Exec(kMigrations[v]);
      if (version != kSchemaVersion) {
        Exec("DELETE FROM history_schema");
        Exec("INSERT INTO history_schema VALUES (" + std::to_string(kSchemaVersion) + ")");
      }
      Exec("COMMIT");
    } catch (...) {
      if (PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
      throw;
    }
  }

  // Inserts e unless the server has its key; true when it was new.
  bool Insert(const Entry& e) {
    Result r(Run(
        "INSERT INTO history_records(key, kind, time_ms, run_id, station, serial, result, image,"
        " image_sha256, record) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)"
        " ON CONFLICT (key) DO NOTHING",
        {Utf8(e.Key), Utf8(e.Kind), std::to_string(e.TimeMs), Utf8(e.RunId), Utf8(e.Station),
         Utf8(e.Serial), Utf8(e.Result), Utf8(e.Image), Utf8(e.ImageSha256), Utf8(e.Json)}));
    return std::atoi(PQcmdTuples(r.R)) == 1;
  }

 private:
  PGconn* conn_ = nullptr;
};

struct Clause {
  std::string Sql;
  std::vector<std::string> Params;
};

Clause WhereOf(const Filter& f) {
  Clause w;
  auto add = [&](const std::optional<std::string>& v, const char* column) {
    if (!v) return;
    w.Params.push_back(Utf8(*v));
    w.Sql += w.Sql.empty() ? " WHERE " : " AND ";
    w.Sql += std::string(column) + " = $" + std::to_string(w.Params.size());
  };
  add(f.Serial, "serial");
  add(f.Result, "result");
  add(f.Station, "station");
  add(f.Kind, "kind");
  add(f.ImageSha256, "image_sha256");
  if (f.SinceMs) {
    w.Params.push_back(std::to_string(*f.SinceMs));
    w.Sql += w.Sql.empty() ? " WHERE " : " AND ";
    w.Sql += "time_ms >= $" + std::to_string(w.Params.size());
  }
  return w;
}

class PgStore : public Store {
 public:
  explicit PgStore(const std::string& connection) : conn_(connection) { conn_.Migrate(); }

  void Append(Entry e) override {
    if (e.Key.empty()) e.Key = NewKey();
    conn_.Insert(e);
  }

  std::vector<Entry> Query(const Filter& filter) override {
    const Clause w = WhereOf(filter);
    Result r(
        conn_.Run("SELECT key, kind, time_ms, run_id, station, serial, result, image,"
                  " image_sha256, record FROM history_records" +
                      w.Sql + " ORDER BY time_ms DESC, id DESC" +
                      (filter.Limit ? " LIMIT " + std::to_string(filter.Limit) : ""),
                  w.Params));
    std::vector<Entry> out;
    for (int i = 0; i < PQntuples(r.R); ++i) {
      auto v = [&](int c) { return std::string(PQgetvalue(r.R, i, c)); };
      out.push_back(
          {v(0), v(1), std::atoll(v(2).c_str()), v(3), v(4), v(5), v(6), v(7), v(8), v(9)});
    }
    return out;
  }

  std::vector<DayCount> Summary(const Filter& filter) override {
    const Clause w = WhereOf(filter);
    Result r(conn_.Run(
        "SELECT to_char(to_timestamp(time_ms / 1000.0) AT TIME ZONE 'UTC', 'YYYY-MM-DD') AS day,"
        " result, image_sha256, count(*) FROM history_records" +
            w.Sql + " GROUP BY day, result, image_sha256 ORDER BY day, result, image_sha256",
        w.Params));
    std::vector<DayCount> out;
    for (int i = 0; i < PQntuples(r.R); ++i) {
      out.push_back({PQgetvalue(r.R, i, 0), PQgetvalue(r.R, i, 1), PQgetvalue(r.R, i, 2),
                     std::atoll(PQgetvalue(r.R, i, 3))});
    }
    return out;
  }

  std::string Where() const override { return conn_.Where(); }

 private:
  Connection conn_;
};

// The name under which a station's file remembers what a server has: where the server is
// and which database and user, never the password.
std::string TargetName(const std::string& connection) {
  std::map<std::string, std::string> parts;
  if (PQconninfoOption* opts = PQconninfoParse(connection.c_str(), nullptr)) {
    for (auto* o = opts; o->keyword; ++o) {
      if (o->val && *o->val) parts[o->keyword] = o->val;
    }
    PQconninfoFree(opts);
  }
  const std::pair<const char*, const char*> fallback[] = {{"host", "PGHOST"},
                                                          {"hostaddr", "PGHOSTADDR"},
                                                          {"port", "PGPORT"},
                                                          {"dbname", "PGDATABASE"},
                                                          {"user", "PGUSER"}};
  std::string name;
  for (const auto& [key, env] : fallback) {
    auto it = parts.find(key);
    const char* value = it != parts.end() ? it->second.c_str() : std::getenv(env);
    name += std::string(key) + "=" + (value ? value : "") + " ";
  }
  name.pop_back();
  return name;
}

}  // namespace

std::unique_ptr<Store> OpenShared(const std::string& connection) {
  return std::make_unique<PgStore>(connection);
}

bool HaveShared() {
  return true;
}

struct Forwarder::State {
  std::string LocalPath, ConnectionText, Target;
  std::unique_ptr<SqliteStore> Local;
  std::unique_ptr<Connection> Server;
};

Forwarder::Forwarder(std::string localPath, std::string connection)
    : state_(std::make_unique<State>()) {
  state_->LocalPath = std::move(localPath);
  state_->ConnectionText = std::move(connection);
  state_->Target = TargetName(state_->ConnectionText);
}

Forwarder::~Forwarder() = default;

ForwardStatus Forwarder::Forward() {
  ForwardStatus status;
  State& s = *state_;
  try {
    if (!s.Local) s.Local = std::make_unique<SqliteStore>(s.LocalPath, LocalOptions{});
    if (s.Server && !s.Server->Ok()) s.Server.reset();
    if (!s.Server) {
      auto server = std::make_unique<Connection>(s.ConnectionText);
      server->Migrate();
      s.Server = std::move(server);
    }
    for (;;) {
      const auto batch = s.Local->After(s.Target, 500);
      if (batch.empty()) break;
      s.Server->Exec("BEGIN");
      for (const auto& [id, entry] : batch) status.Sent += s.Server->Insert(entry) ? 1 : 0;
      s.Server->Exec("COMMIT");
      // Should this be lost, the next call sends the batch again and the server skips it.
      s.Local->Acknowledge(s.Target, batch.back().first);
    }
  } catch (const Error& e) {
    status.Error = e.what();
    if (s.Server && !s.Server->Ok()) s.Server.reset();
  }
  try {
    if (s.Local) status.Pending = s.Local->CountAfter(s.Target);
  } catch (const Error& e) {
    if (status.Error.empty()) status.Error = e.what();
  }
  return status;
}

}  // namespace lumiset::history
