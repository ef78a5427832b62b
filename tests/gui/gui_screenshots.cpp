// Renders the window for the documentation: idle with a simulated device attached, after
// choosing an image, and at the end of a flow D run on three channels. Writes
// window-idle.png, window-image.png and window-done.png into the given folder.
//   QT_QPA_PLATFORM=offscreen gui_screenshots docs
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "gui/qt/main_window.h"
#include "gui/qt/qt_services.h"
#include "gui/qt/updater_application.h"
#include "sim/sim_device.h"

namespace {

// Answers the file chooser with a prepared image; anything else would be a fault here.
class ScriptedDialogs final : public lumiset::Dialogs {
 public:
  std::string file;
  std::function<void(const std::string&)> onInformation;  // the verdict a run expects
  void ShowMessage(const std::string& text) override { Fail(text); }
  void ShowInformation(const std::string& text) override {
    if (!onInformation) Fail(text);
    onInformation(text);
  }
  void ShowError(const std::string& text) override { Fail(text); }
  void ShowGeneralError(const std::string&, const std::string& text) override { Fail(text); }
  std::optional<std::string> ChooseFile(const std::string&, const std::string&) override {
    return file;
  }

 private:
  static void Fail(const std::string& text) {
    std::fprintf(stderr, "gui_screenshots: unexpected dialog: %s\n", text.c_str());
    std::exit(1);
  }
};

// A fixed file date, so the picture does not change from run to run.
void SetFileTime(const std::filesystem::path& file) {
  QFile f(QString::fromStdString(file.string()));
  if (f.open(QIODevice::ReadWrite)) {
    f.setFileTime(QDateTime(QDate(2025, 3, 14), QTime(10, 26, 52)),
                  QFileDevice::FileModificationTime);
  }
}

bool Save(lumiset::MainWindow& window, const QDir& out, const char* name) {
  const QString path = out.filePath(QString::fromLatin1(name));
  if (!window.grab().save(path)) {
    std::fprintf(stderr, "gui_screenshots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  lumiset::UpdaterApplication app(argc, argv);
  const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs"));

  lumiset::MainThreadQueue queue;
  lumiset::SystemClock clock;
  ScriptedDialogs dialogs;
  lumiset::QtDateTimeFormat dateFormat;
  lumiset::SimController hid(queue);
  lumiset::TMainForm form(hid, queue, clock, dialogs, dateFormat, "lumiset-updater");
  lumiset::MainWindow window(form, queue);
  form.FormCreate();
  window.show();
  hid.Attach(lumiset::ParseSimSpec("0"));
  hid.Start();
  QElapsedTimer waited;
  waited.start();
  while (!form.Controls.LinkBtn.Enabled && waited.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  QCoreApplication::processEvents();
  if (!Save(window, out, "window-idle.png")) return 1;

  const auto dir = std::filesystem::temp_directory_path() / "lumiset-screenshots";
  std::filesystem::create_directories(dir);
  const auto file = dir / "LUMISET_FW_V125.BIN";
  {
    std::vector<char> bytes(70000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  SetFileTime(file);
  dialogs.file = file.string();
  form.Button2Click();
  QCoreApplication::processEvents();
  bool ok = Save(window, out, "window-image.png");

  // A whole flow D run on a variant 1 device with channels 1-3: the picture is taken while
  // the verdict is shown, as the user sees it.
  for (const auto& device : hid.Devices()) hid.Detach(device);
  hid.Attach(lumiset::ParseSimSpec("1,mask=7,version-every=0"));
  const auto large = dir / "LUMISET_FW_V125_LARGE.BIN";
  {
    std::vector<char> bytes(0x60000 + 4000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 512);
    std::ofstream(large, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  SetFileTime(large);
  waited.restart();
  while ((form.DeviceVariant != 1 || !form.Controls.LinkBtn.Enabled) && waited.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  dialogs.file = large.string();
  form.Button2Click();
  form.LinkBtnClick();
  bool done = false;
  dialogs.onInformation = [&](const std::string&) {
    window.render();
    ok = Save(window, out, "window-done.png") && ok;
    done = true;
  };
  form.ProgBtnClick();
  waited.restart();
  while (!done && waited.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  if (!done) std::fprintf(stderr, "gui_screenshots: the flow D run did not finish\n");
  form.Close();
  std::filesystem::remove_all(dir);
  return ok && done ? 0 : 1;
}
