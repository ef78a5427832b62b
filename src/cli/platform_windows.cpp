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
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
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
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) args.push_back(Utf8FromWide(wide[i]));
    LocalFree(wide);
  }
  return args;
}

}  // namespace lumiset::cli
