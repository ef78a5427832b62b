// The record history from the command line: every record of a run in the station's file, the
// questions `lumiset-flash history` answers, a file or server that lets the run down (the
// update goes on, the exit code says what is missing), and a shared server fed from a station.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "process.h"

#ifdef LUMISET_TEST_POSTGRESQL
#include "../history/pg_cluster.h"
#endif

namespace lumiset::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kImageBytes = 393216;

// Joins two line lists by copying into the by-value first operand, so the output of two runs can
// be compared as one list.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The update records among a run's lines (the run's start and end records have a kind).
std::vector<std::string> Updates(const std::vector<std::string>& lines) {
  // A line counts as an update record only when the text `"kind":` is absent, which leaves out the
  // start and end records of each run.
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("\"kind\":") == std::string::npos) out.push_back(l);
  }
  return out;
}

class HistoryCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id so that test processes running side by side get
    // separate folders; removing it first clears anything a previous process with the same id left
    // behind.
    dir_ = fs::temp_directory_path() / ("lumiset-history-cli-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The program's default history goes here, never into the user's own data folder.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    // The image is kImageBytes bytes of 0x5a; a second image made from another byte value gets a
    // different checksum, so the history treats it as a different image.
    std::ofstream(dir_ / "fw.BIN", std::ios::binary) << std::string(kImageBytes, '\x5a');
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The simulated variant 1 device with serial AB12 is put first and the image last, so the
  // caller's options land between them.
  ProcessResult Flash(std::vector<std::string> args) {
    args.insert(args.begin(), {"--simulate", "1,serial=AB12"});
    args.push_back("fw.BIN");
    return RunFlash(args, dir_);
  }
  ProcessResult History(std::vector<std::string> args) {
    args.insert(args.begin(), "history");
    return RunFlash(args, dir_);
  }
  // This path follows from the XDG_DATA_HOME set in SetUp, so it exists only if a run used the
  // default history.
  fs::path DefaultFile() const { return dir_ / "data/lumiset-updater/history.sqlite3"; }

  fs::path dir_;
};

TEST_F(HistoryCli, EveryRecordOfARunIsKeptAndAnswered) {
  const auto one = Flash({"--json"});
  ASSERT_EQ(one.Exit, 0) << one.Err;
  const auto station = RunFlash({"--simulate", "1,serial=CD34", "--simulate",
                                 "1,serial=EF56,bad-channel=1", "--all", "--json", "fw.BIN"},
                                dir_);
  // Exit 1 comes from EF56, whose simulated bad channel fails its update while CD34 still
  // completes.
  ASSERT_EQ(station.Exit, 1) << station.Err;
  ASSERT_TRUE(fs::exists(DefaultFile()));

  // The same lines as the runs printed for their updates.
  const auto all = History({"--json"});
  EXPECT_EQ(all.Exit, 0) << all.Err;
  // One record each for AB12, CD34 and EF56.
  const std::vector<std::string> printed = Updates(one.OutLines() + station.OutLines());
  EXPECT_EQ(printed.size(), 3u);
  auto kept = all.OutLines();
  // Sets ignore the order the listing uses, and the size check then catches a record that is kept
  // twice, which the set alone would hide.
  EXPECT_EQ(std::set(kept.begin(), kept.end()), std::set(printed.begin(), printed.end()));
  EXPECT_EQ(kept.size(), printed.size());

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> serials;  // in the listing's order
  } cases[] = {
      {{"--serial", "AB12"}, {"AB12"}},
      {{"--result", "error"}, {"EF56"}},
      {{"--since", "2000-01-01"}, {"AB12", "CD34", "EF56"}},
      {{"--since", "2999-01-01T00:00"}, {}},
      {{"--limit", "1", "--serial", "CD34"}, {"CD34"}},
  };
  // Each filter is run as CSV; the listing's order is not checked, because the serials are sorted
  // before comparing, so the expected lists must already be sorted.
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--csv");
    const auto r = History(args);
    ASSERT_EQ(r.Exit, 0) << r.Err;
    const auto lines = r.OutLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "time,station,serial,result,image,image_sha256,run_id");
    std::vector<std::string> serials;
    // Starting at 1 skips the header; only the first three comma-separated fields are read, and
    // the third is the serial.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::stringstream row(lines[i]);
      std::string time, stationName, serial;
      std::getline(row, time, ',');
      std::getline(row, stationName, ',');
      std::getline(row, serial, ',');
      serials.push_back(serial);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, c.serials) << c.args[0];
  }

  const auto summary = History({"--summary", "--csv"});
  ASSERT_EQ(summary.Exit, 0) << summary.Err;
  const auto lines = summary.OutLines();
  // The header, one done row counting AB12 and CD34, and one error row for EF56, all with the same
  // image checksum.
  ASSERT_EQ(lines.size(), 3u) << summary.Out;
  EXPECT_EQ(lines[0], "day,result,image_sha256,count");
  EXPECT_NE(lines[1].find(",done,"), std::string::npos) << lines[1];
  // rfind of the last comma gives the count column, ",2".
  EXPECT_EQ(lines[1].substr(lines[1].rfind(',')), ",2");
  EXPECT_NE(lines[2].find(",error,"), std::string::npos) << lines[2];
}

