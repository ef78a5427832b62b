// A build without SQLite: the history is said to be missing wherever it is asked for.
#include "history/history.h"

namespace lumiset::history {

std::unique_ptr<Store> OpenLocal(const std::string& path, const LocalOptions&) {
  throw Error(path + ": this build keeps no history (built without SQLite)");
}

bool HaveLocal() {
  return false;
}

}  // namespace lumiset::history
