/*
 * Builds the lumiset-flash command line with CLI11 and turns it into FlashOptions. ParseArgs
 * declares each option, into local variables or straight into the options, and then parses. Next
 * come the checks CLI11 cannot express: an image unless --list is given, a shared history this
 * build can reach, and one serial per fixture port. Only then are words turned into values, the
 * history file chosen and repeated device names removed. Help, version and usage errors return
 * before Options is set. A usage error is reworded by InOurWords, printed, and also written as a
 * JSON record when the raw arguments, scanned by WordsOf, ask for --json or a --log.
 */
#include "cli/args.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cli/outcome.h"
#include "cli/platform.h"
#include "history/history.h"
#include "history/sink.h"
#include "image/file_name.h"
#include "image/image_summary.h"
#include "sim/sim_model.h"

namespace lumiset::cli {

namespace {

// The upper bound for every seconds option, matching the "up to 1000000" in their messages.
constexpr double kMaxWait = 1e6;

// The help footer. The exit-code lines and the reference to the field list differ between Windows
// and other systems. The text ends with "--simulate SPEC: " so that ParseArgs can append
// SimSpecHelp directly after it.
const char* const kFooter =
    R"(Runs the window's update headlessly: chooses IMAGE.BIN, connects the first supported
device (USB vendor 0416, product 0277, FE02 or FE01), selects the target, presses Start and
waits for the verdict. Each update's ending line goes to standard output (with --json to
standard error); the program's messages, notices and the progress display to standard error.
With --all, --watch or several devices named, every chosen device is updated at once: each
line starts with the device's path, a table sums them up at the end.

Exit codes:
  0   "Process Done!!" (every device), or a dry run that found nothing to refuse
  1   "Process Error!!" (checksum mismatch)
  2   "Board not found!!"
  3   "Process Time Out!!" or "Device not responding!!"
  4   the image file or the target was refused: "File Format error !!!" (the name must end
      in .BIN), "Failed to load  File !!!" (missing, unreadable, not a regular file),
      "File not correct!!!" (empty, or small on variant 2), "File too large!!!",
      --strict-target
  5   no supported device, device lost, or the device could not be opened
  6   --skip-passed: the device's serial number already has "Process Done!!" with this
      image in the history; nothing was sent
  64  wrong usage; also a --trace or --log that names the image, another .BIN file or a
      recording a simulated device replays, a trace folder that holds traces of an earlier
      run (see --replace-traces) or that another lumiset-flash is using, a serial number
      that two attached devices share
  74  the trace, the log, the history or standard output could not be written, where the
      run would otherwise exit 0 (the update is never cut short; a device's failure or an
      interruption keeps its own code)
  75  every update succeeded, but the shared history server (--history postgresql://...)
      does not have every record yet: they wait in the station's history file and go with
      the next run
)"
#ifdef _WIN32
    R"(  130 interrupted by Ctrl-C or Ctrl-Break; links closed cleanly
With several devices: 130 when Ctrl-C or Ctrl-Break ended the run, else 0 when all ended
"Process Done!!", else the code of the first that did not, in --list order.
)"
#else
    R"(  128+N  interrupted by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP); links closed cleanly
With several devices: 128+N when a signal ended the run, else 0 when all ended "Process
Done!!", else the code of the first that did not, in --list order.
)"
#endif
    R"(
Trace file (--trace), one line per report in the order they passed:
  SECONDS DIR HEX
  SECONDS  time since Start, six decimals (negative before Start)
  DIR      '>' output report as written, '<' input report as read
  HEX      the report as lower-case hex, report ID first, the device's report length
  e.g. 0.000012 > 0080000000...
With several devices --trace names a folder (made if missing) with one N.trace per device,
N its position in --list order (with --watch: the number of the update, from 0).

