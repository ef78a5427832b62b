// Runs the built lumiset-flash with its output captured in files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumiset::testing {

struct ProcessResult {
  int Exit = -1;  // the exit code; 128 + N when killed by signal N
  std::string Out;
  std::string Err;
  std::vector<std::string> OutLines() const;
  // The lines of standard output that are updates' records, without the run's start and end.
  std::vector<std::string> UpdateLines() const;
  std::vector<std::string> ErrLines() const;
};

// What the program's standard output is, and the limits it starts with.
struct Outside {
  enum class Stdout { File, Closed, PipeWithoutReader, Full } Out = Stdout::File;
  // ulimit -f, in bytes; 0: none.
  std::uint64_t FileSizeLimit = 0;
};

class FlashProcess {
 public:
  // Starts the program with args in folder dir (its output files go there too).
  FlashProcess(const std::vector<std::string>& args, const std::filesystem::path& dir,
               const Outside& outside = {});
  ~FlashProcess();

  pid_t Pid() const { return pid_; }
  // What it has written to standard error so far.
  std::string ErrSoFar() const;
  ProcessResult Wait();

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

// Runs to the end.
ProcessResult RunFlash(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       const Outside& outside = {});
// Runs to the end on a pseudo-terminal `columns` wide and `rows` high; Out holds everything
// written to it. during, when given, sees what was written so far after each read and may
// resize the terminal (SetTerminalSize).
ProcessResult RunOnTerminal(
    const std::vector<std::string>& args, const std::filesystem::path& dir, int columns,
    int rows = 24,
    const std::function<void(int terminal, const std::string& soFar)>& during = nullptr);
void SetTerminalSize(int terminal, int columns, int rows);

std::vector<std::string> SplitLines(const std::string& text);
// Whether a record line is a run's start or end record.
bool IsRunRecord(const std::string& line);
// The update records among lines.
std::vector<std::string> UpdateLinesOf(const std::vector<std::string>& lines);

}  // namespace lumiset::testing
