// lumiset-flash.exe as Windows runs it: a UTF-16 command line with non-ASCII file names, the
// exit codes and texts, the help for Windows, no progress line without a console, and Ctrl-C
// and Ctrl-Break ending the link cleanly with exit 130, and the record history with SQLite
// compiled in. Each case starts the program as a child process with its standard output and
// error in files; every wait has a time-out.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/file_name.h"
#include "support/harness.h"

namespace lumiset::testing {
namespace {

using namespace std::chrono_literals;

struct Result {
  DWORD Exit = 0;
  std::string Out;
  std::string Err;
};

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring& arg) {
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q.push_back(c);
  }
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

class Child {
 public:
  Child(const std::vector<std::string>& args, const TempDir& dir, DWORD flags = 0)
      : out_(dir.path / "out.txt"), err_(dir.path / "err.txt") {
    std::wstring line = Quote(WideFromUtf8(LUMISET_FLASH_EXE));
    for (const std::string& a : args) line += L" " + Quote(WideFromUtf8(a));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(out_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             0, nullptr);
    HANDLE err = CreateFileW(err_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    const std::wstring folder = dir.path.wstring();
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                              folder.c_str(), &si, &pi_);
    CloseHandle(out);
    CloseHandle(err);
  }
  ~Child() {
    if (!started_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }

  bool Started() const { return started_; }
  DWORD Id() const { return pi_.dwProcessId; }
  bool SendEvent(DWORD event);
  // Null when it did not end within the limit.
  std::optional<Result> Wait(std::chrono::milliseconds limit = 60s) {
    if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    Result r;
    GetExitCodeProcess(pi_.hProcess, &r.Exit);
    r.Out = ReadAll(out_);
    r.Err = ReadAll(err_);
    return r;
  }

 private:
  std::filesystem::path out_, err_;
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

bool SendConsoleEvent(HANDLE process, DWORD event);
bool Child::SendEvent(DWORD event) {
  return SendConsoleEvent(pi_.hProcess, event);
}

std::optional<Result> RunFlashExe(const std::vector<std::string>& args, const TempDir& dir) {
  Child child(args, dir);
  if (!child.Started()) return std::nullopt;
  return child.Wait();
}

TEST(FlashExe, NonAsciiNamesThroughTheWideCommandLine) {
  TempDir dir;
  const std::string image = dir.Write("fw-\xC3\xA4\xE6\x97\xA5\xE6\x9C\xAC.BIN", Pattern(10000));
  const std::string trace = Utf8FromPath(dir.path / PathFromUtf8("tr-\xE6\x97\xA5.trace"));
  const auto r = RunFlashExe({"--simulate", "1", "--json", "--trace", trace, image}, dir);
  ASSERT_TRUE(r) << "did not start or end";
  EXPECT_EQ(r->Exit, 0u) << r->Err;
  // Line ends as on every system: the JSON and texts are byte for byte the same. With --json
  // standard output holds the records alone (the run's start, the update, the run's end), and
  // the verdict line goes to standard error.
  EXPECT_TRUE(std::regex_search(
      r->Out, std::regex("(^|\n)\\{\"record_version\":2,\"result\":\"done\".*\"image\":\"[^\"]*"
                         "fw-\xC3\xA4\xE6\x97\xA5\xE6\x9C\xAC\\.BIN\",\"bytes\":10000,")))
      << r->Out;
  EXPECT_EQ(r->Out.find('\r'), std::string::npos);
  // No console: no progress line.
  EXPECT_TRUE(std::regex_match(r->Err, std::regex("Process Done!! \\[ [01]s \\]\n"))) << r->Err;
  const std::string lines = ReadAll(PathFromUtf8(trace));
  ASSERT_FALSE(lines.empty());
  // Seconds, direction, the 1025-byte report in hex (after any idle report that came first).
  EXPECT_TRUE(std::regex_search(lines, std::regex("(^|\n)\\d+\\.\\d{6} > 00[0-9a-f]{2048}\n")))
      << lines.substr(0, 80);
}

TEST(FlashExe, RefusalsAndErrorsKeepTheirTextsAndExitCodes) {
  TempDir dir;
  const std::string image = dir.Write("small.BIN", Pattern(10000));
  const std::string missing = Utf8FromPath(dir.path / "fw" / "A.BIN");
  ASSERT_NE(missing.find('\\'), std::string::npos) << missing;
  struct Case {
    std::vector<std::string> args;
    DWORD exit;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--simulate", "0", image}, 0, "Process Done!! [ ", ""},  // seconds vary with the load
      {{"--simulate", "0,bad-channel=1", image}, 1, "Process Error!!", ""},
      // The path as it was typed, its backslashes single.
      {{"--simulate", "1", missing}, 4, "", "Failed to load  File !!!"},
      {{"--simulate", "1", missing}, 4, "", missing},
      {{"--simulate", "1", (dir.path / "small.TXT").string()}, 4, "", "File Format error !!!"},
      {{"--simulate", "0,drop-after=3", image}, 5, "Device lost!!", ""},
      {{"--simulate", "7", image}, 64, "", "lumiset-flash"},
      {{"--no-such-option", image}, 64, "", "--no-such-option"},
  };
  for (const Case& c : cases) {
    const auto r = RunFlashExe(c.args, dir);
    ASSERT_TRUE(r) << c.args.front();
    EXPECT_EQ(r->Exit, c.exit) << c.args[1] << "\n" << r->Out << r->Err;
    EXPECT_NE(r->Out.find(c.out), std::string::npos) << c.args[1] << ": " << r->Out;
    EXPECT_NE(r->Err.find(c.err), std::string::npos) << c.args[1] << ": " << r->Err;
  }
}

// The help in Windows' words, asked for as Windows programs are asked.
TEST(FlashExe, HelpForWindows) {
  TempDir dir;
  for (const char* ask : {"/?", "--help"}) {
    const auto r = RunFlashExe({ask}, dir);
    ASSERT_TRUE(r) << ask;
    EXPECT_EQ(r->Exit, 0u) << ask << ": " << r->Err;
    EXPECT_NE(r->Out.find("--target"), std::string::npos) << ask << ": " << r->Out;
    EXPECT_NE(r->Out.find("Ctrl-C or Ctrl-Break"), std::string::npos) << ask;
    for (const char* unix : {"SIGTERM", "SIGHUP", "lumiset-flash(1)"}) {
      EXPECT_EQ(r->Out.find(unix), std::string::npos) << ask << " names " << unix;
    }
  }
}

// What the console does when the user presses Ctrl-C or Ctrl-Break: it starts a thread in each
// of its processes at the system's CtrlRoutine with the event, which runs the process's handlers.
// Started here directly, so the case needs no console (Wine gives none to a test without one).
bool SendConsoleEvent(HANDLE process, DWORD event) {
  HMODULE base = GetModuleHandleW(L"kernelbase.dll");
  if (base == nullptr) base = GetModuleHandleW(L"kernel32.dll");
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(base, "CtrlRoutine")));
  if (routine == nullptr) return false;
  HANDLE thread =
      CreateRemoteThread(process, nullptr, 0, routine,
                         reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

TEST(FlashExe, CtrlCAndCtrlBreakEndTheLinkCleanlyWithExit130) {
  for (const DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    TempDir dir;
    const std::string image = dir.Write("large.BIN", Pattern(400000));
    const std::string trace = (dir.path / "run.trace").string();
    // Slow answers: the update is still running when the event comes.
    Child child({"--simulate", "1,latency-us=2000", "--trace", trace, image}, dir);
    ASSERT_TRUE(child.Started());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ReadAll(trace).size() < 20000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(ReadAll(trace).size(), 20000u) << "the update did not get going within 30 s";
    ASSERT_TRUE(child.SendEvent(event)) << "event " << event << ": " << GetLastError();
    const auto r = child.Wait(30s);
    ASSERT_TRUE(r) << "still running 30 s after event " << event;
    EXPECT_EQ(r->Exit, 130u) << event << ": " << r->Out << r->Err;
    // The ending line, on standard output as every ending is.
    EXPECT_NE(r->Out.find("the link to the device is closed"), std::string::npos)
        << event << ": " << r->Out << r->Err;
    // The link was ended, not cut: the trace's last report went out whole.
    const std::string lines = ReadAll(trace);
    EXPECT_EQ(lines.back(), '\n');
  }
}

// The children's default history goes into a folder of this test run, never the user's own; its
// name has characters no ANSI code page holds together, as a user's folder may.
class DataFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    const auto data = dir_->path / L"J\u00FCrgen \u65E5\u672C";
    std::filesystem::create_directories(data);
    SetEnvironmentVariableW(L"LOCALAPPDATA", data.wstring().c_str());
  }
  void TearDown() override { dir_.reset(); }
  static std::filesystem::path HistoryFile() {
    wchar_t base[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    return std::filesystem::path(std::wstring(base, n)) / "lumiset-updater" / "history.sqlite3";
  }

 private:
  std::unique_ptr<TempDir> dir_;
};
[[maybe_unused]] const auto* const dataFolder = ::testing::AddGlobalTestEnvironment(new DataFolder);

// The update records among a run's lines (the run's start and end records have a kind).
std::vector<std::string> UpdateLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find("\"kind\":") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The history with SQLite compiled in: the default file under %LOCALAPPDATA%, a file named with
// backslashes, two programs writing one file at once, the questions, --skip-passed, and a
// shared server this build cannot reach refused before anything is done.
TEST(FlashExe, HistoryKeepsEveryRecordOnWindows) {
  TempDir dir;
  const std::string image = dir.Write("fw.BIN", Pattern(393216));
  std::filesystem::remove(DataFolder::HistoryFile());
  const auto done = RunFlashExe({"--simulate", "1,serial=AB12", "--json", image}, dir);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->Exit, 0u) << done->Err;
  EXPECT_TRUE(std::filesystem::exists(DataFolder::HistoryFile()));
  const auto failed =
      RunFlashExe({"--simulate", "1,serial=CD34,bad-channel=1", "--json", image}, dir);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->Exit, 1u) << failed->Err;