With --json, standard output holds one JSON record per update and nothing else; --log FILE
appends the same records to FILE. Their fields are listed in )"
#ifdef _WIN32
    R"(docs/cli.md.
)"
#else
    R"(lumiset-flash(1).
)"
#endif
    R"(Every record also goes into the station's history unless --no-history is given;
`lumiset-flash history --help` tells how to ask it.

--simulate SPEC: )";

// std::regex's '.' does not match '\n', so a CLI11 message split over lines would fail the
// whole-string regex_match calls in InOurWords; joining it also keeps the printed error on one
// line.
std::string OneLine(std::string message) {
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  return message;
}

// "a positive number of seconds", checked without CLI11's range text, which prints the
// largest double in full.
CLI::Validator Seconds(double min, bool minAllowed, const std::string& what) {
  // A validator accepts by returning an empty string. The empty description keeps any range text
  // out of the help.
  return CLI::Validator(
      [=](const std::string& value) -> std::string {
        try {
          std::size_t used = 0;
          // used must reach the end, so "5s" (which parses as 5) is refused. "nan" and "inf" parse
          // but fail isfinite, and text stod cannot read throws into the refusal. With min 0: "0"
          // passes only when minAllowed is true, while "0.5" passes either way.
          const double seconds = std::stod(value, &used);
          if (used == value.size() && std::isfinite(seconds) &&
              (minAllowed ? seconds >= min : seconds > min) && seconds <= kMaxWait) {
            return {};
          }
        } catch (const std::exception&) {
        }
        return "'" + value + "' is not " + what;
      },
      "");
}

// CLI11's sentences, in this program's words.
std::string InOurWords(const CLI::ParseError& e) {
  // Each pattern matches the whole message. The first pattern that fits decides the wording, and
  // text that fits none is returned as CLI11 wrote it, on one line.
  const std::string what = OneLine(e.what());
  std::smatch m;
  if (std::regex_match(what, m,
                       std::regex("The following arguments? (?:was|were) not expected: (.*)"))) {
    // Only the first unexpected word is named: "--foo x" gives "unknown option --foo", while a
    // second image "b.BIN" gives the one-image message.
    const std::string first = m[1].str().substr(0, m[1].str().find(' '));
    if (!first.empty() && first[0] == '-') return "unknown option " + first;
    return "one image only: " + first + " is one argument too many";
  }
  // An option that takes one value was given more than once.
  if (std::regex_match(what, m, std::regex("(\\S+): At Most 1 required but received [0-9]+"))) {
    return m[1].str() + " may be given only once";
  }
  // Both of CLI11's forms of a missing value lead to the same sentence.
  if (std::regex_match(what, m, std::regex("(\\S+): [0-9]+ required \\S* ?missing")) ||
      std::regex_match(
          what, m,
          std::regex("Expected (?:exactly|at least) [0-9]+ arguments? to (\\S+), got 0"))) {
    return m[1].str() + " needs a value";
  }
  if (std::regex_match(what, m, std::regex("(\\S+) excludes (\\S+)"))) {
    return m[1].str() + " and " + m[2].str() + " cannot be used together";
  }
  if (std::regex_match(what, m, std::regex("(\\S+): Should be true/false or a number")) ||
      std::regex_match(what, m, std::regex("(\\S+): too many inputs for a flag"))) {
    return m[1].str() + " takes no value";
  }
  if (std::regex_match(what, m, std::regex("Could not convert: (\\S+) = (.*)"))) {
    return m[1].str() + ": '" + m[2].str() + "' is not a number";
  }
  return what;
}

