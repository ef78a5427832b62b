// lumiset-flash on Windows: Ctrl-C and Ctrl-Break through the console control handler, the
// console's width, the command line as UTF-8, and output to a console written by a thread of
// its own.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A console writes slowly (a redraw of the progress display can take longer than a report
// round trip), and not at all while the user selects text in it. What goes to a console is
// therefore handed to one writer thread, in order, and the thread that runs the updates never
// waits for the console. Standard output and error share the writer when both are consoles,
// so the display's erase and redraw stay in order with the lines between them.
class ConsoleWriter {
 public:
  // Past this much waiting text a writer that still goes on gets its callers to wait (a
  // console paused for a quarter of an hour): memory stays bounded.
  static constexpr std::size_t kMaxBacklog = 1 << 20;

  ConsoleWriter() : thread_([this] { Run(); }) {}
  ~ConsoleWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // False once a write to this handle has failed: the stream reports it on its next flush.
  bool Put(HANDLE handle, std::string text) {
    std::unique_lock lock(mutex_);
    if (FailedLocked(handle)) return false;
    drained_.wait(lock, [&] { return backlog_ < kMaxBacklog; });
    backlog_ += text.size();
    chunks_.push_back({handle, std::move(text)});
    wake_.notify_all();
    return true;
  }
  // Waits until everything handed over has been written.
  void Drain() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return chunks_.empty() && !writing_; });
  }
  bool Failed(HANDLE handle) {
    std::lock_guard lock(mutex_);
    return FailedLocked(handle);
  }

 private:
  bool FailedLocked(HANDLE handle) const {
    for (HANDLE h : failed_) {
      if (h == handle) return true;
    }
    return false;
  }

  struct Chunk {
    HANDLE Handle;
    std::string Text;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !chunks_.empty(); });
      if (chunks_.empty()) return;
      // Everything waiting for one handle goes out in one write.
      Chunk chunk = std::move(chunks_.front());
      chunks_.pop_front();
      while (!chunks_.empty() && chunks_.front().Handle == chunk.Handle) {
        chunk.Text += chunks_.front().Text;
        chunks_.pop_front();
      }
      writing_ = true;
      lock.unlock();
      const bool ok = WriteAll(chunk.Handle, chunk.Text);
      lock.lock();
      writing_ = false;
      backlog_ -= chunk.Text.size();
      if (!ok && !FailedLocked(chunk.Handle)) failed_.push_back(chunk.Handle);
      drained_.notify_all();
    }
  }

  static bool WriteAll(HANDLE handle, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD wrote = 0;
      if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote,
                     nullptr) ||
          wrote == 0) {
        return false;
      }
      done += wrote;
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<Chunk> chunks_;
  std::size_t backlog_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::vector<HANDLE> failed_;
  std::thread thread_;
};

// A stream buffer that collects what a stream writes and hands it to the writer at each flush.
class ConsoleBuffer : public std::streambuf {
 public:
  ConsoleBuffer(ConsoleWriter& writer, HANDLE handle) : writer_(writer), handle_(handle) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    if (pending_.empty()) return writer_.Failed(handle_) ? -1 : 0;
    return writer_.Put(handle_, std::exchange(pending_, {})) ? 0 : -1;
  }

 private:
  ConsoleWriter& writer_;
  HANDLE handle_;
  std::string pending_;
};

TerminalSize QueryStderrSize() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return {};
  return {info.srWindow.Right - info.srWindow.Left + 1,
          info.srWindow.Bottom - info.srWindow.Top + 1};
}

// Asking a paused console for its size waits as writing to it does: a thread of its own asks
// a few times a second, and the display takes the last answer.
std::atomic<bool> g_sizeWatched{false};
std::atomic<int> g_columns{0}, g_rows{0};

void WatchStderrSize() {
  const TerminalSize first = QueryStderrSize();
  g_columns = first.Columns;
  g_rows = first.Rows;
  g_sizeWatched = true;
  // Detached: it may be waiting for a paused console when the program ends.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const TerminalSize now = QueryStderrSize();
      g_columns = now.Columns;
      g_rows = now.Rows;
    }
  }).detach();
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

