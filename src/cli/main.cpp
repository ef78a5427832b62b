// lumiset-flash: the command-line front end.
#include <exception>
#include <iostream>
#include <string_view>

#include "cli/args.h"
#include "cli/flash.h"
#include "cli/history_command.h"
#include "cli/outcome.h"
#include "cli/platform.h"
#include "link/system_hid.h"
#include "update/services.h"

namespace {

// A failed write left standard output failed: the output a script relies on is incomplete.
// Standard error carries only what the record and the exit code say as well: losing it alone
// loses nothing the run needed.
int WithOutputChecked(int code) {
  std::cout.flush();
  std::cerr.flush();
  if (std::cout.good()) return code;
  if (std::cerr.good()) {
    std::cerr << "lumiset-flash: standard output could not be written; what was printed there "
                 "is lost"
              << std::endl;
  }
  return lumiset::cli::WithOutputLost(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumiset;
  // First of all: no file opened later may become standard output or error.
  const cli::ClosedStreams closed = cli::PrepareStandardStreams();
  // What goes to a stream that was closed is lost, as after a failed write.
  if (closed.Out) std::cout.setstate(std::ios::badbit);
  if (closed.Err) std::cerr.setstate(std::ios::badbit);
#ifdef _WIN32
  std::vector<std::string> utf8 = cli::StartUtf8Console();
  std::vector<char*> utf8Argv;
  for (std::string& arg : utf8) utf8Argv.push_back(arg.data());
  utf8Argv.push_back(nullptr);
  if (!utf8.empty()) {
    argc = static_cast<int>(utf8.size());
    argv = utf8Argv.data();
  }
#endif
  // An image's name ends in .BIN, so this word is never one.
  if (argc > 1 && std::string_view(argv[1]) == "history") {
    return WithOutputChecked(cli::RunHistoryCommand(argc - 1, argv + 1, std::cout, std::cerr));
  }
  const cli::ParsedArgs parsed = cli::ParseArgs(argc, argv, std::cout, std::cerr);
  if (!parsed.Options) return WithOutputChecked(parsed.Exit);

  SystemClock clock;
  const cli::FlashEnv env{.Out = std::cout,
                          .Err = std::cerr,
                          .Time = clock,
                          .Terminal = cli::StderrIsTerminal(),
                          .Size = cli::StderrTerminalSize,
                          .SystemController = MakeSystemHidController,
                          .Interrupt = cli::InstallStopHandlers(),
                          .ProgramName = "lumiset-flash"};
  int code = cli::exit_code::Software;
  try {
    code = parsed.Options->List ? cli::ListDevices(*parsed.Options, env)
                                : cli::RunFlash(*parsed.Options, env);
  } catch (const std::exception& e) {
    // Whatever slipped through is said plainly; sysexits' internal software error.
    std::cerr << "lumiset-flash: " << e.what() << '\n';
  }
  return WithOutputChecked(code);
}