// One of a fixed set of words, in any case; value is rewritten to the set's spelling.
CLI::Validator OneOf(std::vector<std::string> words) {
  // value is taken by reference, so the transform rewrites it: "mcu" becomes "MCU", which
  // ParseArgs then finds in its map. The four-iterator std::equal also compares lengths, so "CH"
  // does not match "CH1".
  return CLI::Validator(
      [words](std::string& value) -> std::string {
        for (const std::string& w : words) {
          if (std::equal(w.begin(), w.end(), value.begin(), value.end(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) ==
                       std::toupper(static_cast<unsigned char>(b));
              })) {
            value = w;
            return {};
          }
        }
        std::string list;
        // The choices are joined with ", ": "'x' is not one of auto, always, never".
        for (const std::string& w : words) list += (list.empty() ? "" : ", ") + w;
        return "'" + value + "' is not one of " + list;
      },
      "");
}

// A device's name: never empty, so no message ever names "".
CLI::Validator NotEmpty() {
  return CLI::Validator(
      [](const std::string& value) -> std::string {
        return value.empty() ? "an empty name names no device" : "";
      },
      "");
}

// Keeps the first occurrence of each name in its original order: {a, b, a} becomes {a, b}. Later
// duplicates are left moved-from in names until names is replaced.
void Unique(std::vector<std::string>& names) {
  std::vector<std::string> seen;
  for (std::string& n : names) {
    if (std::find(seen.begin(), seen.end(), n) == seen.end()) seen.push_back(std::move(n));
  }
  names = std::move(seen);
}

// What a command line the parser refused still says plainly: --json, and the log's name.
struct PlainWords {
  bool Json = false;
  std::string Log;
};

// Scans the raw arguments, since the parser stopped partway and its results are incomplete. The
// scan stops at "--". --log takes the next argument only when that argument does not start with
// '-'; an empty next argument gives an empty name, which logs nothing. A later --log replaces an
// earlier one.
PlainWords WordsOf(int argc, const char* const* argv) {
  PlainWords words;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--") break;
    if (arg == "--json") words.Json = true;
    if (arg == "--log" && i + 1 < argc && argv[i + 1][0] != '-') {
      words.Log = argv[++i];
    } else if (arg.starts_with("--log=")) {
      words.Log = std::string(arg.substr(6));
    }
  }
  return words;
}

// The usage error's record in the log, as every other outcome's; never into a firmware image.
void LogUsageError(const std::string& log, const Record& r, std::ostream& err) {
  // No log was named, so there is nothing to append.
  if (log.empty()) return;
  std::error_code ec;
  // canonical follows links, so a log name that leads to a .BIN file is refused as well. For a
  // file that does not exist yet, canonical fails and only the given name's extension is checked.
  const std::filesystem::path resolved = std::filesystem::canonical(PathFromUtf8(log), ec);
  if (HasBinExtension(log) || (!ec && HasBinExtension(Utf8FromPath(resolved)))) return;
  AppendFile file;
  // A log that cannot be opened or written is reported on err; the outcome is still the usage
  // error.
  if (!file.Open(log) || !file.WriteLine(ToJson(r)))
    err << "lumiset-flash: " << file.Error() << '\n';
}

}  // namespace

std::string VersionText() {
  return std::string(ToolName()) + " " + ToolVersion();
}

