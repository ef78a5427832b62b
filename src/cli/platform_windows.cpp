// lumiset-flash on Windows: Ctrl-C and Ctrl-Break through the console control handler, the
// console's width, and the command line as UTF-8.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <thread>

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

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return Utf8FromWide(std::wstring(name, size));
}

HookOutcome RunHookCommand(const std::string& command, const std::string& input,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           double timeoutSeconds) {
  HookOutcome outcome;
  // The environment block: this process's, the variables of env replacing their namesakes.
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* v = block; *v != L'\0'; v += wcslen(v) + 1) {
      const std::wstring var(v);
      bool replaced = false;
      for (const auto& kv : env) {
        const std::wstring key = WideFromUtf8(kv.first) + L"=";
        if (_wcsnicmp(var.c_str(), key.c_str(), key.size()) == 0) replaced = true;
      }
      if (!replaced) vars.push_back(var);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [key, value] : env) vars.push_back(WideFromUtf8(key + "=" + value));
  std::wstring environment;
  for (const std::wstring& v : vars) environment += v + L'\0';
  environment += L'\0';

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    outcome.Error = "cannot make a pipe (error " + std::to_string(GetLastError()) + ")";
    return outcome;
  }
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = readEnd;
  // Its output would mix with the records on standard output.
  startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line = L"cmd.exe /d /s /c \"" + WideFromUtf8(command) + L"\"";
  PROCESS_INFORMATION process{};
  // A job, so a time-out ends whatever the command started too.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED,
                     environment.data(), nullptr, &startup, &process);
  CloseHandle(readEnd);
  if (!started) {
    outcome.Error = "cannot start cmd.exe (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(writeEnd);
    if (job) CloseHandle(job);
    return outcome;
  }
  if (job) AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  outcome.Started = true;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutSeconds * 1000.0);
  // A pipe's buffer takes a record whole; a command that never reads it still ends the write
  // once its time is up, as closing the process closes the pipe.
  std::thread writer([writeEnd, &input] {
    DWORD written = 0;
    std::size_t sent = 0;
    while (sent < input.size() &&
           WriteFile(writeEnd, input.data() + sent, static_cast<DWORD>(input.size() - sent),
                     &written, nullptr)) {
      sent += written;
    }
    CloseHandle(writeEnd);
  });
  const ULONGLONG now = GetTickCount64();
  const DWORD wait =
      now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
  if (WaitForSingleObject(process.hProcess, wait) == WAIT_TIMEOUT) {
    outcome.TimedOut = true;
    if (job) TerminateJobObject(job, 1);
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  writer.join();
  DWORD code = 0;
  if (!outcome.TimedOut && GetExitCodeProcess(process.hProcess, &code)) {
    outcome.ExitCode = static_cast<int>(code);
  }
  CloseHandle(process.hProcess);
  if (job) CloseHandle(job);
  return outcome;
}

}  // namespace lumiset::cli
