// lumiset-flash: the command-line front end.
#include <csignal>
#include <cstdio>
#include <iostream>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli/args.h"
#include "cli/flash.h"
#include "link/system_hid.h"
#include "update/services.h"

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnSignal(int signal) {
  g_signal = signal;
  // A second one ends the program at once.
  std::signal(signal, SIG_DFL);
}

bool StdoutIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumiset;
  const cli::ParsedArgs parsed = cli::ParseArgs(argc, argv, std::cout, std::cerr);
  if (!parsed.Options) return parsed.Exit;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  SystemClock clock;
  const cli::FlashEnv env{.Out = std::cout,
                          .Err = std::cerr,
                          .Time = clock,
                          .Progress = StdoutIsTerminal(),
                          .SystemController = MakeSystemHidController,
                          .Interrupt = &g_signal,
                          .ProgramName = "lumiset-flash"};
  return parsed.Options->List ? cli::ListDevices(*parsed.Options, env)
                              : cli::RunFlash(*parsed.Options, env);
}
