#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli/platform.h"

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

}  // namespace lumiset::cli