  const auto all = RunFlashExe({"history", "--json"}, dir);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Exit, 0u) << all->Err;
  auto printed = UpdateLines(done->Out);
  for (const auto& line : UpdateLines(failed->Out)) printed.push_back(line);
  auto kept = UpdateLines(all->Out);
  std::sort(printed.begin(), printed.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, printed);

  const auto errors = RunFlashExe({"history", "--result", "error", "--csv"}, dir);
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->Exit, 0u) << errors->Err;
  EXPECT_NE(errors->Out.find(",CD34,error,"), std::string::npos) << errors->Out;
  EXPECT_EQ(errors->Out.find("AB12"), std::string::npos) << errors->Out;

  // AB12 has passed with this image: refused, nothing sent.
  const auto skipped = RunFlashExe({"--skip-passed", "--simulate", "1,serial=AB12", image}, dir);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Exit, 6u) << skipped->Out << skipped->Err;

  // Two stations' programs on one file named the Windows way, in a new folder with a name in
  // UTF-8, at once: every record kept.
  const std::string file =
      Utf8FromPath(dir.path / PathFromUtf8("st\xC3\xA4tion-\xE6\x97\xA5") / "line.sqlite3");
  ASSERT_NE(file.find('\\'), std::string::npos) << file;
  TempDir other;  // the second program's own output files
  Child a({"--history", file, "--all", "--simulate", "1", "--simulate", "2", image}, dir);
  Child b({"--history", file, "--all", "--simulate", "1", "--simulate", "2", image}, other);
  ASSERT_TRUE(a.Started() && b.Started());
  const auto ra = a.Wait(), rb = b.Wait();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->Exit, 0u) << ra->Err;
  EXPECT_EQ(rb->Exit, 0u) << rb->Err;
  const auto both = RunFlashExe({"history", "--history", file, "--json"}, dir);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Exit, 0u) << both->Err;
  EXPECT_EQ(UpdateLines(both->Out).size(), 4u) << both->Out;
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(file)));

  const auto server = RunFlashExe(
      {"--history", "postgresql://line@db.example/history", "--simulate", "1", image}, dir);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Exit, 64u);
  EXPECT_NE(server->Err.find("this build cannot reach a shared history"), std::string::npos)
      << server->Err;
}

}  // namespace
}  // namespace lumiset::testing
