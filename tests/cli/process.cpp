/*
 * Starts the built flash program as a child process and collects its exit code and output, so
 * tests can run it under faults from outside. FlashProcess's constructor forks and execs with
 * standard output set by Outside and standard error sent to a file in the run folder. Wait reaps
 * the child and reads both files back, and the destructor kills a child nobody waited for.
 * RunOnTerminal instead runs the program on a pseudo-terminal and reads everything from its master
 * side. The line helpers split output and tell run start and end records from update records.
 */
#include "process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace lumiset::testing {

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// getline drops each '\n', so a final newline adds no empty last line, while an empty line inside
// stays: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ProcessResult::OutLines() const {
  return SplitLines(Out);
}
bool IsRunRecord(const std::string& line) {
  // Only lines that start with record_version and then kind, in that order and without spaces,
  // count as run records; anything else is taken for an update.
  static const std::regex run(R"re(^\{"record_version":[0-9]+,"kind":"run-(start|end)",)re");
  return std::regex_search(line, run);
}

std::vector<std::string> UpdateLinesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> updates;
  for (const std::string& line : lines) {
    if (!IsRunRecord(line)) updates.push_back(line);
  }
  return updates;
}

std::vector<std::string> ProcessResult::UpdateLines() const {
  return UpdateLinesOf(OutLines());
}

std::vector<std::string> ProcessResult::ErrLines() const {
  return SplitLines(Err);
}

FlashProcess::FlashProcess(const std::vector<std::string>& args, const std::filesystem::path& dir,
                           const Outside& outside)
    : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
  std::vector<std::string> argv{LUMISET_FLASH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // A pipe whose reader is gone before the program writes, as after `| head -1`.
  int pipeFds[2] = {-1, -1};
  if (outside.Out == Outside::Stdout::PipeWithoutReader) {
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    // The read end is closed before the fork, so the child inherits only the write end and its
    // writes meet a pipe with no reader.
    close(pipeFds[0]);  // before the program starts: every write to the pipe fails
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, any failed setup ends it with 127, which the test then sees as the exit code.
  if (pid_ == 0) {
    int out = -1;
    switch (outside.Out) {
      case Outside::Stdout::File:
        out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
      case Outside::Stdout::Full: out = open("/dev/full", O_WRONLY); break;
      case Outside::Stdout::PipeWithoutReader: out = pipeFds[1]; break;
      case Outside::Stdout::Closed: break;
    }
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The files are opened before chdir because out_ and err_ are built from dir and may be
    // relative to the test's own folder.
    if ((out < 0 && outside.Out != Outside::Stdout::Closed) || err < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    if (outside.Out == Outside::Stdout::Closed) {
      // With descriptor 1 closed, the next file the program opens can receive descriptor 1.
      close(1);
    } else {
      dup2(out, 1);
      close(out);
    }
    dup2(err, 2);
    close(err);
    if (outside.FileSizeLimit > 0) {
      // Soft and hard limits are equal, so the program cannot raise its own limit.
      const rlimit limit{outside.FileSizeLimit, outside.FileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The shell's default: the program decides what it does with SIGPIPE and SIGXFSZ.
    signal(SIGPIPE, SIG_DFL);
    // Ignored signals stay ignored across execv, so a SIGPIPE ignored by the test runner would
    // otherwise reach the program.
    signal(SIGXFSZ, SIG_DFL);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  if (pipeFds[1] >= 0) close(pipeFds[1]);
}

FlashProcess::~FlashProcess() {
  // Wait sets pid_ to -1, so only a child never waited for is killed and reaped here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Reads the whole file on each call; a message still being written may appear cut.
std::string FlashProcess::ErrSoFar() const {
  return ReadAll(err_);
}

ProcessResult FlashProcess::Wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  ProcessResult r;
  // A child killed by signal N gives 128 + N, as shells report it: SIGKILL (9) gives 137.
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.Out = ReadAll(out_);
  r.Err = ReadAll(err_);
  return r;
}

ProcessResult RunFlash(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       const Outside& outside) {
  return FlashProcess(args, dir, outside).Wait();
}

void SetTerminalSize(int terminal, int columns, int rows) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  // Setting the size on the master makes the kernel send SIGWINCH to the program.
  ioctl(terminal, TIOCSWINSZ, &size);
}

ProcessResult RunOnTerminal(
    const std::vector<std::string>& args, const std::filesystem::path& dir, int columns, int rows,
    const std::function<void(int terminal, const std::string& soFar)>& during) {
  std::vector<std::string> argv{LUMISET_FLASH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  ProcessResult r;
  char buf[4096];
  // Standard error shares the terminal, so everything lands in Out and Err stays empty.
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.Out.append(buf, static_cast<std::size_t>(n));
      if (during) during(master, r.Out);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has closed its side
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace lumiset::testing
