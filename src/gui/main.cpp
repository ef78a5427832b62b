// lumiset-updater: the window on the system's HID devices, or, for a demonstration without
// hardware, on one simulated device (--simulate SPEC).
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/main_form.h"
#include "gui/main_window.h"
#include "gui/qt_services.h"
#include "gui/updater_application.h"
#include "link/system_hid.h"
#include "sim/sim_device.h"
#include "sim/sim_model.h"

namespace {

// The exit code for a bad command line.
constexpr int kUsageError = 64;

struct Options {
  std::optional<lumiset::SimOptions> Simulate;
  std::optional<std::string> Error;
};

// Only the demo option is read; anything else on the command line is left to Qt or ignored.
Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string setup;
    // A missing or bad SPEC stops parsing with the error; otherwise a later --simulate replaces an
    // earlier one.
    if (arg == "--simulate") {
      if (i + 1 >= argc) {
        options.Error = "--simulate needs a device SPEC, e.g. --simulate 0 or --simulate 1,mask=5";
        return options;
      }
      setup = argv[++i];
    } else if (arg.starts_with("--simulate=")) {
      setup = arg.substr(std::string_view("--simulate=").size());
    } else {
      continue;
    }
    try {
      options.Simulate = lumiset::ParseSimSpec(setup);
    } catch (const std::exception& e) {
      options.Error = "bad --simulate SPEC \"" + setup + "\": " + e.what();
      return options;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // An empty program path is used when argc is 0.
  const std::string title = lumiset::AppTitleFromProgramPath(argc > 0 ? argv[0] : "");
  const Options options = ParseOptions(argc, argv);
  // Checked before the application object exists, so a usage error prints without a window.
  if (options.Error) {
    std::cerr << title << ": " << *options.Error << '\n';
    return kUsageError;
  }

  lumiset::UpdaterApplication app(argc, argv);
  lumiset::QtDialogs errorBox(title);
  try {
    lumiset::MainThreadQueue queue;  // constructed here: this is the main thread
    lumiset::SystemClock clock;
    lumiset::QtDateTimeFormat dateFormat;
    std::unique_ptr<lumiset::HidController> hidCtl;
    // Null for system HID; kept so the simulated device can be attached after the window shows.
    lumiset::SimController* sim = nullptr;
    if (options.Simulate) {
      auto controller = std::make_unique<lumiset::SimController>(queue);
      sim = controller.get();
      hidCtl = std::move(controller);
    } else {
      hidCtl = lumiset::MakeSystemHidController(queue);
    }
    lumiset::QtDialogs dialogs(title);
    lumiset::TMainForm form(*hidCtl, queue, clock, dialogs, dateFormat, title);
    lumiset::MainWindow window(form, queue);
    dialogs.setParent(&window);
    // Each dialog first renders the window it is parented to.
    dialogs.setBeforeShow([&window] { window.render(); });
    app.setErrorHandler([&](const std::string& text) { dialogs.ShowGeneralError(title, text); });

    form.FormCreate();
    window.render();
    window.show();
    // Attached before Start, so the simulated device is present when the controller starts.
    if (sim) sim->Attach(*options.Simulate);
    hidCtl->Start();  // its first device change arrives through the queue
    app.exec();

    // After exec returns, errors go to errorBox, and dialogs lets go of the window before the try
    // block ends and destroys it.
    app.setErrorHandler([&](const std::string& text) { errorBox.ShowGeneralError(title, text); });
    dialogs.setBeforeShow(nullptr);
    dialogs.setParent(nullptr);
  } catch (const std::exception& e) {
    errorBox.ShowGeneralError(title, lumiset::WithFullStop(e.what()));
  } catch (...) {
    errorBox.ShowGeneralError(title, std::string());
  }
  // Returns 0 even after an error box.
  return 0;
}
