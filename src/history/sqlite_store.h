// The station's file: SQLite in WAL mode, one transaction per record, a busy timeout so that
// several processes of one station write at once. Besides the Store calls it keeps, for each
// server it forwards to, the last record that server acknowledged.
#pragma once

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "history/history.h"

namespace lumiset::history {

class SqliteStore : public Store {
 public:
  SqliteStore(const std::string& path, const LocalOptions& options);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  void Append(Entry entry) override;
  void AppendAll(std::vector<Entry> entries) override;
  std::vector<Entry> Query(const Filter& filter) override;
  std::vector<DayCount> Summary(const Filter& filter) override;
  std::string Where() const override { return path_; }

  // The records after the one the target acknowledged last, oldest first, with their row ids.
  std::vector<std::pair<std::int64_t, Entry>> After(const std::string& target, std::size_t limit);
  std::int64_t CountAfter(const std::string& target);
  void Acknowledge(const std::string& target, std::int64_t id);

 private:
  [[noreturn]] void Fail(const std::string& what, int code) const;
  void Exec(const char* sql, const char* what = "opening");
  std::int64_t ReadInt(const char* sql);
  void CheckOwner();
  void UseWal(int waitMs);
  void Migrate();

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace lumiset::history
