/*
 * Parses the window's command line with one loop in two modes. The early mode skips everything it
 * does not know, file names included, and only sets help, version and the --simulate options or
 * their error. The strict mode also takes one image file and rejects unknown options. Parsing runs
 * to the end after an error, so a later --help or --version still sets its flag.
 */
#include "gui/qt/arguments.h"

#include <stdexcept>
#include <string_view>

#ifndef LUMISET_VERSION
// The version shown when the build does not define one.
#define LUMISET_VERSION "0"
#endif

namespace lumiset {

namespace {

WindowArguments Parse(const std::vector<std::string>& args, bool strict) {
  WindowArguments parsed;
  auto fail = [&](std::string why) {
    // Keeps only the first error.
    if (!parsed.Error) parsed.Error = std::move(why);
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // After "--", a lone "-" or any word without a leading dash is an image name.
    if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
      if (!strict) continue;
      if (parsed.File) {
        fail("only one image can be chosen; \"" + std::string(arg) + "\" is a second one");
      } else {
        parsed.File = std::string(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.Help = true;
      continue;
    }
    if (arg == "--version") {
      parsed.Version = true;
      continue;
    }
    std::string setup;
    if (arg == "--simulate") {
      if (i + 1 >= args.size()) {
        fail("--simulate needs a device SPEC, e.g. --simulate 0 or --simulate 1,mask=5");
        continue;
      }
      // The next argument is taken as SPEC even when it starts with a dash.
      setup = args[++i];
    } else if (arg.starts_with("--simulate=")) {
      setup = arg.substr(std::string_view("--simulate=").size());
    } else {
      if (strict) fail("unknown option " + std::string(arg) + " (see --help)");
      continue;
    }
    try {
      // A later --simulate replaces an earlier one.
      parsed.Simulate = ParseSimSpec(setup);
    } catch (const std::exception& e) {
      fail("bad --simulate SPEC \"" + setup + "\": " + e.what());
    }
  }
  return parsed;
}

}  // namespace

WindowArguments ParseEarlyWindowArguments(const std::vector<std::string>& args) {
  return Parse(args, false);
}

WindowArguments ParseWindowArguments(const std::vector<std::string>& args) {
  return Parse(args, true);
}

std::string WindowUsage(const std::string& program) {
  return "Usage: " + program +
         " [--simulate SPEC] [FILE.BIN]\n"
         "\n"
         "Writes a firmware image into a Lumiset USB HID device (USB vendor 0416, product\n"
         "0277, FE02 or FE01) through one window: choose the image with \"...\", connect,\n"
         "pick a target and press Start.\n"
         "\n"
         "  FILE.BIN         start with this image chosen, as if picked with \"...\"\n"
         "  --simulate SPEC  use one simulated device instead of the system's devices\n"
         "  -h, --help       show this help and exit\n"
         "  --version        show the version and exit\n"
         "\n"
         "An image file dropped on the window is chosen the same way. Qt's own options\n"
         "(-platform, -style ...) are accepted too.\n"
         "\n"
         "--simulate SPEC: " +
         SimSpecHelp() + "\n";
}

std::string WindowVersion(const std::string& program) {
  // Literal concatenation; e.g. program "x" without a defined version gives "x 0\n".
  return program + " " LUMISET_VERSION "\n";
}

}  // namespace lumiset
