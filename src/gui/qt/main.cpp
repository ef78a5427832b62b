// lumiset-updater: the window on the system's HID devices, or, for a demonstration without
// hardware, on one simulated device (--simulate SPEC); FILE.BIN starts with that image chosen.
#include <QMetaObject>
#include <QString>
#include <QSysInfo>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/preset_file_dialogs.h"
#include "app/update_recorder.h"
#include "app/window_arguments.h"
#include "gui/qt/main_window.h"
#include "gui/qt/qt_options.h"
#include "gui/qt/qt_services.h"
#include "gui/qt/updater_application.h"
#include "history/sink.h"
#include "link/system_hid.h"
#include "sim/sim_device.h"
#include "sim/sim_model.h"

namespace {

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// Answers --help, --version and usage errors; nothing when the window is to start.
std::optional<int> Answer(const lumiset::WindowArguments& args, const std::string& title) {
  if (args.Help) {
    std::cout << lumiset::WindowUsage(title, lumiset::kQtOptionsNote);
    return 0;
  }
  if (args.Version) {
    std::cout << lumiset::WindowVersion(title);
    return 0;
  }
  if (args.Error) {
    std::cerr << title << ": " << *args.Error << '\n';
    return lumiset::kWindowUsageError;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string title = lumiset::AppTitleFromProgramPath(argc > 0 ? argv[0] : "");
  // The whole command line is checked before QApplication, which would connect to a display:
  // help, version and usage errors answer without one.
  const lumiset::WindowArguments options =
      lumiset::ParseWindowArguments(Arguments(argc, argv), lumiset::kQtOptions);
  if (const auto code = Answer(options, title)) return *code;

  lumiset::UpdaterApplication app(argc, argv);
  lumiset::QtDialogs errorBox(title);
  try {
    lumiset::MainThreadQueue queue;  // constructed here: this is the main thread
    lumiset::SystemClock clock;
    lumiset::QtDateTimeFormat dateFormat;
    std::unique_ptr<lumiset::HidController> hidCtl;
    lumiset::SimController* sim = nullptr;
    if (options.Simulate) {
      auto controller = std::make_unique<lumiset::SimController>(queue);
      sim = controller.get();
      hidCtl = std::move(controller);
    } else {
      hidCtl = lumiset::MakeSystemHidController(queue);
    }
    lumiset::QtDialogs dialogs(title);
    lumiset::PresetFileDialogs files(dialogs);
    lumiset::history::WindowHistory history;
    lumiset::UpdateRecorder recorder(
        files, [&history](const std::string& json) { history.Append(json); },
        QSysInfo::machineHostName().toStdString(),
        [] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
              .count();
        });
    lumiset::TMainForm form(*hidCtl, queue, clock, recorder, dateFormat, title);
    recorder.Watch(form);
    lumiset::MainWindow window(form, queue, &files);
    dialogs.setParent(&window);
    dialogs.setBeforeShow([&window] { window.render(); });
    app.setErrorHandler([&](const std::string& text) { dialogs.ShowGeneralError(title, text); });

    form.FormCreate();
    window.render();
    window.show();
    if (options.File) {
      // From the event loop, so an error box opens over the shown window.
      const QString file = QString::fromStdString(*options.File);
      QMetaObject::invokeMethod(
          &window, [&window, file] { window.chooseFile(file); }, Qt::QueuedConnection);
    }
    if (sim) sim->Attach(*options.Simulate);
    hidCtl->Start();  // its first device change arrives through the queue
    app.exec();

    app.setErrorHandler([&](const std::string& text) { errorBox.ShowGeneralError(title, text); });
    dialogs.setBeforeShow(nullptr);
    dialogs.setParent(nullptr);
    if (const auto lost = history.Finish()) dialogs.ShowGeneralError(title, *lost);
  } catch (const std::exception& e) {
    errorBox.ShowGeneralError(title, lumiset::WithFullStop(e.what()));
  } catch (...) {
    errorBox.ShowGeneralError(title, std::string());
  }
  return 0;
}
