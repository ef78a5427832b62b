// The window program's command line, the same for every toolkit: --help, --version (-V) and
// usage errors answer at once, before any window or display is touched; FILE.BIN starts with
// that image chosen; --simulate SPEC puts one simulated device in place of the system's.
// A toolkit's own options (Qt's -platform, -style ...) are named by the toolkit and passed
// over, so the whole command line is checked before the toolkit starts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// An option the toolkit takes itself, written without dashes ("platform"). It is accepted
// with one or two dashes; one that takes a value also as "-name=value".
struct ToolkitOption {
  std::string_view Name;
  bool TakesValue = false;
};

// Every argument must be ours or the toolkit's, and at most one image is named.
WindowArguments ParseWindowArguments(const std::vector<std::string>& args,
                                     std::span<const ToolkitOption> toolkit = {});

// What --help prints; toolkitNote (one paragraph) says which toolkit options are accepted.
std::string WindowUsage(const std::string& program, std::string_view toolkitNote = {});
std::string WindowVersion(const std::string& program);

}  // namespace lumiset
