// lumiset-flash on Windows: Ctrl-C and Ctrl-Break through the console control handler, the
// console's width, and the command line as UTF-8.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/platform.h"
#include "image/file_name.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace lumiset::cli {

namespace {

std::atomic<int> g_signal{0};
std::atomic<ULONGLONG> g_firstAtMs{0};
std::atomic<ULONGLONG> g_clockOffsetMs{0};

ULONGLONG NowMs() {
  return GetTickCount64() + g_clockOffsetMs.load();
}

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // Both are the user's interrupt: report them as SIGINT, so the run ends with 130.
  int none = 0;
  if (g_signal.compare_exchange_strong(none, SIGINT)) {
    g_firstAtMs = NowMs();
    return TRUE;
  }
  if (NowMs() - g_firstAtMs.load() <= kSameRequestSeconds * 1000ULL) return TRUE;
  return FALSE;  // a second request later on: the system ends the program
}

}  // namespace

ClosedStreams PrepareStandardStreams() {
  // A console program without a console or with a closed handle writes nowhere and fails
  // the write, which the run reports; there is no descriptor a later file could take over.
  return {};
}

void AdvanceStopClockForTest(long long ms) {
  g_clockOffsetMs += static_cast<ULONGLONG>(ms);
}

const std::atomic<int>* InstallStopHandlers() {
  // Ctrl-C may arrive ignored from the parent; the link must still be ended cleanly.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  return &g_signal;
}

bool StderrIsTerminal() {
  // A console that cannot move its cursor by escape sequences (before Windows 10) would show
  // the progress display's redraws as text: it gets none, as a pipe does.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0 &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

TerminalSize StderrTerminalSize() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return {};
  return {info.srWindow.Right - info.srWindow.Left + 1,
          info.srWindow.Bottom - info.srWindow.Top + 1};
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) _close(fd_);
}

bool AppendFile::Open(const std::string& path) {
  path_ = path;
  fd_ = _wopen(WideFromUtf8(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY,
               _S_IREAD | _S_IWRITE);
  if (fd_ < 0) {
    error_ = "cannot write the log file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool AppendFile::WriteLine(const std::string& line) {
  if (fd_ < 0) return false;
  const std::string whole = line + '\n';
  const int written = _write(fd_, whole.data(), static_cast<unsigned>(whole.size()));
  if (written != static_cast<int>(whole.size())) {
    error_ = "cannot write the log file " + path_ + ": " +
             (written < 0 ? std::strerror(errno) : "only part of a record was written");
    return false;
  }
  if (_commit(fd_) != 0) {
    error_ = "cannot write the log file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<std::string> StartUtf8Console() {
  // The JSON, the texts and the progress line go out byte for byte as on other systems.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  // The progress line rewrites itself in place with the same escape sequences as on a
  // terminal elsewhere; the console takes them once asked to.
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(err, &mode)) SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) args.push_back(Utf8FromWide(wide[i]));
    LocalFree(wide);
  }
  return args;
}

}  // namespace lumiset::cli
