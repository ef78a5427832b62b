// The station's file: questions, layouts of older versions, and the ways a file or a disk
// lets a write down, each said clearly with every record that was accepted still there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "children.h"
#include "history/history.h"
#include "history/sink.h"

namespace lumiset::history {
namespace {

using lumiset::testing::Child;
using lumiset::testing::Sample;
using lumiset::testing::TempDir;
using lumiset::testing::Wait;

// Runs SQL on a file directly, as another program (or an older version of ours) would.
void RawSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // No row callback; on failure SQLite allocates the message, and sqlite3_free accepts the null
  // left when there is none.
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Used to compare a file's bytes before and after an attempt to open it.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

// Returns the message of the history Error that f throws, or an empty string when f finishes;
// other exception types go on up.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(LocalHistory, AnswersTheQuestionsAndSurvivesReopening) {
  TempDir dir;
  const std::string path = dir / "sub/folder/history.sqlite3";  // the folders are made
  {
    auto store = OpenLocal(path);
    store->Append(Sample("A", "S1", 0, "done"));
    store->Append(Sample("A", "S2", 86'400'000, "error"));  // the next day
    store->Append(Sample("B", "S1", 86'400'001, "done"));
    auto other = Sample("B", "S3", 86'400'002, "time-out");
    other.ImageSha256 = "cd34";
    store->Append(other);
  }
  auto store = OpenLocal(path);
  // Each record reads as its station and serial, so the order and selection of a query show up as
  // one string.
  auto serials = [&](const Filter& f) {
    std::string s;
    for (const auto& e : store->Query(f)) s += e.Station + e.Serial + " ";
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(Filter&)> set;
    const char* expected;  // newest first
  } cases[] = {
      {"all", [](Filter&) {}, "BS3 BS1 AS2 AS1 "},
      {"serial", [](Filter& f) { f.Serial = "S1"; }, "BS1 AS1 "},
      {"result", [](Filter& f) { f.Result = "done"; }, "BS1 AS1 "},
      {"station", [](Filter& f) { f.Station = "A"; }, "AS2 AS1 "},
      {"since", [](Filter& f) { f.SinceMs = 1'797'500'000'000 + 86'400'001; }, "BS3 BS1 "},
      {"image", [](Filter& f) { f.ImageSha256 = "cd34"; }, "BS3 "},
      {"newest two", [](Filter& f) { f.Limit = 2; }, "BS3 BS1 "},
      {"serial and station",
       [](Filter& f) {
         f.Serial = "S1";
         f.Station = "A";
       },
       "AS1 "},
      {"nothing", [](Filter& f) { f.Serial = "none"; }, ""},
  };
  // The since case shows the bound is inclusive: SinceMs equals BS1's time (base + 86'400'001) and
  // BS1 is listed, while AS2 at base + 86'400'000 is not.
  for (const auto& c : cases) {
    Filter f;
    c.set(f);
    EXPECT_EQ(serials(f), c.expected) << c.name;
  }

