// Stations that share one PostgreSQL server, against a real server of the test's own. Skipped,
// saying so, where the server's package is missing, unless LUMISET_REQUIRE_POSTGRESQL is set
// (CI sets it, so there a missing server fails).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "children.h"
#include "history/history.h"
#include "pg_cluster.h"

namespace lumiset::history {
namespace {

using lumiset::testing::Child;
using lumiset::testing::PgCluster;
using lumiset::testing::Sample;
using lumiset::testing::TempDir;
using lumiset::testing::Wait;

// A filter with only the serial set; BySerial and ByStation keep the test bodies short.
Filter BySerial(const std::string& serial) {
  Filter f;
  f.Serial = serial;
  return f;
}

Filter ByStation(const std::string& station) {
  Filter f;
  f.Station = station;
  return f;
}

class SharedHistory : public ::testing::Test {
 protected:
  // One server serves the whole suite and each test gets its own database. Missing programs leave
  // cluster_ null, which SetUp turns into a skip or a failure.
  static void SetUpTestSuite() {
    const std::string bin = PgCluster::FindBin();
    if (bin.empty()) return;
    cluster_ = new PgCluster(bin);
    // The error is kept, not asserted here, so every test reports it from its own SetUp.
    startError_ = cluster_->Start();
  }
  static void TearDownTestSuite() {
    // Deleting the cluster stops the server and removes its folder.
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    if (!cluster_) {
      // With the variable set, a missing server fails the test instead of skipping it.
      if (std::getenv("LUMISET_REQUIRE_POSTGRESQL")) {
        FAIL() << "the PostgreSQL server is not installed (Debian package postgresql)";
      }
      GTEST_SKIP() << "the PostgreSQL server is not installed (Debian package postgresql): "
                      "the shared history is not tested";
    }
    ASSERT_EQ(startError_, "");
    // The counter gives t1, t2, … across the tests of the process, so no test sees another's
    // records.
    static int n = 0;
    db_ = "t" + std::to_string(++n);
    ASSERT_EQ(cluster_->CreateDatabase(db_), "");
  }

  std::string Connection(const std::string& password = PgCluster::kPassword) const {
    return cluster_->Connection(db_, password);
  }

  // Every record on the server, as serial -> how often, and in the server's order.
  std::vector<Entry> OnServer() const {
    // Reversing Query's result puts the first forwarded record at index 0, which the per-index
    // serial checks below rely on.
    auto all = OpenShared(Connection())->Query({});
    std::reverse(all.begin(), all.end());
    return all;
  }

