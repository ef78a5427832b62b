// lumiset-flash: the command-line front end.
#include <exception>
#include <iostream>

#include "cli/args.h"
#include "cli/flash.h"
#include "cli/platform.h"
#include "link/system_hid.h"
#include "update/services.h"

int main(int argc, char** argv) {
  using namespace lumiset;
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
  const cli::ParsedArgs parsed = cli::ParseArgs(argc, argv, std::cout, std::cerr);
  if (!parsed.Options) return parsed.Exit;

  SystemClock clock;
  const cli::FlashEnv env{.Out = std::cout,
                          .Err = std::cerr,
                          .Time = clock,
                          .Terminal = cli::StderrIsTerminal(),
                          .Columns = cli::StderrColumns(),
                          .SystemController = MakeSystemHidController,
                          .Interrupt = cli::InstallStopHandlers(),
                          .ProgramName = "lumiset-flash"};
  try {
    return parsed.Options->List ? cli::ListDevices(*parsed.Options, env)
                                : cli::RunFlash(*parsed.Options, env);
  } catch (const std::exception& e) {
    // Whatever slipped through is said plainly; sysexits' internal software error.
    std::cerr << "lumiset-flash: " << e.what() << '\n';
    return 70;
  }
}