struct ConsoleStreams {
  ConsoleWriter Writer;
  std::optional<ConsoleBuffer> Out, Err;
  std::streambuf* OldOut = nullptr;
  std::streambuf* OldErr = nullptr;
};
ConsoleStreams* g_console = nullptr;

// At exit: everything written reaches the console, then the streams write directly again.
void FinishConsoleStreams() {
  if (g_console == nullptr) return;
  std::cout.flush();
  std::cerr.flush();
  g_console->Writer.Drain();
  if (g_console->OldOut != nullptr) std::cout.rdbuf(g_console->OldOut);
  if (g_console->OldErr != nullptr) std::cerr.rdbuf(g_console->OldErr);
  delete std::exchange(g_console, nullptr);
}

void StartConsoleStreams() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const bool outConsole = IsConsole(out);
  const bool errConsole = IsConsole(err);
  if (!outConsole && !errConsole) return;
  g_console = new ConsoleStreams;
  if (outConsole) {
    std::cout.flush();
    g_console->Out.emplace(g_console->Writer, out);
    g_console->OldOut = std::cout.rdbuf(&*g_console->Out);
  }
  if (errConsole) {
    WatchStderrSize();
    std::cerr.flush();
    g_console->Err.emplace(g_console->Writer, err);
    g_console->OldErr = std::cerr.rdbuf(&*g_console->Err);
  }
  std::atexit(&FinishConsoleStreams);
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
  // The display asks at every redraw; the answer is the one the watcher last had.
  if (g_sizeWatched) return {g_columns.load(), g_rows.load()};
  return QueryStderrSize();
}

std::FILE* OpenForWriting(const std::string& path) {
  return OpenFileUtf8(path, "wb");
}

FolderLock::~FolderLock() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

FolderLock::State FolderLock::Take(const std::string& folder) {
  const std::string path = folder + "\\" + kFileName;
  const HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = "cannot make the lock file " + path + ": error " + std::to_string(GetLastError());
    return State::Failed;
  }
  OVERLAPPED at{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    handle_ = file;
    return State::Taken;
  }
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (error == ERROR_LOCK_VIOLATION) return State::Busy;
  error_ = "cannot lock " + path + ": error " + std::to_string(error);
  return State::Failed;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) _close(fd_);
}

bool AppendFile::Open(const std::string& path) {
  path_ = path;
  fd_ = _wopen(WideFromUtf8(path).c_str(), _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY,
               _S_IREAD | _S_IWRITE);
  if (fd_ < 0) {
    error_ = "cannot write the log file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool AppendFile::WriteLine(const std::string& line) {
  if (fd_ < 0) return false;
  // The whole file locked while one record goes in, as other programs of ours lock it.
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  OVERLAPPED at{};
  const bool locked = file != INVALID_HANDLE_VALUE &&
                      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at);
  const long long size = _lseeki64(fd_, 0, SEEK_END);
  char last = '\n';
  if (size > 0 && (_lseeki64(fd_, size - 1, SEEK_SET) != size - 1 || _read(fd_, &last, 1) != 1)) {
    last = '\n';
  }
  std::string whole;
  whole.reserve(line.size() + 2);
  if (last != '\n') whole.push_back('\n');
  whole.append(line);
  whole.push_back('\n');
  const int written = _write(fd_, whole.data(), static_cast<unsigned>(whole.size()));
  bool ok = written == static_cast<int>(whole.size());
  if (!ok) {
    const int error = errno;
    // Half a record is worse than none: the file goes back to where this write began.
    if (written > 0 && size >= 0) _chsize_s(fd_, size);
    error_ = "cannot write the log file " + path_ + ": " +
             (written < 0 ? std::strerror(error)
                          : "only part of a record could be written (disk full or a file-size "
                            "limit); it was taken back");
  } else if (_commit(fd_) != 0) {
    error_ = "cannot write the log file " + path_ + ": " + std::strerror(errno);
    ok = false;
  }
  if (locked) {
    OVERLAPPED from{};
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &from);
  }
  return ok;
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
  StartConsoleStreams();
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