  const auto entries = store->Query(BySerial("S2"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Json, Sample("A", "S2", 86'400'000, "error").Json);
  // Sample sets no key, so the store made this 32-character one on Append.
  EXPECT_EQ(entries[0].Key.size(), 32u);

  std::string summary;
  // Four groups: AS1 alone on the first day, and on the second day BS1, AS2 and BS3 split by
  // result or image hash.
  for (const auto& d : store->Summary({})) {
    summary += d.Day + " " + d.Result + " " + d.ImageSha256 + " " + std::to_string(d.Count) + "\n";
  }
  EXPECT_EQ(summary,
            "2026-12-17 done ab12 1\n"
            "2026-12-18 done ab12 1\n"
            "2026-12-18 error ab12 1\n"
            "2026-12-18 time-out cd34 1\n");
}

TEST(LocalHistory, FileOfTheFirstLayoutIsMigrated) {
  TempDir dir;
  const std::string path = dir / "old.sqlite3";
  // The first layout as version 1 wrote it, with two records.
  RawSql(path,
         "CREATE TABLE records(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, kind TEXT NOT "
         "NULL, time_ms INTEGER NOT NULL, run_id TEXT NOT NULL, serial TEXT NOT NULL, result TEXT "
         "NOT NULL, image TEXT NOT NULL, record TEXT NOT NULL);"
         "CREATE INDEX records_serial ON records(serial, time_ms);"
         "CREATE INDEX records_run ON records(run_id);"
         "CREATE INDEX records_time ON records(time_ms);"
         "INSERT INTO records VALUES(1, 'k1', 'update', 5, 'r', 'S1', 'done', 'a.BIN',"
         " '{\"station\":\"line-3\",\"image_sha256\":\"ff00\"}');"
         "INSERT INTO records VALUES(2, 'k2', 'update', 6, 'r', 'S2', 'error', 'a.BIN',"
         " 'not json');"
         "PRAGMA application_id=1280658760; PRAGMA user_version=1;");
  // Opening converts the file: station and image hash are read out of each record's JSON, and a
  // record that is not JSON keeps an empty station instead of stopping the migration.
  auto store = OpenLocal(path);
  const auto migrated = store->Query(ByStation("line-3"));
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0].Serial, "S1");
  EXPECT_EQ(migrated[0].ImageSha256, "ff00");
  EXPECT_EQ(store->Query(BySerial("S2")).at(0).Station, "");
  // A migrated file takes new records next to the two old ones.
  store->Append(Sample("A", "S3", 7));
  EXPECT_EQ(store->Query({}).size(), 3u);
}

TEST(LocalHistory, FilesItCannotUseAreNamedAndLeftAlone) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* says;
  } cases[] = {
      {"damaged",
       [](const std::string& p) {
         // Repeated bytes with no SQLite header at all.
         std::ofstream(p, std::ios::binary) << std::string(8192, '\x5a');
       },
       "damaged or is not a history database"},
      {"another program's",
       [](const std::string& p) { RawSql(p, "CREATE TABLE invoices(n INTEGER);"); },
       "not a history database"},
      {"newer layout",
       [](const std::string& p) {
         // Same application id as the migrated file above, but a user_version above any layout
         // this code writes.
         RawSql(p, "PRAGMA application_id=1280658760; PRAGMA user_version=99;");
       },
       "newer version of this program"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / (std::string(c.name) + ".sqlite3");
    c.make(path);
    const std::string before = Read(path);
    // Both calls sit inside ErrorOf because the refusal may come from opening or from the first
    // write.
    const std::string error = ErrorOf([&] { OpenLocal(path)->Append(Sample("A", "S", 1)); });
    EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    // A byte-for-byte compare: no migration, repair or new table may have touched the file.
    EXPECT_TRUE(Read(path) == before) << c.name << ": the file was changed";
  }
}

