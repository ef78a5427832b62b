// lumiset-flash on Windows: Ctrl-C and Ctrl-Break through the console control handler, the
// console's width, and the command line as UTF-8.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "cli/platform.h"
#include "image/file_name.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace lumiset::cli {

namespace {

std::atomic<int> g_signal{0};
std::atomic<ULONGLONG> g_firstAtMs{0};

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // Both are the user's interrupt: report them as SIGINT, so the run ends with 130.
  int none = 0;
  if (g_signal.compare_exchange_strong(none, SIGINT)) {
    g_firstAtMs = GetTickCount64();
    return TRUE;
  }
  if (GetTickCount64() - g_firstAtMs.load() <= kSameRequestSeconds * 1000ULL) return TRUE;
  return FALSE;  // a second request later on: the system ends the program
}

}  // namespace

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

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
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
