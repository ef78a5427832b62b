/*
 * Runs a Python fake login manager as a child process and reads one line from its standard output
 * to learn either its private bus address or why it cannot run. Closing its standard input in the
 * destructor tells it to stop, and the destructor then reaps it. Inhibitors asks that bus for
 * ListInhibitors on each call, and WaitUntilNoneHeld polls it. ScopedEnv restores or removes an
 * environment variable on destruction, and OpenFileWatch compares /proc/self/fd link targets.
 */
#include "power/fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumiset::testing {

namespace {

// Debian's python3-dbusmock is installed for the system's Python, which a user's own Python
// earlier in PATH may not see.
const char* Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// One line from fd, waiting at most 30 s in all.
std::string ReadLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 100 ms slices so the deadline is rechecked while nothing arrives; on end of file,
    // error or deadline the partial line is returned and the constructor reports it as a failure.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

FakeLogind::FakeLogind(bool withLoginManager) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "no pipes";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child descriptors 0 and 1 without the O_CLOEXEC flag, so only those two pipe
  // ends survive into it.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = LUMISET_FAKE_LOGIND;
  std::vector<char*> argv{const_cast<char*>(Python()), script.data()};
  std::string flag = "--no-login-manager";
  if (!withLoginManager) argv.push_back(flag.data());
  argv.push_back(nullptr);
  const int r = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so the child's exit gives ReadLine end of file and closing
  // stdin_ later gives the child end of file.
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  if (r != 0) {
    // Reset so the destructor does not wait for a child that never started, while still closing
    // stdin_.
    pid_ = -1;
    close(out[0]);
    skip_ = "python3 is not installed";
    return;
  }
  const std::string line = ReadLine(out[0]);
  close(out[0]);
  // 8 and 5 are the lengths of the "ADDRESS " and "SKIP " prefixes.
  if (line.rfind("ADDRESS ", 0) == 0) {
    address_ = line.substr(8);
  } else if (line.rfind("SKIP ", 0) == 0) {
    skip_ = line.substr(5);
  } else {
    failure_ = "the fake login manager did not start: " + line;
  }
}

FakeLogind::~FakeLogind() {
  if (stdin_ >= 0) close(stdin_);  // its signal to stop
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::vector<ListedInhibitor> FakeLogind::Inhibitors() const {
  std::vector<ListedInhibitor> listed;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) throw std::runtime_error("sd_bus_new");
  sd_bus_set_address(bus, address_.c_str());
  sd_bus_set_bus_client(bus, 1);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
  sd_bus_message* reply = nullptr;
  int r = sd_bus_start(bus);
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
  }
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
  while (r >= 0) {
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    // Returns 0 at the end of the array, which ends the loop without an error; uid and pid are
    // read only to advance past them.
    r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r <= 0) break;
    listed.push_back({what, who, why, mode});
  }
  // Copied before the error is freed; the reply and the bus are released on every path before any
  // throw.
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  if (r < 0) throw std::runtime_error("ListInhibitors failed: " + message);
  return listed;
}

bool FakeLogind::WaitUntilNoneHeld() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms; a failed bus call throws out of here rather than counting as none held.
  while (!Inhibitors().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // An existing variable, even an empty one, is restored on destruction; an absent one is unset.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void OpenFileWatch::Remember(int fd) {
  // The link target, such as "pipe:[1234]", names the open file itself, so a duplicate descriptor
  // still matches.
  target_ = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}

bool OpenFileWatch::StillOpen() const {
  std::error_code ec;
  // The error_code overloads keep a descriptor that closes during the scan from throwing; it is
  // then skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string() == target_) return true;
  }
  return false;
}

}  // namespace lumiset::testing
