// Other processes for the tests that write one database from several at once: each child runs
// a function and exits with what it returned.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "history/history.h"

namespace lumiset::testing {

inline pid_t Child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child %d: %s\n", static_cast<int>(getpid()), e.what());
    }
    std::_Exit(code);
  }
  return pid;
}

// The child's exit code; -1 when a signal ended it.
inline int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder of its own for each test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/lumiset-history-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A record as lumiset-flash would hand it over.
inline history::Entry Sample(const std::string& station, const std::string& serial, int n,
                             const std::string& result = "done") {
  history::Entry e;
  e.TimeMs = 1'797'500'000'000 + n;
  e.RunId = "run-" + station;
  e.Station = station;
  e.Serial = serial;
  e.Result = result;
  e.Image = "fw.BIN";
  e.ImageSha256 = "ab12";
  e.Json = R"({"result":")" + result + R"(","serial":")" + serial + R"(","station":")" + station +
           R"(","n":)" + std::to_string(n) + "}";
  return e;
}

}  // namespace lumiset::testing