TEST(LocalHistory, LockedFileWaitsThenSaysSo) {
  TempDir dir;
  const std::string path = dir / "h.sqlite3";
  OpenLocal(path)->Append(Sample("A", "S0", 0));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  // An exclusive transaction keeps every other connection from writing until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Held longer than the wait: refused, by name.
  auto impatient = OpenLocal(path, LocalOptions{100});
  // The holder has not let go at this point and will not until the thread below is started, so
  // this write must be refused.
  const std::string error = ErrorOf([&] { impatient->Append(Sample("A", "S1", 1)); });
  EXPECT_NE(error.find("locked"), std::string::npos) << error;

  // Let go within the wait: the write goes through.
  std::thread release([&] {
    // The sleep is well inside the longer wait given to the second store, so its write should wait
    // for the lock rather than fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto patient = OpenLocal(path, LocalOptions{20000});
  EXPECT_EQ(ErrorOf([&] { patient->Append(Sample("A", "S2", 2)); }), "");
  release.join();
  // Closed only after join, since the thread still uses holder.
  sqlite3_close(holder);
  // S0 and S2; the refused S1 left nothing behind.
  EXPECT_EQ(patient->Query({}).size(), 2u);
}

// Stations started together on a file nobody has made yet: each one either makes it or finds
// it made, never a half-made file taken for another program's.
TEST(LocalHistory, ProcessesOpeningANewFileAtOnceAllTakeIt) {
  TempDir dir;
  constexpr int kRounds = 40, kEach = 4;
  int failedRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir / ("h" + std::to_string(round) + ".sqlite3");
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t pids[kEach];
    for (int p = 0; p < kEach; ++p) {
      pids[p] = Child([&] {
        // Each child closes its copy of the write end; read returns 0 only once every copy, the
        // parent's included, is closed, so all children start at the same moment.
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) > 0) {
        }
        // An exception thrown here makes the child exit with 99, which counts the round as failed.
        OpenLocal(path)->Append(Sample("P" + std::to_string(p), "S", round));
        return 0;
      });
    }
    close(gate[0]);
    close(gate[1]);  // opens the gate for all of them at once
    bool ok = true;
    // Wait is called before the && so every child is reaped even after one has failed.
    for (pid_t pid : pids) ok = Wait(pid) == 0 && ok;
    // Failed rounds are counted rather than asserted so all 40 rounds run before the test reports.
    if (!ok) ++failedRounds;
    else EXPECT_EQ(OpenLocal(path)->Query({}).size(), std::size_t{kEach});
  }
  EXPECT_EQ(failedRounds, 0);
}

TEST(LocalHistory, TwoProcessesWriteAtOnceAndLoseNothing) {
  TempDir dir;
  const std::string path = dir / "h.sqlite3";
  constexpr int kEach = 300;
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = Child([&] {
      auto store = OpenLocal(path);
      // Each record differs in station and number, so the two processes write 600 distinct
      // records.
      for (int i = 0; i < kEach; ++i) store->Append(Sample("P" + std::to_string(p), "S", i));
      return 0;
    });
  }
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);
  const auto all = OpenLocal(path)->Query({});
  std::set<std::string> keys, records;
  for (const auto& e : all) {
    keys.insert(e.Key);
    records.insert(e.Json);
  }
  EXPECT_EQ(all.size(), 2u * kEach);
  // Distinct keys and JSON equal to the row count: nothing was lost and nothing stored twice.
  EXPECT_EQ(keys.size(), 2u * kEach);
  EXPECT_EQ(records.size(), 2u * kEach);
}

