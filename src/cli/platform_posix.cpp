#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>

#include "cli/platform.h"

extern char** environ;

namespace lumiset::cli {

namespace {

// Lock-free, so the handler may store it.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Touched only by the handler, which the stop signals block while it runs.
long long g_firstAtMs = 0;
std::atomic<long long> g_clockOffsetMs{0};
static_assert(std::atomic<long long>::is_always_lock_free);

long long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + g_clockOffsetMs;
}

extern "C" void OnStopSignal(int signal) {
  if (g_signal == 0) {
    g_firstAtMs = MonotonicMs();
    g_signal = signal;
    return;
  }
  if (MonotonicMs() - g_firstAtMs <= kSameRequestSeconds * 1000LL) return;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

ClosedStreams PrepareStandardStreams() {
  ClosedStreams closed;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) closed.Out = true;
    if (fd == 2) closed.Err = true;
    // open() takes the lowest free descriptor, which is this one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return closed;
}

const std::atomic<int>* InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);
  return &g_signal;
}

void AdvanceStopClockForTest(long long ms) {
  g_clockOffsetMs += ms;
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

TerminalSize StderrTerminalSize() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_col, size.ws_row};
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) close(fd_);
}

bool AppendFile::Open(const std::string& path) {
  path_ = path;
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = "cannot write the log file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool AppendFile::WriteLine(const std::string& line) {
  if (fd_ < 0) return false;
  const std::string whole = line + '\n';
  // O_APPEND puts the one write at the end as a whole, whoever else appends to the file.
  ssize_t written = -1;
  do {
    written = write(fd_, whole.data(), whole.size());
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(whole.size())) {
    error_ = "cannot write the log file " + path_ + ": " +
             (written < 0 ? std::strerror(errno) : "only part of a record was written");
    return false;
  }
  // A pipe or a terminal has nothing to put on disk (EINVAL).
  if (fsync(fd_) != 0 && errno != EINVAL) {
    error_ = "cannot write the log file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

HookOutcome RunHookCommand(const std::string& command, const std::string& input,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           double timeoutSeconds) {
  HookOutcome outcome;
  // The environment is made here, before the child exists: between fork and exec only
  // async-signal-safe calls are allowed, and the other threads go on meanwhile.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
      return var.size() > kv.first.size() && var.substr(0, kv.first.size()) == kv.first &&
             var[kv.first.size()] == '=';
    });
    if (!replaced) vars.emplace_back(var);
  }
  for (const auto& [key, value] : env) vars.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    outcome.Error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // Its output would mix with the records on standard output.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so a time-out ends whatever it started too; the stop signals' default
  // actions, which this program changes for itself.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  std::string shell = "/bin/sh", dashC = "-c", text = command;
  char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  if (spawned != 0) {
    close(in[1]);
    outcome.Error = std::string("cannot start /bin/sh: ") + std::strerror(spawned);
    return outcome;
  }
  outcome.Started = true;
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                            std::chrono::duration<double>(timeoutSeconds));
  // The input goes in as the command takes it; a command that never reads it cannot hold
  // this thread past its time.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < input.size() && Steady::now() < deadline) {
    const ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // it closed its input: fine
    pollfd out{in[1], POLLOUT, 0};
    poll(&out, 1, 20);
  }
  close(in[1]);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      outcome.Error = std::string("cannot wait for the command: ") + std::strerror(errno);
      return outcome;
    }
    if (Steady::now() >= deadline) {
      outcome.TimedOut = true;
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  outcome.ExitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                     : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                           : -1;
  return outcome;
}

}  // namespace lumiset::cli
