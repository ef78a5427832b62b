/*
 * Answers the "history" subcommand. It parses its options with CLI11 and builds a history::Filter
 * limited to update records. It then opens either a shared server store or a local history file,
 * and prints the per-day summary counts or the newest matching entries. Output is an aligned
 * table, JSON lines or CSV. Usage problems return before any store is opened; store failures are
 * caught once around both opening and querying.
 */
#include "cli/history_command.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "cli/console.h"
#include "cli/outcome.h"
#include "history/history.h"
#include "history/sink.h"
#include "image/file_name.h"

namespace lumiset::cli {

namespace {

// Printed under --help; the exit codes it names must stay in step with the ones RunHistoryCommand
// returns.
const char* const kFooter = R"(
Lists the updates the station's history holds, newest last: time (UTC), station, serial,
result, image and the start of its SHA-256. --summary counts them per day (UTC), result and
image instead. The history is $XDG_DATA_HOME/lumiset-updater/history.sqlite3 (what
`lumiset-flash --history` names otherwise), or a shared server: --history postgresql://...
(a connection string or the PG* environment variables).

Exit codes: 0 the answer was printed (also when nothing matched), 64 wrong usage, 74 the
history could not be read.)";

// YYYY-MM-DD, optionally with THH:MM[:SS], as UTC.
std::optional<std::int64_t> ParseSince(const std::string& s) {
  // Zero-initialised so that a date without a time means midnight UTC, and a time without seconds
  // means second 0.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char tail = 0;
  // The trailing %c tells a bare date (3 fields) from one followed by something (4 fields).
  const int n = std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail);
  if (n == 4) {
    char end = 0;
    // Any suffix other than 'T' fails. After 'T', a trailing %c that matches makes the count one
    // too many, so junk after the time is refused. For example, "THH:MMZ" gives 3 in the second
    // scan and is refused.
    if (tail != 'T' ||
        (std::sscanf(s.c_str(), "%*d-%*d-%*dT%2d:%2d:%2d%c", &h, &mi, &sec, &end) != 3 &&
         std::sscanf(s.c_str(), "%*d-%*d-%*dT%2d:%2d%c", &h, &mi, &end) != 2)) {
      return std::nullopt;
    }
  } else if (n != 3) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // date.ok() refuses impossible days such as the 30th of February; seconds up to 60 let a leap
  // second through.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const auto t = sys_days{date} + hours{h} + minutes{mi} + seconds{sec};
  // sys_days counts from the Unix epoch in UTC, so the result is UTC milliseconds, comparable with
  // the stored entry times.
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Quotes a field only when it holds a comma, quote or line break, and doubles inner quotes: a"b
// becomes "a""b".
std::string Csv(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Pads by display width (TextWidth), not byte count, so wide or multi-byte text still lines up; a
// value wider than the column is left as is.
std::string Pad(const std::string& s, std::size_t width) {
  const std::size_t w = TextWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  // Widths come from every row, the header included, and rows of different lengths are allowed.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], TextWidth(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The last cell is not padded, so lines carry no trailing spaces; columns are separated by
      // two spaces.
      line += i + 1 < row.size() ? Pad(row[i], widths[i]) + "  " : row[i];
    }
    out << line << '\n';
  }
}

}  // namespace

int RunHistoryCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Answers questions from the station's record history.", "lumiset-flash history"};
  app.footer(kFooter);
  app.allow_windows_style_options(false);
  app.get_formatter()->column_width(34);
  std::string serial, since, result, station, target;
  bool json = false, csv = false, summary = false;
  std::size_t limit = 50;
  app.add_option("--serial", serial, "only this device serial number")->type_name("TEXT");
  app.add_option("--since", since, "only updates at or after this UTC date or time")
      ->type_name("YYYY-MM-DD[THH:MM[:SS]]");
  app.add_option("--result", result, "only this result (done, error, timeout, ...)")
      ->type_name("NAME");
  app.add_option("--station", station, "only this station")->type_name("NAME");
  app.add_option("--limit", limit, "the newest N updates (default 50; 0: all)")->type_name("N");
  auto* jsonFlag = app.add_flag("--json", json, "the records themselves, one JSON line each");
  // CLI11 rejects --json together with --csv as a parse error, which returns the usage code below.
  app.add_flag("--csv", csv, "comma-separated values with a header line")->excludes(jsonFlag);
  app.add_flag("--summary", summary, "counts per day, result and image");
  app.add_option("--history", target, "the history file, or a postgresql:// server")
      ->type_name("FILE|URL");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return exit_code::Done;
  } catch (const CLI::ParseError& e) {
    err << "lumiset-flash history: " << e.what() << " (see --help)\n";
    return exit_code::Usage;
  }

  history::Filter filter;
  // Only update records are listed; the store may hold other kinds.
  filter.Kind = "update";
  if (!serial.empty()) filter.Serial = serial;
  if (!result.empty()) filter.Result = result;
  if (!station.empty()) filter.Station = station;
  if (!since.empty()) {
    // A --since that does not parse ends the command with the usage code before any store is
    // opened.
    filter.SinceMs = ParseSince(since);
    if (!filter.SinceMs) {
      err << "lumiset-flash history: --since '" << since
          << "' is not a date (YYYY-MM-DD, optionally THH:MM or THH:MM:SS; UTC) (see --help)\n";
      return exit_code::Usage;
    }
  }

  std::unique_ptr<history::Store> store;
  try {
    if (history::IsShared(target)) {
      store = history::OpenShared(target);
    } else {
      const std::string file = target.empty() ? history::DefaultPath() : target;
      // A missing local file is checked before OpenLocal, so it is reported as "no history yet"
      // with a success code rather than opened.
      if (file.empty() || !std::filesystem::exists(PathFromUtf8(file))) {
        err << "lumiset-flash history: no history yet"
            << (file.empty() ? std::string() : " (" + file + " does not exist)") << '\n';
        return exit_code::Done;
      }
      store = history::OpenLocal(file);
    }

    if (summary) {
      const auto days = store->Summary(filter);
      std::vector<std::vector<std::string>> rows;
      if (csv) out << "day,result,image_sha256,count\n";
      // The header row goes only into the table; in JSON or CSV mode rows stays empty, so
      // PrintTable is skipped.
      if (!json && !csv) rows.push_back({"DAY", "RESULT", "IMAGE SHA-256", "COUNT"});
      for (const auto& d : days) {
        if (json) {
          out << nlohmann::json{{"day", d.Day},
                                {"result", d.Result},
                                {"image_sha256", d.ImageSha256},
                                {"count", d.Count}}
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n';
        } else if (csv) {
          out << d.Day << ',' << Csv(d.Result) << ',' << Csv(d.ImageSha256) << ',' << d.Count
              << '\n';
        } else {
          rows.push_back(
              {d.Day, Printable(d.Result), Printable(d.ImageSha256), std::to_string(d.Count)});
        }
      }
      if (!rows.empty()) PrintTable(out, rows);
      return exit_code::Done;
    }

    filter.Limit = limit;
    auto entries = store->Query(filter);
    std::reverse(entries.begin(), entries.end());  // oldest first, the newest at the prompt
    std::vector<std::vector<std::string>> rows;
    if (csv) out << "time,station,serial,result,image,image_sha256,run_id\n";
    if (!json && !csv)
      rows.push_back({"TIME (UTC)", "STATION", "SERIAL", "RESULT", "IMAGE", "SHA-256"});
    for (const auto& e : entries) {
      if (json) {
        out << e.Json << '\n';
      } else if (csv) {
        out << IsoUtc(e.TimeMs) << ',' << Csv(e.Station) << ',' << Csv(e.Serial) << ','
            << Csv(e.Result) << ',' << Csv(e.Image) << ',' << Csv(e.ImageSha256) << ','
            << Csv(e.RunId) << '\n';
      } else {
        // The table shows only the first 12 characters of the SHA-256; CSV and JSON keep the full
        // digest.
        rows.push_back({IsoUtc(e.TimeMs), Printable(e.Station), Printable(e.Serial),
                        Printable(e.Result), Printable(e.Image),
                        Printable(e.ImageSha256.substr(0, 12))});
      }
    }
    if (!rows.empty()) PrintTable(out, rows);
  } catch (const history::Error& e) {
    err << "lumiset-flash history: " << e.what() << '\n';
    return exit_code::IoError;
  }
  return exit_code::Done;
}

}  // namespace lumiset::cli
