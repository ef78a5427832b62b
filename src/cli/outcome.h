// How a run of lumiset-flash ended: the kind of ending, taken from the texts the window would
// show, its exit code and its JSON summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumiset::cli {

enum class Result { Done, Error, BoardNotFound, TimeOut, Refused, NoDevice, Interrupted };

namespace exit_code {
inline constexpr int Done = 0;
inline constexpr int Error = 1;
inline constexpr int BoardNotFound = 2;
inline constexpr int TimeOut = 3;
inline constexpr int Refused = 4;
inline constexpr int NoDevice = 5;
inline constexpr int Usage = 64;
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
  int Signal = 0;  // for Interrupted
};

int ExitCodeOf(const Summary& summary);
// One line, no newline.
std::string ToJson(const Summary& summary);

}  // namespace lumiset::cli
