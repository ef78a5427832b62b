#include "cli/same_file.h"

#include <filesystem>
#include <system_error>

#include "image/file_name.h"

namespace lumiset::cli {

namespace {

namespace fs = std::filesystem;

fs::path ResolvedPath(const std::string& name) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(PathFromUtf8(name), ec);
  if (ec) return PathFromUtf8(name).lexically_normal();
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Hard links are one file under two names that no resolving brings together.
  if (fs::equivalent(PathFromUtf8(a), PathFromUtf8(b), ec) && !ec) return true;
  return ResolvedPath(a) == ResolvedPath(b);
}

}  // namespace lumiset::cli
