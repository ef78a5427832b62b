#include "cli/args.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "cli/outcome.h"
#include "sim/sim_model.h"

namespace lumiset::cli {

namespace {

constexpr double kMaxWait = 1e6;
constexpr const char* kVersion = "lumiset-flash 1.25";

const char* const kFooter =
    R"(Runs the window's update headlessly: chooses IMAGE.BIN, connects the first supported
device (USB vendor 0416, product 0277, FE02 or FE01), selects the target, presses Start and
waits for the verdict. Verdicts go to standard output, refusals and errors to standard error.

Exit codes:
  0   "Process Done!!"
  1   "Process Error!!" (checksum mismatch)
  2   "Board not found!!"
  3   "Process Time Out!!"
  4   Start refused the file ("File Format error !!!", "Failed to load  File !!!",
      "File not correct!!!", "File too large!!!")
  5   no supported device, device lost, or the device could not be opened
  64  wrong usage
  128+N  interrupted by signal N (130 Ctrl-C, 143 SIGTERM); the link is closed cleanly

Trace file (--trace), one line per report in the order they passed:
  SECONDS DIR HEX
  SECONDS  time since Start, six decimals (negative before Start)
  DIR      '>' output report as written, '<' input report as read
  HEX      the report as lower-case hex, report ID first, the device's report length
  e.g. 0.000012 > 0080000000...

--simulate SPEC: )";

std::string TargetNames() {
  return "CH1|CH2|CH3|CH4|MCU";
}

}  // namespace

ParsedArgs ParseArgs(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Writes a firmware image into a Lumiset USB HID device.", "lumiset-flash"};
  app.footer(std::string(kFooter) + SimSpecHelp());
  app.set_version_flag("--version", kVersion);
  app.get_formatter()->column_width(36);

  FlashOptions o;
  std::string target = "CH1";
  std::string simulate;
  const std::map<std::string, int> targets{
      {"CH1", 0}, {"CH2", 1}, {"CH3", 2}, {"CH4", 3}, {"MCU", 4}};

  app.add_option("IMAGE.BIN", o.Image, "the firmware image");
  app.add_option("-t,--target", target, "the target to select before Start (default CH1)")
      ->type_name(TargetNames())
      ->transform(CLI::IsMember(targets, CLI::ignore_case).description(""));
  app.add_option("--simulate", simulate,
                 "use one simulated device (same SPEC as the window's demo)")
      ->type_name("SPEC")
      ->check(
          [](const std::string& setup) -> std::string {
            try {
              ParseSimSpec(setup);
              return {};
            } catch (const std::invalid_argument& e) {
              return e.what();
            }
          },
          "");
  app.add_option("--trace", o.Trace, "write every report exchanged with the device to FILE")
      ->type_name("FILE");
  app.add_option("--wait", o.WaitSeconds,
                 "wait up to SECONDS for a supported device to appear (default 0)")
      ->type_name("SECONDS")
      ->check(
          [](const std::string& value) -> std::string {
            // CLI11's own range check prints the largest double in full.
            try {
              const double seconds = std::stod(value);
              if (seconds >= 0 && seconds <= kMaxWait) return {};
            } catch (const std::exception&) {
            }
            return "'" + value + "' is not a number of seconds from 0 to 1000000";
          },
          "");
  app.add_option("-d,--device", o.Device,
                 "use this device (a path that --list prints) instead of the first")
      ->type_name("PATH");
  app.add_flag("--list", o.List,
               "list the attached supported devices (path, IDs, variant) and exit");
  app.add_flag("--json", o.Json, "print one JSON object with the outcome as the last line");
  app.add_flag("-v,--verbose", o.Verbose, "print each diagnostic line as it is written");

  ParsedArgs parsed;
  try {
    app.parse(argc, argv);
    if (!o.List) {
      if (o.Image.empty()) throw CLI::ValidationError("IMAGE.BIN", "an image file is required");
      std::error_code ec;
      if (!std::filesystem::exists(o.Image, ec)) {
        throw CLI::ValidationError("IMAGE.BIN", "no such file: " + o.Image);
      }
    }
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return parsed;
  } catch (const CLI::CallForVersion&) {
    out << kVersion << '\n';
    return parsed;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    // One line, whatever the parser's own layout.
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    err << "lumiset-flash: " << message << " (see --help)\n";
    parsed.Exit = exit_code::Usage;
    return parsed;
  }
  o.Target = targets.at(target);
  if (!simulate.empty()) o.Simulate = ParseSimSpec(simulate);
  parsed.Options = std::move(o);
  return parsed;
}

}  // namespace lumiset::cli
