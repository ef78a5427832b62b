// lumiset-flash's command line.
#pragma once

#include <optional>
#include <ostream>

#include "cli/flash.h"

namespace lumiset::cli {

struct ParsedArgs {
  std::optional<FlashOptions> Options;  // nothing: exit at once with Exit
  int Exit = 0;
};

// "lumiset-flash 1.25": the name and the version the packages carry.
std::string VersionText();

// Help and version go to out; a usage error is one line on err with exit code 64.
ParsedArgs ParseArgs(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace lumiset::cli
