// A fake login manager on a private system bus (fake_logind.py, run as a child process), and
// what it lists as held. The child ends when this object closes its standard input.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lumiset::testing {

struct ListedInhibitor {
  std::string What, Who, Why, Mode;
  bool operator==(const ListedInhibitor&) const = default;
};

class FakeLogind {
 public:
  // withLoginManager false: the bus alone, nobody owning the login manager's name.
  explicit FakeLogind(bool withLoginManager = true);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Empty when it runs; otherwise why not (missing packages: the test skips).
  const std::string& SkipReason() const { return skip_; }
  // Set when it should have run and did not (the test fails).
  const std::string& Failure() const { return failure_; }
  const std::string& Address() const { return address_; }

  // The inhibitors the login manager holds now.
  std::vector<ListedInhibitor> Inhibitors() const;
  // Waits (up to 10 s) until it holds none: it sees a closed descriptor a moment later.
  bool WaitUntilNoneHeld() const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
  std::string skip_;
  std::string failure_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Whether any descriptor of this process still refers to the same open file as `fd` did when
// `Remember` saw it.
class OpenFileWatch {
 public:
  void Remember(int fd);
  bool StillOpen() const;

 private:
  std::string target_;  // what /proc/self/fd/N points at, e.g. "pipe:[1234]"
};

}  // namespace lumiset::testing
