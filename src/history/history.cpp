/*
 * Opens the station's record file as a SqliteStore; this build always reports having the local
 * store.
 */
#include "history/history.h"

#include "history/sqlite_store.h"

namespace lumiset::history {

std::unique_ptr<Store> OpenLocal(const std::string& path, const LocalOptions& options) {
  return std::make_unique<SqliteStore>(path, options);
}

bool HaveLocal() {
  return true;
}

}  // namespace lumiset::history
