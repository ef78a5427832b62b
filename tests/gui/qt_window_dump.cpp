// Runs the scripted window run (tests/support/window_script.h) through the Qt window on the
// offscreen platform and prints what it showed; window_qt_matches_win32 (in the Windows
// build) compares it with the Win32 window's.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTest>
#include <cstdio>

#include "gui/qt/main_window.h"
#include "gui/qt/updater_application.h"
#include "support/window_script.h"

namespace lumiset::testing {
namespace {

// Adapts the Qt MainWindow to the script's WindowUnderTest interface. Every control is found by
// object name, so the names the script passes must match the widgets' objectName values.
class QtUnderTest final : public WindowUnderTest {
 public:
  QtUnderTest(MainWindow& window, TMainForm& form) : window_(window), form_(form) {}

  // If no widget has the name, this returns a default ControlView with Exists unset. The position
  // is relative to the window's top-left corner, through mapTo. Text comes from whichever button,
  // label, line edit or group box cast succeeds, and Checked is filled only for radio buttons.
  ControlView Read(std::string_view name) override {
    ControlView v;
    auto* w = window_.findChild<QWidget*>(
        QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
    if (!w) return v;
    v.Exists = true;
    const QPoint at = w->mapTo(&window_, QPoint(0, 0));
    v.X = at.x();
    v.Y = at.y();
    v.Width = w->width();
    v.Height = w->height();
    QString text;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
    v.Text = text.toStdString();
    v.Enabled = w->isEnabled();
    if (auto* r = qobject_cast<QRadioButton*>(w)) v.Checked = r->isChecked();
    return v;
  }

  BarView Bar() override {
    // This assumes ProgressBar1 exists. The colour reported is the palette's Highlight role, which
    // is the fill colour the script checks.
    auto* bar = window_.findChild<QProgressBar*>("ProgressBar1");
    const QColor c = bar->palette().color(QPalette::Highlight);
    return {bar->minimum(), bar->maximum(), bar->value(),
            Rgb{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                static_cast<std::uint8_t>(c.blue())}};
  }

  // The editor must show the form's lines joined by single newlines, with nothing added. For
  // example, lines "a" and "b" must read exactly "a\nb".
  bool MemoMatchesForm() override {
    QStringList want;
    for (const std::string& line : form_.Controls.TntMemo1.Lines)
      want << QString::fromStdString(line);
    return window_.findChild<QPlainTextEdit*>("TntMemo1")->toPlainText() == want.join('\n');
  }

  // Unknown or disabled buttons are skipped silently. Radio buttons are pressed 8 pixels from the
  // left edge at half height, and other buttons at QTest's default point. processEvents lets the
  // click's handlers run before the script reads the window again.
  void Click(std::string_view name) override {
    auto* w = window_.findChild<QAbstractButton*>(
        QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
    if (!w || !w->isEnabled()) return;
    QTest::mouseClick(w, Qt::LeftButton, {},
                      qobject_cast<QRadioButton*>(w) ? QPoint(8, w->height() / 2) : QPoint());
    QCoreApplication::processEvents();
  }

  // Polls pred and waits up to 50 ms for events between checks. It gives up and returns false once
  // 120000 ms (two minutes) have passed.
  bool RunUntil(const std::function<bool()>& pred) override {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
      if (timer.elapsed() > 120000) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    }
    return true;
  }

  void Shot(const std::string& file) override {
    // Saves the window's current rendering as a 24-bit RGB BMP file.
    window_.grab()
        .toImage()
        .convertToFormat(QImage::Format_RGB888)
        .save(QString::fromStdString(file), "BMP");
  }

 private:
  MainWindow& window_;
  TMainForm& form_;
};

}  // namespace
}  // namespace lumiset::testing

int main(int argc, char** argv) {
  using namespace lumiset;
  using namespace lumiset::testing;
  UpdaterApplication app(argc, argv);
  MainThreadQueue queue;
  SystemClock clock;
  RecordingDialogs dialogs;
  PresetFileDialogs files(dialogs);
  CLocaleDateTimeFormat dateFormat;
  SimController hid(queue);
  TMainForm form(hid, queue, clock, files, dateFormat, "lumiset-updater");
  MainWindow window(form, queue, &files);
  // The form is set up before the window is shown, and the simulated controller is started only
  // after that. Device activity therefore reaches a window that is already visible.
  form.FormCreate();
  window.show();
  hid.Start();
  QtUnderTest under(window, form);
  ScriptWorld world{hid, dialogs, form};
  // The "qt" tag names this backend in the dump. The dump is written to stdout byte for byte, with
  // no formatting.
  const std::string dump = RunWindowScript(under, world, "qt");
  std::fwrite(dump.data(), 1, dump.size(), stdout);
  return 0;
}
