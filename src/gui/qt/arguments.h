// The window's command line: --help and --version answer without any window, FILE.BIN starts
// with that image chosen, --simulate SPEC puts one simulated device in place of the system's.
// Qt's own options (-platform, -style ...) are taken out by QApplication before the strict
// parse, so the early parse (before any display is touched) looks only for what it must
// answer at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/sim_model.h"

namespace lumiset {

struct WindowArguments {
  bool Help = false;
  bool Version = false;
  std::optional<SimOptions> Simulate;
  std::optional<std::string> File;
  std::optional<std::string> Error;  // a usage error, for standard error (exit 64)
};

inline constexpr int kWindowUsageError = 64;

// Before QApplication: --help, --version and a bad --simulate SPEC. Anything it does not
// know may be Qt's and is passed over.
WindowArguments ParseEarlyWindowArguments(const std::vector<std::string>& args);
// After QApplication has removed its own options: every argument must be ours, and at most
// one image is named.
WindowArguments ParseWindowArguments(const std::vector<std::string>& args);

std::string WindowUsage(const std::string& program);
std::string WindowVersion(const std::string& program);

}  // namespace lumiset
