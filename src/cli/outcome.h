// How a run of lumiset-flash ended: the kind of ending, taken from the texts the window would
// show, its exit code and its JSON summary.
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
  Refused,
  NoDevice,
  Interrupted,
  DryRun,
  IoError,
  Usage
};

namespace exit_code {
inline constexpr int Done = 0;
inline constexpr int Error = 1;
inline constexpr int BoardNotFound = 2;
inline constexpr int TimeOut = 3;
inline constexpr int Refused = 4;
inline constexpr int NoDevice = 5;
inline constexpr int Usage = 64;
// sysexits' I/O error: the trace asked for could not be written.
inline constexpr int IoError = 74;
// An interruption exits with 128 + the signal number, as shells report it.
inline constexpr int InterruptBase = 128;
}  // namespace exit_code

// Which box showed a text.
enum class Box { Message, Information, Error };

// The ending a dialog text stands for; nothing for texts that end no run.
std::optional<Result> Classify(Box box, const std::string& text);
// Flow endings are verdicts (standard output); refusals and link errors go to standard error.
bool IsVerdict(Result result);
const char* ResultName(Result result);

struct Summary {
  Result Outcome = Result::Error;
  std::string Message;
  std::optional<double> Seconds;
  std::optional<int> Variant;
  std::optional<char> Flow;
  std::optional<std::uint64_t> Bytes;
  std::optional<std::uint32_t> Checksum;
  // What the update writes: "MCU", "CH1".."CH4", the channels flow D found ("CH1+CH3"), or
  // "channels" before flow D has asked for them.
  std::optional<std::string> Target;
  // Why a file was refused, or what a usage error was; only where there is one.
  std::optional<std::string> Reason;
  // The device's path, for runs of several devices.
  std::optional<std::string> Device;
  int Signal = 0;          // for Interrupted
  bool TraceLost = false;  // the trace asked for could not be written
};

int ExitCodeOf(const Summary& summary);
// One line, no newline.
std::string ToJson(const Summary& summary);
void AppendJsonString(std::string& out, const std::string& s);

}  // namespace lumiset::cli