ParsedArgs ParseArgs(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Writes a firmware image into a Lumiset USB HID device.", "lumiset-flash"};
  app.footer(std::string(kFooter) + SimSpecHelp());
  app.set_version_flag("-V,--version", VersionText());
  // Widens the column of option names in the help so the longer type names fit beside them.
  app.get_formatter()->column_width(38);
  // CLI11 takes /name as an option on Windows: "/json" would be accepted and an image named
  // from the drive's root ("/fw/x.BIN") refused. The options are the same everywhere.
  app.allow_windows_style_options(false);

  FlashOptions o;
  std::string target = "CH1";
  std::vector<std::string> simulate;
  std::string progress = "auto";
  // Stays 0 unless given, because the validator refuses 0; only a positive value replaces the
  // default in the options.
  double answerTimeout = 0;
  const std::map<std::string, int> targets{
      {"CH1", 0}, {"CH2", 1}, {"CH3", 2}, {"CH4", 3}, {"MCU", 4}};
  const std::map<std::string, ProgressMode> progressModes{{"auto", ProgressMode::Auto},
                                                          {"always", ProgressMode::Always},
                                                          {"never", ProgressMode::Never}};
  bool replaceTraces = false;
  bool noHistory = false;

  app.add_option("IMAGE.BIN", o.Image, "the firmware image");
  // Kept so that TargetGiven can later tell an explicit -t CH1 from the default CH1.
  auto* targetOption =
      app.add_option("-t,--target", target, "the target to select before Start (default CH1)")
          ->type_name("CH1|CH2|CH3|CH4|MCU")
          ->transform(OneOf({"CH1", "CH2", "CH3", "CH4", "MCU"}));
  app.add_flag("--strict-target", o.StrictTarget,
               "refuse (exit 4, nothing sent) when the update would write another target");
  app.add_flag("--dry-run", o.DryRun,
               "check file, device, flow and target, say what would be written, send nothing");
  // allow_extra_args(false) makes each --device take exactly one word, so in "--device a x.BIN"
  // the word x.BIN is still the image.
  app.add_option("-d,--device", o.Devices,
                 "use the device at PATH (as --list prints it); may be repeated")
      ->type_name("PATH")
      ->allow_extra_args(false)
      ->check(NotEmpty());
  app.add_option("--serial", o.Serials,
                 "use the device with this USB serial number; may be repeated")
      ->type_name("TEXT")
      ->allow_extra_args(false)
      ->check(NotEmpty());
  app.add_option("--port", o.Ports,
                 "use the device on this USB port path (e.g. 1-4.2); may be repeated")
      ->type_name("PATH")
      ->allow_extra_args(false)
      ->check(NotEmpty());
  std::vector<std::string> fixtures;
  app.add_option("--fixture", fixtures,
                 "use the device on USB port PORT, which must have a serial number SERIAL "
                 "matches (* ? [..] as in the shell); may be repeated")
      ->type_name("PORT=SERIAL")
      ->allow_extra_args(false)
      ->check(
          [](const std::string& value) -> std::string {
            // The '=' must have text on both sides: "1-4.2=AB*" is accepted, "=AB" and "1-4.2="
            // are refused. The split is made at the first '=', so the serial pattern may contain
            // further '='.
            const std::size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
              return "'" + value + "' is not PORT=SERIAL";
            }
            return {};
          },
          "");
  // Kept for the excludes set up once every device option exists.
  auto* all = app.add_flag("--all", o.All, "update every attached supported device at once");
  app.add_flag("--keep-going", o.KeepGoing,
               "a named device that is missing gets its record and the others are updated");
  app.add_option("--retry", o.Retry,
                 "try an update that failed again up to N times (not responding, lost and "
                 "back, checksum error, out of step)")
      ->type_name("N")
      ->check(CLI::Validator(
          [](const std::string& value) -> std::string {
            // The length test comes before stoi so a long string of digits cannot overflow it.
            // "007" is accepted as 7, and "" and "-1" are refused.
            if (value.empty() || value.size() > 3 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) > 100) {
              return "'" + value + "' is not a number from 0 to 100";
            }
            return {};
          },
          ""));
  app.add_option("--station", o.StationName,
                 "the station's name in every record (default: the host name)")
      ->type_name("NAME")
      ->check(NotEmpty());
  app.add_option("--operator", o.Operator, "the operator's name in every record")
      ->type_name("NAME")
      ->check(NotEmpty());
  app.add_option("--on-record", o.OnRecord,
                 "run CMD for each update's record (JSON on its standard input, LUMISET_* "
                 "variables); it never holds up an update")
      ->type_name("CMD")
      ->check(NotEmpty());
  app.add_option("--on-record-timeout", o.OnRecordTimeoutSeconds,
                 "stop an --on-record command after SECONDS (default 10)")
      ->type_name("SECONDS")
      ->check(Seconds(0, false, "a positive number of seconds up to 1000000"));
  app.add_flag("--watch", o.Watch,
               "keep running; update each supported device as it arrives (Ctrl-C ends)");
  app.add_option("--wait", o.WaitSeconds,
                 "wait up to SECONDS for the device(s) to appear (default 0)")
      ->type_name("SECONDS")
      ->check(Seconds(0, true, "a number of seconds from 0 to 1000000"));
  app.add_option("--answer-timeout", answerTimeout,
                 "give a device up when a command gets no answer for SECONDS (default 30)")
      ->type_name("SECONDS")
      ->check(Seconds(0, false, "a positive number of seconds up to 1000000"));
  app.add_option("--version-wait", o.VersionWaitSeconds,
                 "before Start, wait up to SECONDS for a variant 1 or 2 device's version "
                 "report, for the record (default 0: start at once)")
      ->type_name("SECONDS")
      ->check(Seconds(0, true, "a number of seconds from 0 to 1000000"));
  app.add_option("--simulate", simulate,
                 "add a simulated device (same SPEC as the window's demo); may be repeated: "
                 "sim:0, sim:1, ...")
      ->type_name("SPEC")
      ->allow_extra_args(false)
      ->check(
          [](const std::string& setup) -> std::string {
            // The spec is only checked here; it is parsed again into a value once parsing has
            // succeeded.
            try {
              ParseSimSpec(setup);
              return {};
            } catch (const std::invalid_argument& e) {
              return e.what();
            }
          },
          "");
  app.add_option("--trace", o.Trace,
                 "write every report exchanged to FILE (several devices: a folder)")
      ->type_name("FILE");
  app.add_flag("--replace-traces", replaceTraces,
               "let --trace replace the traces an earlier run left in its folder");
  app.add_option("--log", o.Log,
                 "append one JSON record per update to FILE, each on disk before the next")
      ->type_name("FILE");
  std::string historyTarget;
  // Kept so that --no-history can exclude it.
  auto* history =
      app.add_option("--history", historyTarget,
                     "keep every record in this history file, or share it on a PostgreSQL "
                     "server (postgresql://...; records wait in the default file until it has "
                     "them)")
          ->type_name("FILE|URL");
  // --skip-passed needs the history to find earlier passes, so it excludes --no-history.
  auto* noHistoryFlag =
      app.add_flag("--no-history", noHistory, "keep no history of this run")->excludes(history);
  app.add_flag("--skip-passed", o.SkipPassed,
               "do not update a device whose serial number the history has with \"Process "
               "Done!!\" and this image (exit 6)")
      ->excludes(noHistoryFlag);
  app.add_flag("--list", o.List,
               "list the attached supported devices (path, IDs, variant, serial, port, "
               "product) and exit");
  app.add_flag("--json", o.Json,
               "standard output holds one JSON record per update and nothing else");
  app.add_option("--progress", progress, "the progress display (auto: on a terminal)")
      ->type_name("auto|always|never")
      ->transform(OneOf({"auto", "always", "never"}));
  app.add_flag("-q,--quiet", o.Quiet, "print only the verdict (with --json only the JSON)");
  app.add_flag("-v,--verbose", o.Verbose,
               "say what happens; twice: also the device's diagnostic lines");
  // --all already picks every device, so it cannot be combined with any way of naming one. CLI11
  // reports the clash as "X excludes Y", which InOurWords rewords.
  all->excludes("--device")->excludes("--serial")->excludes("--port")->excludes("--fixture");

  ParsedArgs parsed;
