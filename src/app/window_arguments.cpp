/*
 * Parses the window program's arguments in one pass without stopping at a problem. The first error
 * is kept and later ones are dropped, while Help, Version, File and Simulate are still filled from
 * whatever could be read. Our options are matched by exact text, and --simulate takes its spec
 * either from the next argument or after '='. Any other dashed argument must name a toolkit
 * option, whose value is skipped over unchecked. WindowUsage and WindowVersion only build text;
 * printing and exit codes are left to the caller.
 */
#include "app/window_arguments.h"

#include <stdexcept>

#ifndef LUMISET_VERSION
// Used when the build defines no version.
#define LUMISET_VERSION "0"
#endif

namespace lumiset {

namespace {

// The toolkit option `arg` names, if any; *inlineValue tells whether it carries "=value".
const ToolkitOption* ToolkitOptionOf(std::string_view arg, std::span<const ToolkitOption> toolkit,
                                     bool* inlineValue) {
  // "-platform" and "--platform" both give "platform"; callers only pass arguments longer than a
  // lone "-".
  std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
  const auto eq = name.find('=');
  *inlineValue = eq != std::string_view::npos;
  // "-style=x" gives the name "style", with inlineValue set.
  if (*inlineValue) name = name.substr(0, eq);
  for (const ToolkitOption& option : toolkit) {
    // An option that takes no value is not matched when written with "=value", so that form is
    // reported as unknown.
    if (option.Name == name && (option.TakesValue || !*inlineValue)) return &option;
  }
  return nullptr;
}

}  // namespace

WindowArguments ParseWindowArguments(const std::vector<std::string>& args,
                                     std::span<const ToolkitOption> toolkit) {
  WindowArguments parsed;
  // Only the first failure is kept, so the message names the earliest problem on the line.
  auto fail = [&](std::string why) {
    if (!parsed.Error) parsed.Error = std::move(why);
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // After "--", and for a lone "-" or any word without a leading dash, the argument is the
    // image. A second image is an error, and the first name stays in File.
    if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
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
    if (arg == "--version" || arg == "-V") {
      parsed.Version = true;
      continue;
    }
    std::string setup;
    if (arg == "--simulate") {
      // "--simulate" as the last argument has no spec to take.
      if (i + 1 >= args.size()) {
        fail("--simulate needs a device SPEC, e.g. --simulate 0 or --simulate 1,mask=5");
        continue;
      }
      // The next argument is taken as the spec even if it starts with '-': "--simulate --help"
      // uses "--help" as the spec.
      setup = args[++i];
    } else if (arg.starts_with("--simulate=")) {
      setup = arg.substr(std::string_view("--simulate=").size());
    } else {
      bool inlineValue = false;
      const ToolkitOption* option = ToolkitOptionOf(arg, toolkit, &inlineValue);
      if (!option) {
        fail("unknown option " + std::string(arg) + " (see --help)");
      } else if (option->TakesValue && !inlineValue) {
        if (i + 1 >= args.size()) {
          fail(std::string(arg) + " needs a value");
        } else {
          // The toolkit option's value is the next argument and is skipped unchecked: "-platform
          // x" uses up both words.
          ++i;
        }
      }
      continue;
    }
    try {
      // ParseSimSpec reports a bad spec by throwing, and its message is added to the error. A
      // repeated --simulate replaces the earlier setup.
      parsed.Simulate = ParseSimSpec(setup);
    } catch (const std::exception& e) {
      fail("bad --simulate SPEC \"" + setup + "\": " + e.what());
    }
  }
  return parsed;
}

std::string WindowUsage(const std::string& program, std::string_view toolkitNote) {
  std::string usage = "Usage: " + program +
                      " [--simulate SPEC] [FILE.BIN]\n"
                      "\n"
                      "Writes a firmware image into a Lumiset USB HID device (USB vendor 0416, "
                      "product\n"
                      "0277, FE02 or FE01) through one window: choose the image with \"...\", "
                      "connect,\n"
                      "pick a target and press Start.\n"
                      "\n"
                      "  FILE.BIN         start with this image chosen, as if picked with \"...\"\n"
                      "  --simulate SPEC  use one simulated device instead of the system's "
                      "devices\n"
                      "  -h, --help       show this help and exit\n"
                      "  -V, --version    show the version and exit\n"
                      "\n"
                      "An image file dropped on the window is chosen the same way.";
  // The toolkit note continues the last paragraph after one space.
  if (!toolkitNote.empty()) {
    usage += ' ';
    usage += toolkitNote;
  }
  usage += std::string("\n\n--simulate SPEC: ") + SimSpecHelp() + "\n";
  return usage;
}

std::string WindowVersion(const std::string& program) {
  // Adjacent literals join at compile time, so only the program name is added at run time.
  return program + " " LUMISET_VERSION "\n";
}

}  // namespace lumiset
