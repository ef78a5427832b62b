// lumiset-flash: the command-line front end.
#include <iostream>

#include "cli/args.h"
#include "cli/flash.h"
#include "cli/platform.h"
#include "link/system_hid.h"
#include "update/services.h"

int main(int argc, char** argv) {
  using namespace lumiset;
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
  return parsed.Options->List ? cli::ListDevices(*parsed.Options, env)
                              : cli::RunFlash(*parsed.Options, env);
}
