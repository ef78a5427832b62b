// Whether two names the run reads or writes are one file.
#pragma once

#include <string>

namespace lumiset::cli {

// Whether two names are one file: the same file (also through a hard link), or the same place
// once the folders are resolved (links, "..", "."), also for a file that does not exist yet.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace lumiset::cli
