// What lumiset-flash needs of the operating system beyond standard C++: the standard
// descriptors, stop signals, the terminal's size, and a log file that takes whole lines.
// One implementation file per system.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace lumiset::cli {

// Before anything else: a standard descriptor that is closed at start is opened on the null
// device, so no file the program opens later can become its standard output or error; and a
// write to a pipe whose reader is gone, or past a file-size limit, fails as a write instead of
// killing the program in the middle of an update. Says which of standard output and error
// were closed: what the program writes there is lost.
struct ClosedStreams {
  bool Out = false;
  bool Err = false;
};
ClosedStreams PrepareStandardStreams();

// Installs handlers for Ctrl-C and termination requests (SIGINT, SIGTERM, and SIGHUP for a
// closed terminal). The first one sets the returned flag to its signal number; the run then
// ends cleanly. A repeat within kSameRequestSeconds counts as the same request (a supervisor
// such as `timeout` signals the process and its group at once); a later one ends the program
// at once.
const std::atomic<int>* InstallStopHandlers();
inline constexpr int kSameRequestSeconds = 2;
// Moves the stop handlers' clock on, so a test can send a later repeat without waiting.
void AdvanceStopClockForTest(long long ms);

bool StderrIsTerminal();
struct TerminalSize {
  int Columns = 0;  // 0: unknown
  int Rows = 0;
};
// The terminal on standard error as it is now (it may be resized during a run).
TerminalSize StderrTerminalSize();

// A file opened for appending that takes each line with one write and puts it on disk before
// the call returns, so programs sharing the file never interleave within a line and a power
// cut loses at most the line being written. The file is never truncated.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // False with Error() set when the file cannot be opened (or made).
  bool Open(const std::string& path);
  // Writes line and a newline; false with Error() set when they did not all reach the disk.
  bool WriteLine(const std::string& line);
  const std::string& Error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  int fd_ = -1;
};

// The machine's name, for the records' station; "" when the system does not say.
std::string HostName();

// A command run for a record (--on-record): through the system's shell (sh -c, cmd /c), with
// input on its standard input, its standard output sent to this program's standard error,
// the variables of env added to the environment, and ended (with whatever it started, where
// the system allows) once it has run timeoutSeconds.
struct HookOutcome {
  bool Started = false;
  bool TimedOut = false;
  int ExitCode = -1;  // the command's exit status; 128 + N when a signal N ended it
  std::string Error;  // why it could not be started
};
HookOutcome RunHookCommand(const std::string& command, const std::string& input,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           double timeoutSeconds);

#ifdef _WIN32
// The command line as UTF-8 (argv holds the ANSI code page's rendering), with standard output
// and error in binary mode and the console printing UTF-8.
std::vector<std::string> StartUtf8Console();
#endif

}  // namespace lumiset::cli