TEST_F(HistoryCli, SkipPassedRefusesABoardAlreadyDoneWithThisImage) {
  ASSERT_EQ(Flash({}).Exit, 0);  // AB12 done
  // CD34 gets an error record here, so skip-passed must not count it as passed later.
  ASSERT_EQ(RunFlash({"--simulate", "1,serial=CD34,bad-channel=1", "fw.BIN"}, dir_).Exit, 1);
  // AB12 again: refused, nothing sent; CD34 failed before, so it is updated; EF56 is new.
  const auto r = RunFlash({"--skip-passed", "--all", "--json", "--simulate", "1,serial=AB12",
                           "--simulate", "1,serial=CD34", "--simulate", "1,serial=EF56", "fw.BIN"},
                          dir_);
  // Exit 6 reports that a board was refused, even though the other two were updated.
  EXPECT_EQ(r.Exit, 6) << r.Err;
  EXPECT_NE(r.Err.find("AB12 already has \"Process Done!!\" with this image"), std::string::npos)
      << r.Err;
  std::string results;
  for (const auto& line : Updates(r.OutLines())) {
    for (const char* serial : {"AB12", "CD34", "EF56"}) {
      if (line.find(std::string("\"serial\":\"") + serial) == std::string::npos) continue;
      // Adding 10 skips past the text `"result":"` to the start of the value, which ends at the
      // next double quote.
      const auto at = line.find("\"result\":\"") + 10;
      results += std::string(serial) + "=" + line.substr(at, line.find('"', at) - at) + " ";
    }
  }
  // The devices may print in any order, so only the length of the collected text is pinned;
  // together with the two finds it leaves room only for "EF56=done ".
  EXPECT_EQ(results.size(), std::string("AB12=already-done CD34=done EF56=done ").size())
      << results;
  EXPECT_NE(results.find("AB12=already-done"), std::string::npos) << results;
  EXPECT_NE(results.find("CD34=done"), std::string::npos) << results;

  // Another image is another update.
  std::ofstream(dir_ / "other.BIN", std::ios::binary) << std::string(kImageBytes, '\x3c');
  // other.BIN has different bytes and so a different checksum, which means AB12 has no passed
  // record for it and is written.
  EXPECT_EQ(RunFlash({"--skip-passed", "--simulate", "1,serial=AB12", "other.BIN"}, dir_).Exit, 0);
  // Without the option the board is written again.
  EXPECT_EQ(Flash({}).Exit, 0);
}

TEST_F(HistoryCli, NoHistoryKeepsNoneAndAnotherFileIsUsedAsNamed) {
  ASSERT_EQ(Flash({"--no-history"}).Exit, 0);
  // --no-history must not create the default data folder at all.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  ASSERT_EQ(Flash({"--history", "line.sqlite3"}).Exit, 0);
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  const auto r = History({"--history", "line.sqlite3", "--csv"});
  // A relative history name resolves in the run folder; its listing holds the header and the one
  // update.
  EXPECT_EQ(r.OutLines().size(), 2u) << r.Out << r.Err;
  const auto none = History({});
  EXPECT_EQ(none.Exit, 0);
  // The default file was never created, so the listing still exits 0 and only notes that there is
  // no history yet.
  EXPECT_NE(none.Err.find("no history yet"), std::string::npos) << none.Err;
}