#ifdef _WIN32
  // Windows' own way to ask a program for help; no file can be named "?" there.
  for (int i = 1; i < argc; ++i) {
    // Checked before parse, which would otherwise take "/?" as the image.
    if (std::string_view(argv[i]) == "/?") {
      out << app.help();
      return parsed;
    }
  }
#endif
  try {
    app.parse(argc, argv);
    if (!o.List && o.Image.empty()) {
      // ValidationError is a CLI::ParseError, so these checks end in the same usage-error path as
      // CLI11's own refusals.
      throw CLI::ValidationError("no image file given: name the IMAGE.BIN to write");
    }
    if (!noHistory && history::IsShared(historyTarget) && !history::HaveShared()) {
      // Refused before anything is done: its records would wait for a server never reached.
      throw CLI::ValidationError(
          "--history: this build cannot reach a shared history (built "
          "without libpq); name a history file instead");
    }
    // The validator guarantees an '=' in each value. Repeating the same port with the same serial
    // keeps one fixture: "1-4=A 1-4=A" stays one, while "1-4=A 1-4=B" is a usage error.
    for (const std::string& f : fixtures) {
      const std::size_t eq = f.find('=');
      Fixture fixture{f.substr(0, eq), f.substr(eq + 1)};
      const auto same = std::find_if(o.Fixtures.begin(), o.Fixtures.end(),
                                     [&](const Fixture& x) { return x.Port == fixture.Port; });
      if (same == o.Fixtures.end()) {
        o.Fixtures.push_back(std::move(fixture));
      } else if (same->Serial != fixture.Serial) {
        throw CLI::ValidationError("--fixture: the port " + Printable(fixture.Port) +
                                   " is given two serial numbers, " + Printable(same->Serial) +
                                   " and " + Printable(fixture.Serial));
      }
    }
  } catch (const CLI::CallForHelp&) {
    // Help and version go to out and return with no Options.
    out << app.help();
    return parsed;
  } catch (const CLI::CallForVersion&) {
    out << VersionText() << '\n';
    return parsed;
  } catch (const CLI::ParseError& e) {
    const std::string message = InOurWords(e);
    err << "lumiset-flash: " << message << " (see --help)\n";
    Record r;
    r.Outcome = Result::Usage;
    r.Message = message;
    // A usage record has no device or image; it carries a fresh run id, the wall-clock time and
    // this host's name.
    r.RunId = NewRunId();
    r.EndedMs = WallClockMs();
    r.Station = HostName();
    // A script that asked for JSON gets it for this outcome too, and so does the log.
    const PlainWords words = WordsOf(argc, argv);
    // Standard output gets the record only when --json appeared in the arguments.
    if (words.Json) out << ToJson(r) << '\n';
    LogUsageError(words.Log, r, err);
    parsed.Exit = exit_code::Usage;
    return parsed;
  }
  // at cannot miss: OneOf has already rewritten target and progress to one of the listed
  // spellings.
  o.Target = targets.at(target);
  o.TargetGiven = targetOption->count() > 0;
  o.Progress = progressModes.at(progress);
  o.ReplaceTraces = replaceTraces;
  if (!noHistory) {
    // For a shared history the server gets the records, and the default history file holds those
    // still waiting for it.
    if (history::IsShared(historyTarget)) {
      o.HistoryServer = historyTarget;
      o.HistoryFile = history::DefaultPath();
    } else {
      o.HistoryFile = historyTarget.empty() ? history::DefaultPath() : historyTarget;
    }
    // A build without the history keeps none unless one is asked for by name.
    if (!history::HaveLocal() && historyTarget.empty()) o.HistoryFile.clear();
  }
  // Duplicates are removed after parsing, so "--device a --device a" updates the device once.
  Unique(o.Devices);
  Unique(o.Serials);
  Unique(o.Ports);
  // Only a given, positive timeout replaces the default already in the options.
  if (answerTimeout > 0) o.AnswerTimeoutSeconds = answerTimeout;
  if (o.StationName.empty()) o.StationName = HostName();
  // Each spec is parsed into one simulated device, in the order the specs were given.
  for (const std::string& setup : simulate) o.Simulate.push_back(ParseSimSpec(setup));
  parsed.Options = std::move(o);
  return parsed;
}

}  // namespace lumiset::cli
