#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include "cli/platform.h"

namespace lumiset::cli {

namespace {

volatile std::sig_atomic_t g_signal = 0;
// Touched only by the handler, which both signals block while it runs.
long long g_firstAtMs = 0;

long long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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

}  // namespace

const volatile std::sig_atomic_t* InstallStopHandlers() {
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return &g_signal;
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

int StderrColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace lumiset::cli
