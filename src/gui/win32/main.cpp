// lumiset-updater.exe: the window on the system's HID devices, or, for a demonstration without
// hardware, on one simulated device (--simulate SPEC); FILE.BIN starts with that image chosen.
#include <windows.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/preset_file_dialogs.h"
#include "app/update_recorder.h"
#include "app/window_arguments.h"
#include "gui/win32/console_text.h"
#include "gui/win32/win32_services.h"
#include "gui/win32/win32_window.h"
#include "history/history.h"
#include "history/sink.h"
#include "image/file_name.h"
#include "link/system_hid.h"
#include "sim/sim_device.h"
#include "sim/sim_model.h"

namespace {

std::vector<std::string> CommandLine() {
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) args.push_back(lumiset::Utf8FromWide(wide[i]));
    LocalFree(wide);
  }
  return args;
}

constexpr int kOutputLost = 74;

// This machine's name, as the records give their station.
std::string StationName() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (GetComputerNameExW(ComputerNameDnsHostname, name, &size) && size > 0) {
    return lumiset::Utf8FromWide(std::wstring(name, size));
  }
  return "unknown";
}

// Held while a window is open, so the uninstaller can see that the program is in use.
constexpr wchar_t kRunningMutex[] = L"Global\\LumisetUsbUpdater.Window";

// The uninstaller runs the installed program with this before it removes anything: exit 0
// lets the removal go on; while a window is open it is refused, never half done. At any level
// of the installer's interface above "none" (2) the user is asked to close the window first.
constexpr char kInUseCheck[] = "--installer-in-use-check";

int InUseCheck(const std::string& uiLevel) {
  const bool silent = uiLevel.empty() || uiLevel == "2";
  for (;;) {
    const HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, kRunningMutex);
    if (running == nullptr) return 0;
    CloseHandle(running);
    if (silent) return 1;
    const int answer = MessageBoxW(
        nullptr,
        L"Lumiset USB Updater is open. Close it and press Retry to go on removing it, or "
        L"Cancel to keep it installed.",
        L"Lumiset USB Updater", MB_RETRYCANCEL | MB_ICONWARNING | MB_SETFOREGROUND);
    if (answer != IDRETRY) return 1;
  }
}

// Answers --help, --version and usage errors; nothing when the window is to start.
std::optional<int> Answer(const lumiset::WindowArguments& args, const std::string& title) {
  using lumiset::ConsoleStream;
  if (args.Help || args.Version) {
    const std::string text =
        args.Help ? lumiset::WindowUsage(title) : lumiset::WindowVersion(title);
    return lumiset::WriteConsoleText(ConsoleStream::Output, text, title) ? 0 : kOutputLost;
  }
  if (args.Error) {
    lumiset::WriteConsoleText(ConsoleStream::Error, title + ": " + *args.Error + "\n", title);
    return lumiset::kWindowUsageError;
  }
  return std::nullopt;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  std::vector<std::string> args = CommandLine();
  const std::string title = lumiset::AppTitleFromProgramPath(args.empty() ? "" : args[0]);
  if (!args.empty()) args.erase(args.begin());
  if (!args.empty() && args[0] == kInUseCheck) return InUseCheck(args.size() > 1 ? args[1] : "");
  const lumiset::WindowArguments options = lumiset::ParseWindowArguments(args);
  if (const auto code = Answer(options, title)) return *code;

  const HANDLE running = CreateMutexW(nullptr, FALSE, kRunningMutex);
  // A key held down when a box opens does not answer it.
  lumiset::HeldKeysFilter heldKeys;
  lumiset::Win32Dialogs errorBox(title);
  try {
    lumiset::MainThreadQueue queue;  // constructed here: this is the main thread
    lumiset::SystemClock clock;
    lumiset::Win32DateTimeFormat dateFormat;
    std::unique_ptr<lumiset::HidController> hidCtl;
    lumiset::SimController* sim = nullptr;
    if (options.Simulate) {
      auto controller = std::make_unique<lumiset::SimController>(queue);
      sim = controller.get();
      hidCtl = std::move(controller);
    } else {
      hidCtl = lumiset::MakeSystemHidController(queue);
    }
    lumiset::Win32Dialogs dialogs(title);
    lumiset::PresetFileDialogs files(dialogs);
    lumiset::history::WindowHistory history;
    lumiset::UpdateRecorder recorder(
        files, [&history](const std::string& json) { history.Append(json); }, StationName(),
        [] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
              .count();
        });
    lumiset::TMainForm form(*hidCtl, queue, clock, recorder, dateFormat, title);
    recorder.Watch(form);
    lumiset::Win32Window window(form, queue, &files, instance);
    dialogs.SetOwner(window.Handle());
    dialogs.SetBeforeShow([&window] { window.Render(); });
    errorBox.SetOwner(window.Handle());

    form.FormCreate();
    window.Render();
    ShowWindow(window.Handle(), show);
    UpdateWindow(window.Handle());
    // From the message loop, so an error box opens over the shown window.
    if (options.File) window.ChooseFileSoon(*options.File);
    if (sim) sim->Attach(*options.Simulate);
    hidCtl->Start();  // its first device change arrives through the queue
    lumiset::Win32Window::RunMessageLoop(window);

    dialogs.SetBeforeShow(nullptr);
    dialogs.SetOwner(nullptr);
    errorBox.SetOwner(nullptr);
    if (const auto lost = history.Finish()) errorBox.ShowGeneralError(title, *lost);
  } catch (const std::exception& e) {
    errorBox.ShowGeneralError(title, lumiset::WithFullStop(e.what()));
  } catch (...) {
    errorBox.ShowGeneralError(title, std::string());
  }
  if (running) CloseHandle(running);
  return 0;
}