TEST_F(HistoryCli, FileThatCannotBeUsedStopsNoUpdateAndIsSaid) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> args;
    int exit;
    const char* says;
  } cases[] = {
      {"damaged", std::string(4096, 'x'), {"--json"}, 74, "damaged or is not a history database"},
      {"the image", "", {"--json", "--history", "fw.BIN"}, 64, "names the image file"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_ / "damaged.sqlite3";
    // Only the damaged case writes a file; the image case leaves content empty and points
    // --history at fw.BIN through its own arguments.
    if (!c.content.empty()) std::ofstream(file, std::ios::binary) << c.content;
    auto args = c.args;
    if (c.content.size()) args.insert(args.end(), {"--history", file.string()});
    const auto r = Flash(args);
    // Exit 74 is used for a file that is not a history database and 64 for a history that names
    // the image file, while the update itself still runs.
    EXPECT_EQ(r.Exit, c.exit) << c.name << ": " << r.Err;
    EXPECT_NE(r.Err.find(c.says), std::string::npos) << c.name << ": " << r.Err;
    // The record is printed even though it could not be stored.
    EXPECT_EQ(Updates(r.OutLines()).size(), 1u) << c.name << ": the record is still printed";
    if (!c.content.empty()) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      // The unusable file must be left byte for byte as it was.
      EXPECT_TRUE(s.str() == c.content) << c.name << ": the file was changed";
    }
  }
  // The image is as it was.
  EXPECT_EQ(fs::file_size(dir_ / "fw.BIN"), kImageBytes);
}

TEST_F(HistoryCli, ServerAwayMeansNotYetSharedAndTheRecordWaits) {
  // Port 1 on the loopback address refuses the connection, and connect_timeout keeps the wait
  // short if it does not.
  const auto r = Flash({"--history", "postgresql://x@127.0.0.1:1/line?connect_timeout=5"});
  // Exit 75 means the update succeeded but its record was not shared.
  EXPECT_EQ(r.Exit, 75) << r.Err;
  EXPECT_NE(r.Out.find("Process Done!!"), std::string::npos) << r.Out;
  EXPECT_NE(r.Err.find("Connection refused"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("records not yet shared"), std::string::npos) << r.Err;
  // A failed update keeps its own code.
  const auto failed = RunFlash(
      {"--simulate", "1,bad-channel=1", "--history", "postgresql://x@127.0.0.1:1/line", "fw.BIN"},
      dir_);
  // The update's own failure code 1 wins over the unshared-record code 75.
  EXPECT_EQ(failed.Exit, 1) << failed.Err;
  // Both updates are in the default local file, which is where records wait when the server could
  // not be reached.
  EXPECT_EQ(History({"--csv"}).OutLines().size(), 3u);  // the header and the two updates
}

#ifdef LUMISET_TEST_POSTGRESQL
TEST_F(HistoryCli, StationRecordsReachTheSharedServer) {
  const std::string bin = PgCluster::FindBin();
  if (bin.empty()) {
    // Setting LUMISET_REQUIRE_POSTGRESQL turns a missing server into a failure instead of a skip.
    if (std::getenv("LUMISET_REQUIRE_POSTGRESQL")) FAIL() << "the PostgreSQL server is missing";
    GTEST_SKIP() << "the PostgreSQL server is not installed (Debian package postgresql)";
  }
  PgCluster cluster(bin);
  ASSERT_EQ(cluster.Start(), "");
  ASSERT_EQ(cluster.CreateDatabase("line"), "");
  // The empty host part plus the host query parameter connects through the cluster's socket folder
  // rather than TCP.
  const std::string url = "postgresql://" + std::string(PgCluster::kUser) + ":" +
                          PgCluster::kPassword + "@/line?host=" + cluster.SocketDir();

  // Written while the server is away, then sent with the next run: each once.
  ASSERT_EQ(cluster.Stop(), "");
  // With the server stopped the update succeeds but exits 75, leaving its record waiting.
  ASSERT_EQ(Flash({"--history", url}).Exit, 75);
  ASSERT_EQ(cluster.Start(), "");
  const auto r = Flash({"--history", url, "--json"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  const auto shared = History({"--history", url, "--json"});
  EXPECT_EQ(shared.Exit, 0) << shared.Err;
  // Two records: the one that waited and the one from this run.
  EXPECT_EQ(shared.OutLines().size(), 2u) << shared.Out;
  EXPECT_EQ(shared.OutLines().back(), Updates(r.OutLines()).back());
  // Listing a second time still shows two, so the record that waited was sent only once.
  EXPECT_EQ(History({"--history", url, "--json"}).OutLines().size(), 2u);

  const auto wrong = Flash({"--history", "postgresql://" + std::string(PgCluster::kUser) +
                                             ":nope@/line?host=" + cluster.SocketDir()});
  EXPECT_EQ(wrong.Exit, 75);
  EXPECT_NE(wrong.Err.find("password authentication failed"), std::string::npos) << wrong.Err;
  // The error text must not repeat the wrong password given in the URL.
  EXPECT_EQ(wrong.Err.find("nope"), std::string::npos) << "the password is printed";
}
#endif

}  // namespace
}  // namespace lumiset::testing