// A disk that fills up: a small file system of its own where the system allows one (root in a
// mount namespace), else a file-size limit, which the kernel enforces the same way. The child
// writes until a write is refused, then opens the file again after room is made.
TEST(LocalHistory, FullDiskIsSaidAndKeepsEveryAcceptedRecord) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A child process, because the namespace, mounts, signal disposition and file-size limit all
  // change the whole process.
  const pid_t pid = Child([&] {
    close(pipe_fds[0]);
    std::string path = dir / "h.sqlite3";
    // Needs privileges; making the mounts private first keeps the 2 MiB tmpfs over the folder from
    // showing outside this namespace.
    bool ownDisk = unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=2m") == 0;
    // With SIGXFSZ ignored, passing the file-size limit makes the write fail with an error instead
    // of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    auto store = OpenLocal(path);
    if (!ownDisk) {
      // 2 << 20 is 2 MiB, the same room the tmpfs gets.
      const rlimit limit{2 << 20, 2 << 20};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    int accepted = 0;
    std::string error;
    for (int i = 0; i < 100000 && error.empty(); ++i) {
      auto e = Sample("A", "S" + std::to_string(i), i);
      // 900 spaces of padding per record, so the 2 MiB are used up long before the 100000 cap.
      e.Json += std::string(900, ' ');
      try {
        store->Append(e);
        ++accepted;
      } catch (const Error& x) {
        error = x.what();
      }
    }
    // The store is closed before room is made, so the reopening below starts from what is on disk.
    store.reset();
    // Room again: every accepted record is there and the file is whole.
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &none);
    if (ownDisk) mount(nullptr, dir.Path().c_str(), nullptr, MS_REMOUNT, "size=4m");
    auto again = OpenLocal(path);
    const auto count = again->Query({}).size();
    again->Append(Sample("A", "after", 0));
    // Error message on the first line, then the accepted count, the count after reopening and the
    // count after one more append; the pipe carries them since the child's memory is its own.
    std::string report = error + "\n" + std::to_string(accepted) + " " + std::to_string(count) +
                         " " + std::to_string(again->Query({}).size());
    if (write(pipe_fds[1], report.data(), report.size()) < 0) return 2;
    return 0;
  });
  // The parent closes its write end, or the read loop below would never see end of file.
  close(pipe_fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  close(pipe_fds[0]);
  ASSERT_EQ(Wait(pid), 0) << report;
  const std::string error = report.substr(0, report.find('\n'));
  // Either message is accepted: the tmpfs and the file-size limit make the write fail in different
  // ways.
  EXPECT_TRUE(error.find("disk is full") != std::string::npos ||
              error.find("could not be read or written") != std::string::npos)
      << error;
  int accepted = 0, count = 0, after = 0;
  std::istringstream(report.substr(report.find('\n') + 1)) >> accepted >> count >> after;
  EXPECT_GT(accepted, 10);
  // Every accepted record survived, and the refused one was not stored.
  EXPECT_EQ(count, accepted);
  EXPECT_EQ(after, accepted + 1);
}

// The sink a program hands its records to: many at once all arrive, in order, with the fields
// the questions use taken from each record; a file it cannot use keeps none and says so.
TEST(HistorySink, StoresEveryRecordItIsGivenOrSaysWhatItCouldNot) {
  TempDir dir;
  const std::string path = dir / "h.sqlite3";
  {
    Sink sink(path, "");
    for (int i = 0; i < 300; ++i) {
      sink.Append(R"({"result":"done","serial":"S)" + std::to_string(i) +
                  R"(","station":"A","image_sha256":"ab","ended":"2026-12-17T09:25:52.345Z"})");
    }
    // A record of another kind; the update query below leaves it out.
    sink.Append(R"({"kind":"run-end","ended":"2026-12-17T09:30:00.000Z"})");
    const auto outcome = sink.Finish();
    EXPECT_EQ(outcome.NotStored, 0) << outcome.StoreError;
  }
  auto store = OpenLocal(path);
  Filter updates;
  updates.Kind = "update";
  const auto all = store->Query(updates);
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.back().Serial, "S0");  // the same time for all: newest first by arrival
  EXPECT_EQ(all.front().Serial, "S299");
  // The time comes from the record's ended field, milliseconds included.
  EXPECT_EQ(all.front().TimeMs, 1797499552345);
  EXPECT_EQ(all.front().Station, "A");
  EXPECT_EQ(all.front().ImageSha256, "ab");
  Filter runs;
  runs.Kind = "run-end";
  EXPECT_EQ(store->Query(runs).size(), 1u);

  const std::string damaged = dir / "damaged.sqlite3";
  // 4096 bytes of text that SQLite cannot take for a database.
  std::ofstream(damaged, std::ios::binary) << std::string(4096, 'x');
  Sink sink(damaged, "");
  sink.Append(R"({"result":"done"})");
  sink.Append(R"({"result":"error"})");
  const auto outcome = sink.Finish();
  // Each record handed to a sink that cannot open its file is counted as not stored, and the
  // reason says the file is damaged.
  EXPECT_EQ(outcome.NotStored, 2);
  EXPECT_NE(outcome.StoreError.find("damaged"), std::string::npos) << outcome.StoreError;
}

}  // namespace
}  // namespace lumiset::history
