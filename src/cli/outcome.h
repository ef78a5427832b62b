// How an update of lumiset-flash ended: the kind of ending, taken from the texts the window
// would show, its exit code, and its record: one object that the JSON output, the log and the
// summary table all render.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumiset::cli {

enum class Result {
  Done,
  Error,
  BoardNotFound,
  TimeOut,
  NotResponding,
  OutOfStep,
  Refused,
  NoDevice,
  Lost,
  Interrupted,
  DryRun,
  IoError,
  Usage,
  WrongDevice,
  AlreadyDone
};

namespace exit_code {
inline constexpr int Done = 0;
inline constexpr int Error = 1;
inline constexpr int BoardNotFound = 2;
inline constexpr int TimeOut = 3;
inline constexpr int Refused = 4;
inline constexpr int NoDevice = 5;
// --skip-passed: the device's serial already has "Process Done!!" with this image.
inline constexpr int AlreadyDone = 6;
inline constexpr int Usage = 64;
// sysexits' internal software error.
inline constexpr int Software = 70;
// sysexits' I/O error: a trace, the log, the history or the output could not be written.
inline constexpr int IoError = 74;
// sysexits' temporary failure: every update succeeded and is in the station's history, but
// the shared server does not have all of it yet.
inline constexpr int NotShared = 75;
// An interruption exits with 128 + the signal number, as shells report it.
inline constexpr int InterruptBase = 128;
}  // namespace exit_code

// The version of the record's fields; raised when fields change meaning, go away or come.
inline constexpr int kRecordVersion = 2;

// Which box showed a text.
enum class Box { Message, Information, Error };

// The ending a dialog text stands for; nothing for texts that end no run.
std::optional<Result> Classify(Box box, const std::string& text);
const char* ResultName(Result result);

struct Record {
  Result Outcome = Result::Error;
  std::string Message;
  // Why a file or a target was refused, what a usage error was, how a replay differed, or
  // what happened to the link; only where there is one.
  std::optional<std::string> Reason;
  int Signal = 0;  // for Interrupted

  // The device, when a device run is behind the record.
  std::optional<std::string> Device;  // its path
  std::optional<std::string> Serial, Port, Product;
  std::optional<int> Variant;
  std::optional<char> Flow;
  // What the update writes: "MCU", "CH1".."CH4", the channels flow D found ("CH1+CH3"), or
  // "channels" before flow D has asked for them.
  std::optional<std::string> Target;

  std::string Image;  // the path as given; empty: none given
  std::optional<std::uint64_t> Bytes;
  std::optional<std::uint32_t> Checksum;

  // Wall-clock time (milliseconds since 1970, UTC) of the Start click and of the ending.
  std::optional<std::int64_t> StartedMs, EndedMs;
  std::optional<double> Seconds;

  std::string RunId;                 // shared by every record of one invocation
  std::optional<int> Update;         // the update's number within the run (its trace's N)
  std::optional<std::string> Trace;  // the trace file

  // The image's SHA-256 (lower-case hex), when an image was loaded.
  std::optional<std::string> ImageSha256;
  // The firmware version the device reported before the update (variants 1 and 2).
  std::optional<std::string> DeviceVersion;
  std::string Station;                  // --station, or the host name
  std::optional<std::string> Operator;  // --operator
  std::optional<int> Attempt;           // 1, then 2... with --retry; none without a device run
  // Something the record's reader should know that did not change the outcome.
  std::optional<std::string> Warning;
};

int ExitCodeOf(const Record& record);
// One line of JSON, no newline: every field, null where it has no value.
std::string ToJson(const Record& record);
// A JSON string: valid UTF-8 whatever the bytes (a byte that is not part of valid UTF-8
// becomes U+FFFD), control characters escaped.
void AppendJsonString(std::string& out, const std::string& s);
// A name as it may be printed on a terminal: control characters and bytes that are not
// valid UTF-8 are written as \xHH (a backslash as \\, except on Windows, where it separates
// the path), so no name can move the cursor.
std::string Printable(const std::string& name);
// UTC, ISO 8601 with milliseconds: 2026-12-17T09:05:12.345Z.
std::string IsoUtc(std::int64_t msSinceEpoch);
std::int64_t WallClockMs();
// A run's id: its start time (UTC) and a random number, 20261217T090512Z-4f3a9c1e.
std::string NewRunId();

// The tool's name and version as --version prints them.
const char* ToolName();
const char* ToolVersion();

// An output the record stands for (a trace, the log, standard output) came out short: the
// reason names it, and a record that stood for success becomes io-error (exit 74). A device's
// failure or an interruption keeps its result and code.
void NoteOutputLost(Record& record, const std::string& what);

// The exit code once the output is known to be lost: 74 (the output could not be written)
// replaces success, but a device's failure or an interruption keeps its own code, which a
// script must not miss.
int WithOutputLost(int code);

}  // namespace lumiset::cli