  static PgCluster* cluster_;
  static std::string startError_;
  std::string db_;
  // Each test gets its own folder for the stations' local files.
  TempDir dir_;
};

PgCluster* SharedHistory::cluster_ = nullptr;
std::string SharedHistory::startError_;

// Forwards until all is sent or the time is up.
ForwardStatus ForwardAll(Forwarder& f, std::chrono::seconds within = std::chrono::seconds(60)) {
  // ForwardAll retries every 100 ms until a Forward reports Ok or the deadline passes, and returns
  // the last status either way.
  const auto end = std::chrono::steady_clock::now() + within;
  ForwardStatus s = f.Forward();
  while (!s.Ok() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s = f.Forward();
  }
  return s;
}

TEST_F(SharedHistory, ThreeStationsAtOnceLoseAndDoubleNothing) {
  constexpr int kEach = 150;
  std::vector<pid_t> pids;
  for (int s = 0; s < 3; ++s) {
    // Each station runs in its own child process, which exits 0 only when everything was forwarded
    // in time.
    pids.push_back(Child([&] {
      const std::string station = "st" + std::to_string(s);
      const std::string path = dir_ / (station + ".sqlite3");
      auto local = OpenLocal(path);
      Forwarder forwarder(path, Connection());
      for (int i = 0; i < kEach; ++i) {
        local->Append(Sample(station, station + "-" + std::to_string(i), i));
        // Forwarding every 7th append, while the other stations do the same, interleaves the three
        // stations' inserts on the server.
        if (i % 7 == 0) forwarder.Forward();
      }
      return ForwardAll(forwarder).Ok() ? 0 : 1;
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);

  const auto all = OnServer();
  std::set<std::string> keys;
  std::map<std::string, int> next;  // each station's records arrive in its own order
  for (const auto& e : all) {
    keys.insert(e.Key);
    // next counts per station, so each station's serials must arrive as 0, 1, 2, …; for example,
    // st1's third record must be "st1-2".
    EXPECT_EQ(e.Serial, e.Station + "-" + std::to_string(next[e.Station]++));
  }
  // 450 records mean none was lost, and 450 distinct keys mean none was stored twice.
  EXPECT_EQ(all.size(), 3u * kEach);
  EXPECT_EQ(keys.size(), 3u * kEach);
  for (const auto& [station, count] : next) EXPECT_EQ(count, kEach) << station;
}

TEST_F(SharedHistory, ServerStoppedMidRunGetsEveryRecordOnceWhenBack) {
  constexpr int kTotal = 120;
  const std::string path = dir_ / "station.sqlite3";
  OpenLocal(path);  // made before the child starts, so the test can watch it
  const pid_t pid = Child([&] {
    auto local = OpenLocal(path);
    Forwarder forwarder(path, Connection());
    int failures = 0;
    for (int i = 0; i < kTotal; ++i) {
      local->Append(Sample("st", "S" + std::to_string(i), i));
      // Each failing Forward during the outage is counted; the loop goes on appending regardless.
      if (!forwarder.Forward().Error.empty()) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ForwardAll(forwarder).Ok()) return 1;
    // Exit code 2 fails the test when the server was never seen down, which would prove nothing
    // about recovery.
    return failures > 0 ? 0 : 2;  // 2: the outage was never met
  });
  auto written = [&] { return OpenLocal(path)->Query({}).size(); };
  while (written() < kTotal / 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(cluster_->Stop(), "");
  while (written() < kTotal / 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Start finds the data folder and skips initdb, so records sent before the outage are still
  // there.
  ASSERT_EQ(cluster_->Start(), "");
  EXPECT_EQ(Wait(pid), 0);

  const auto all = OnServer();
  // Exactly 120 records in order S0…S119: nothing lost or doubled across the outage.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) EXPECT_EQ(all[i].Serial, "S" + std::to_string(i));
}

TEST_F(SharedHistory, ServerThatRefusesOrIsAwayKeepsTheRecordsWaiting) {
  struct Case {
    const char* name;
    std::string connection;
    const char* says;
  } cases[] = {
      {"wrong password", Connection("wrong"), "password authentication failed"},
      {"no server on that port", "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=5",
       "Connection refused"},
      {"no such socket folder", "host=/nonexistent/folder dbname=x user=x",
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / (std::string(c.name) + ".sqlite3");
    auto local = OpenLocal(path);
    local->Append(Sample("st", "S1", 1));
    local->Append(Sample("st", "S2", 2));
    Forwarder forwarder(path, c.connection);
    // One Forward per case; none of these connections can reach the server.
    const auto status = forwarder.Forward();
    EXPECT_NE(status.Error.find(c.says), std::string::npos) << c.name << ": " << status.Error;
    EXPECT_NE(status.Error.find("shared history"), std::string::npos) << status.Error;
    // "wrong" is the password used in the first case, so finding it means the error text leaks the
    // password.
    EXPECT_EQ(status.Error.find("wrong"), std::string::npos) << "a password in: " << status.Error;
    // Both appended records stay pending after the failure.
    EXPECT_EQ(status.Pending, 2) << c.name;
    EXPECT_FALSE(status.Ok());
  }
  // The same file, forwarded where the server takes it: both records, once.
  const std::string path = dir_ / "wrong password.sqlite3";
  Forwarder right(path, Connection());
  const auto status = right.Forward();
  EXPECT_TRUE(status.Ok()) << status.Error;
  EXPECT_EQ(status.Sent, 2);
  // A second Forward sends nothing, so records once sent are not sent again.
  EXPECT_EQ(right.Forward().Sent, 0);
  EXPECT_EQ(OnServer().size(), 2u);
}

TEST_F(SharedHistory, ServerOfTheFirstLayoutIsMigrated) {
  PGconn* conn = PQconnectdb(Connection().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  // Builds the version 1 tables by hand: one record whose record text is JSON naming a station and
  // image checksum, and one whose text is not JSON.
  PGresult* r = PQexec(
      conn,
      "CREATE TABLE history_schema(version INTEGER NOT NULL); INSERT INTO history_schema "
      "VALUES(1);"
      "CREATE TABLE history_records(id BIGSERIAL PRIMARY KEY, key TEXT NOT NULL UNIQUE, kind "
      "TEXT NOT NULL, time_ms BIGINT NOT NULL, run_id TEXT NOT NULL, serial TEXT NOT NULL, "
      "result TEXT NOT NULL, image TEXT NOT NULL, record TEXT NOT NULL, received TIMESTAMPTZ NOT "
      "NULL DEFAULT now());"
      "INSERT INTO history_records(key, kind, time_ms, run_id, serial, result, image, record) "
      "VALUES('k1', 'update', 5, 'r', 'S1', 'done', 'a.BIN', "
      "'{\"station\":\"line-3\",\"image_sha256\":\"ff00\"}'),"
      "('k2', 'update', 6, 'r', 'S2', 'done', 'a.BIN', 'not json');");
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);

  auto store = OpenShared(Connection());
  // Opening the store migrates it; station and checksum must come out of the old JSON record text.
  const auto migrated = store->Query(ByStation("line-3"));
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0].ImageSha256, "ff00");
  // The non-JSON record survives the migration with an empty station.
  EXPECT_EQ(store->Query(BySerial("S2")).at(0).Station, "");
  // And a station's records join them.
  const std::string path = dir_ / "station.sqlite3";
  OpenLocal(path)->Append(Sample("st", "S3", 7));
  EXPECT_TRUE(Forwarder(path, Connection()).Forward().Ok());
  EXPECT_EQ(store->Query({}).size(), 3u);
  // Old records with time_ms 5 and 6 fall on the epoch's first day.
  EXPECT_EQ(store->Summary({}).at(0).Day, "1970-01-01");
}

}  // namespace
}  // namespace lumiset::history
