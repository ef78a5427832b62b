// The window on the offscreen platform: its frame and controls, that it paints the form's
// state (bar colours read back from the pixels), and that clicks, keys, dropped files, the
// hand-over queue and Timer1 reach the form through Qt's event loop.
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "gui/qt/main_window.h"
#include "gui/qt/qt_services.h"
#include "gui/qt/updater_application.h"
#include "support/harness.h"
#include "update/texts.h"

using namespace lumiset;
using lumiset::testing::FakeClock;
using lumiset::testing::RecordingDialogs;
using lumiset::testing::Shown;
using lumiset::testing::TempDir;

namespace {

int Distance(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// A window on simulated devices with a fake clock and recording dialogs.
struct Fixture {
  MainThreadQueue queue;
  FakeClock clock;
  RecordingDialogs dialogs;
  PresetFileDialogs files{dialogs};
  QtDateTimeFormat dateFormat;
  SimController hid{queue};
  TMainForm form{hid, queue, clock, files, dateFormat, "lumiset-updater"};
  MainWindow window{form, queue, &files};

  Fixture() {
    form.FormCreate();
    window.show();
    hid.Start();
  }

  template <class W>
  W* get(const char* name) {
    auto* w = window.findChild<W*>(QString::fromLatin1(name));
    if (!w) qFatal("no control %s", name);
    return w;
  }

  // A key press where the keyboard focus is, as the user's keyboard delivers it.
  static void press(Qt::Key key) {
    QWidget* target = QApplication::focusWidget();
    if (!target) qFatal("no focus");
    QTest::keyClick(target, key);
  }
};

// Drops the given URLs on the window; true when the window accepted the drag.
bool Drop(QWidget& window, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  const QPoint at(270, 80);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &drop);
  return drop.isAccepted();
}

// A window whose boxes and file dialog are the real ones, as the program shows them.
struct RealBoxes {
  MainThreadQueue queue;
  FakeClock clock;
  QtDialogs boxes{"lumiset-updater"};
  PresetFileDialogs files{boxes};
  QtDateTimeFormat dateFormat;
  SimController hid{queue};
  TMainForm form{hid, queue, clock, files, dateFormat, "lumiset-updater"};
  MainWindow window{form, queue, &files};

  explicit RealBoxes(bool show = true) {
    boxes.setParent(&window);
    form.FormCreate();
    if (show) window.show();
    hid.Start();
  }
};

// A key event as the window system delivers it: to a top-level window, with its time stamp.
void Deliver(QWidget* top, QEvent::Type type, int key, quint64 time, bool autoRepeat = false) {
  QKeyEvent event(type, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString(),
                  autoRepeat);
  event.setTimestamp(time);
  if (QWindow* window = top->windowHandle()) QCoreApplication::sendEvent(window, &event);
}

// What a held key sends after its press, in each form X11 and Qt give it: a release and press
// pair flagged as a repeat, the same pair unflagged (Qt flags it only when both were queued),
// and a press with no release before it.
void HeldKeyRepeats(QWidget* top, int key, quint64 from) {
  Deliver(top, QEvent::KeyRelease, key, from, true);
  Deliver(top, QEvent::KeyPress, key, from, true);
  Deliver(top, QEvent::KeyRelease, key, from + 40);
  Deliver(top, QEvent::KeyPress, key, from + 40);
  Deliver(top, QEvent::KeyPress, key, from + 80);
}

class Thrower final : public QObject {
 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("boom");
    if (e->type() == QEvent::User + 1) throw 42;
    return QObject::event(e);
  }
};

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<Fixture> f;

 private slots:
  void init() {
    f = std::make_unique<Fixture>();
    QVERIFY(QTest::qWaitForWindowExposed(&f->window));
  }
  void cleanup() { f.reset(); }

  void frameIsFixed() {
    MainWindow& w = f->window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Talmor Lumiset USB Updater  V1.25"));
    QCOMPARE(w.size(), QSize(550, 160));
    QCOMPARE(w.minimumSize(), QSize(550, 160));
    QCOMPARE(w.maximumSize(), QSize(550, 160));
    w.resize(800, 400);
    QCOMPARE(w.size(), QSize(550, 160));
    QVERIFY(w.windowFlags() & Qt::MSWindowsFixedSizeDialogHint);
    QVERIFY(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!w.windowIcon().isNull());
    QVERIFY(w.windowIcon().availableSizes().contains(QSize(48, 48)));
  }

  void controlAtItsPlace_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("seen");
    const struct {
      const char* name;
      const char* parent;
      QRect geometry;
      bool seen;
    } rows[] = {
        {"GroupBox4", "MainForm", {4, 114, 543, 43}, true},
        {"ProgBtn", "GroupBox4", {448, 10, 88, 28}, true},
        {"ProgressBar1", "GroupBox4", {7, 13, 351, 23}, true},
        {"PLabel", "GroupBox4", {362, 13, 81, 23}, true},
        {"GroupBox3", "MainForm", {4, 43, 543, 73}, true},
        {"FileLabel", "GroupBox3", {42, 18, 466, 19}, true},
        {"Button2", "GroupBox3", {513, 17, 24, 20}, true},
        {"SizeLabel", "GroupBox3", {260, 45, 98, 17}, true},
        {"DateLabel", "GroupBox3", {42, 45, 186, 17}, true},
        {"CksLabel", "GroupBox3", {424, 45, 112, 17}, true},
        {"LinkBtn", "MainForm", {459, 4, 88, 40}, true},
        {"TargetSel", "MainForm", {102, 1, 354, 45}, true},
        {"CHSelGroup", "MainForm", {4, 0, 96, 46}, true},
        {"Image1", "CHSelGroup", {2, 8, 91, 36}, true},
        {"TntMemo1", "MainForm", {0, 216, 544, 153}, false},
        {"TntButton1", "MainForm", {144, 392, 75, 25}, false},
        {"Button1", "MainForm", {48, 392, 75, 25}, false},
    };
    for (const auto& r : rows) {
      QTest::newRow(r.name) << r.name << r.parent << r.geometry << r.seen;
    }
  }
  void controlAtItsPlace() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(bool, seen);
    auto* w = f->window.findChild<QWidget*>(name);
    QVERIFY(w);
    QCOMPARE(w->parentWidget()->objectName(), parent);
    QCOMPARE(w->geometry(), geometry);
    const QRect inWindow(w->mapTo(&f->window, QPoint(0, 0)), w->size());
    if (seen) {
      QVERIFY(f->window.rect().contains(inWindow));
    } else {
      QVERIFY(!f->window.rect().intersects(inWindow));
    }
  }

  void labelsAndTargetItems() {
    const struct {
      const char* name;
      const char* text;
      QPoint at;
    } labels[] = {{"Label1", "Size", {231, 46}},
                  {"Label2", "Name", {9, 21}},
                  {"Label4", "Date", {12, 46}},
                  {"Label5", "Check Sum", {363, 46}}};
    for (const auto& l : labels) {
      auto* label = f->get<QLabel>(l.name);
      QCOMPARE(label->parentWidget()->objectName(), QStringLiteral("GroupBox3"));
      QCOMPARE(label->text(), QString::fromLatin1(l.text));
      QCOMPARE(label->pos(), l.at);
    }
    // Captions end before the box to their right begins.
    const QRect check = f->get<QLabel>("Label5")->geometry();
    QVERIFY(check.left() + check.width() <= f->get<QLabel>("CksLabel")->geometry().left());
    QVERIFY(f->get<QLabel>("Label1")->geometry().right() <
            f->get<QLabel>("SizeLabel")->geometry().left());
    auto* group = f->get<QGroupBox>("TargetSel");
    QCOMPARE(group->title(), QStringLiteral("Target Select"));
    const QStringList items{"CH 1", "CH 2", "CH 3", "CH 4", "MCU"};
    int lastRight = 0;
    for (int i = 0; i < 5; ++i) {
      auto* radio = f->get<QRadioButton>(qPrintable(QStringLiteral("TargetSel_%1").arg(i)));
      QCOMPARE(radio->text(), items[i]);
      QVERIFY(group->rect().contains(radio->geometry()));
      QVERIFY(radio->geometry().left() >= lastRight);  // one row, left to right
      QCOMPARE(radio->geometry().top(), f->get<QRadioButton>("TargetSel_0")->geometry().top());
      lastRight = radio->geometry().right();
    }
  }

  void initialState() {
    auto* link = f->get<QPushButton>("LinkBtn");
    QCOMPARE(link->text(), QStringLiteral("Connect"));
    QVERIFY(!link->isEnabled());
    QCOMPARE(link->palette().color(QPalette::Active, QPalette::ButtonText), QColor(255, 0, 255));
    auto* start = f->get<QPushButton>("ProgBtn");
    QCOMPARE(start->text(), QStringLiteral("Start"));
    QVERIFY(start->isEnabled());
    QVERIFY(f->get<QRadioButton>("TargetSel_0")->isChecked());
    QVERIFY(f->get<QGroupBox>("TargetSel")->isEnabled());
    QCOMPARE(f->get<QLabel>("PLabel")->text(), QStringLiteral("0 %"));
    QVERIFY(f->get<QLabel>("PLabel")->fontMetrics().height() <= 22);
    QVERIFY(f->get<QLabel>("PLabel")->font().pixelSize() > 14);
    QVERIFY(f->get<QPushButton>("Button2")->font().bold());
    auto* bar = f->get<QProgressBar>("ProgressBar1");
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->palette().color(QPalette::Highlight), QColor(0, 120, 215));
    auto* file = f->get<QLineEdit>("FileLabel");
    QVERIFY(file->isReadOnly());
    QVERIFY(file->text().isEmpty());
    for (const char* name : {"SizeLabel", "DateLabel", "CksLabel"}) {
      QVERIFY2(f->get<QLabel>(name)->text().isEmpty(), name);
    }
    auto* memo = f->get<QPlainTextEdit>("TntMemo1");
    QVERIFY(!memo->isEnabled());
    QCOMPARE(memo->toPlainText(), QStringLiteral("TntMemo1"));
    QVERIFY(!f->get<QPushButton>("TntButton1")->isEnabled());
    QVERIFY(!f->get<QPushButton>("Button1")->isEnabled());
  }

  void barColourShowsInTheFilledPart_data() {
    QTest::addColumn<int>("mask");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("none: blue") << 0 << QColor(0, 120, 215);
    QTest::newRow("one: red") << 8 << QColor(255, 0, 0);
    QTest::newRow("two: green") << 5 << QColor(0, 128, 0);
    QTest::newRow("three: cyan") << 14 << QColor(0, 255, 255);
    QTest::newRow("four: yellow") << 15 << QColor(255, 255, 0);
  }
  void barColourShowsInTheFilledPart() {
    QFETCH(int, mask);
    QFETCH(QColor, colour);
    // Start from another colour, so a window that never repaints the bar fails.
    f->form.Engine.SetBarColour(mask == 15 ? 8 : 15);
    f->window.render();
    f->form.Engine.SetBarColour(static_cast<std::uint32_t>(mask));
    f->form.Controls.ProgressBar1.SetPosition(60);
    f->window.render();

    auto* bar = f->get<QProgressBar>("ProgressBar1");
    const QImage image = bar->grab().toImage();
    const QColor filled = image.pixelColor(bar->width() * 3 / 10, bar->height() / 2);
    const QColor empty = image.pixelColor(bar->width() * 9 / 10, bar->height() / 2);
    const QColor table[] = {{0, 120, 215}, {255, 0, 0}, {0, 128, 0}, {0, 255, 255}, {255, 255, 0}};
    for (const QColor& other : table) {
      if (other != colour) {
        QVERIFY2(Distance(filled, colour) < Distance(filled, other),
                 qPrintable(filled.name() + " is nearer " + other.name()));
      }
    }
    QVERIFY2(Distance(filled, colour) < 120, qPrintable(filled.name()));
    QVERIFY2(Distance(empty, colour) > 120, qPrintable(empty.name()));
  }

  void startWithoutFileShowsFormatError() {
    QTest::mouseClick(f->get<QPushButton>("ProgBtn"), Qt::LeftButton);
    QCOMPARE(f->dialogs.shown.size(), std::size_t{1});
    QCOMPARE(f->dialogs.shown[0].kind, Shown::Message);
    QCOMPARE(f->dialogs.shown[0].text, std::string("File Format error !!!"));
    QCOMPARE(f->get<QPushButton>("ProgBtn")->text(), QStringLiteral("Start"));
  }

  void renderCopiesTheFormState() {
    MainFormControls& c = f->form.Controls;
    c.ProgressBar1.SetMin(-10);
    c.ProgressBar1.SetMax(110);
    c.ProgressBar1.SetPosition(-5);
    c.PLabel.Caption = "42 %";
    c.ProgBtn = {"Downloading", false};
    c.LinkBtn = {"DisConnect", true};
    c.TargetSel.ItemIndex = 4;
    c.TargetSel.Enabled = false;
    c.FileLabel.Caption = "/tmp/fw.BIN";
    c.DateLabel.Caption = "1/2/25 3:04:06 AM";
    c.SizeLabel.Caption = "70000";
    c.CksLabel.Caption = "0110 5E90";
    c.TntMemo1.Lines.push_back("VID:0416 PID:0277");
    f->window.render();
    f->window.render();  // nothing changed: nothing is added twice

    auto* bar = f->get<QProgressBar>("ProgressBar1");
    QCOMPARE(bar->minimum(), -10);
    QCOMPARE(bar->maximum(), 110);
    QCOMPARE(bar->value(), -5);
    QCOMPARE(f->get<QLabel>("PLabel")->text(), QStringLiteral("42 %"));
    QCOMPARE(f->get<QPushButton>("ProgBtn")->text(), QStringLiteral("Downloading"));
    QVERIFY(!f->get<QPushButton>("ProgBtn")->isEnabled());
    QCOMPARE(f->get<QPushButton>("LinkBtn")->text(), QStringLiteral("DisConnect"));
    QVERIFY(f->get<QPushButton>("LinkBtn")->isEnabled());
    QVERIFY(f->get<QRadioButton>("TargetSel_4")->isChecked());
    QVERIFY(!f->get<QRadioButton>("TargetSel_0")->isChecked());
    QVERIFY(!f->get<QGroupBox>("TargetSel")->isEnabled());
    QCOMPARE(f->get<QLineEdit>("FileLabel")->text(), QStringLiteral("/tmp/fw.BIN"));
    QCOMPARE(f->get<QLabel>("DateLabel")->text(), QStringLiteral("1/2/25 3:04:06 AM"));
    QCOMPARE(f->get<QLabel>("SizeLabel")->text(), QStringLiteral("70000"));
    QCOMPARE(f->get<QLabel>("CksLabel")->text(), QStringLiteral("0110 5E90"));
    QCOMPARE(f->get<QPlainTextEdit>("TntMemo1")->toPlainText(),
             QStringLiteral("TntMemo1\nVID:0416 PID:0277"));
  }

  void clicksReachTheForm() {
    // A radio button picks the target.
    QTest::mouseClick(f->get<QRadioButton>("TargetSel_2"), Qt::LeftButton, {}, QPoint(8, 10));
    QCOMPARE(f->form.Controls.TargetSel.ItemIndex, 2);

    // "..." chooses the image; the summary shows at once.
    TempDir dir;
    f->dialogs.choices.push_back(dir.Write("fw.BIN", std::vector<std::uint8_t>(70000, 0xFF)));
    QTest::mouseClick(f->get<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(f->dialogs.lastFilter, std::string("BIN|*.BIN"));
    QVERIFY(f->get<QLineEdit>("FileLabel")->text().endsWith("fw.BIN"));
    QCOMPARE(f->get<QLabel>("CksLabel")->text(), QStringLiteral("0110 5E90"));
    QCOMPARE(f->get<QLabel>("SizeLabel")->text(), QStringLiteral("70000"));

    // A device arriving from another thread wakes the window through the queue.
    auto* link = f->get<QPushButton>("LinkBtn");
    std::thread([&] { f->hid.Attach(ParseSimSpec("0")); }).join();
    QTRY_VERIFY(link->isEnabled());
    QTest::mouseClick(link, Qt::LeftButton);
    QCOMPARE(link->text(), QStringLiteral("DisConnect"));
    QVERIFY(f->form.ReaderThread);
    QTRY_COMPARE(f->get<QPlainTextEdit>("TntMemo1")->toPlainText().count('\n'), 2);

    // Closing the window ends the link: the reader first, then the device.
    f->window.close();
    QVERIFY(!f->form.ReaderThread);
    QVERIFY(!f->form.ActiveDevice);
  }

  void tabReachesOnlyTheUsableControls() {
    f->hid.Attach(ParseSimSpec("0"));
    QTRY_VERIFY(f->get<QPushButton>("LinkBtn")->isEnabled());
    QVERIFY(QTest::qWaitForWindowActive(&f->window));
    f->get<QPushButton>("LinkBtn")->setFocus(Qt::TabFocusReason);
    QStringList visited;
    for (int i = 0; i < 6; ++i) {
      visited << QApplication::focusWidget()->objectName();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(visited,
             (QStringList{"LinkBtn", "TargetSel_0", "FileLabel", "Button2", "ProgBtn", "LinkBtn"}));
  }

  void flowRunsThroughTheEventLoop() {
    f->hid.Attach(ParseSimSpec("0"));
    auto* link = f->get<QPushButton>("LinkBtn");
    QTRY_VERIFY(link->isEnabled());
    QTest::mouseClick(link, Qt::LeftButton);
    TempDir dir;
    f->dialogs.choices.push_back(dir.Write("fw.bin", lumiset::testing::Pattern(5000)));
    QTest::mouseClick(f->get<QPushButton>("Button2"), Qt::LeftButton);
    QTest::mouseClick(f->get<QPushButton>("ProgBtn"), Qt::LeftButton);

    // The reader's hand-overs run the steps; the window shows where they left the controls.
    QTRY_COMPARE(f->dialogs.shown.size(), std::size_t{1});
    QCOMPARE(f->dialogs.shown[0].kind, Shown::Information);
    QVERIFY(f->dialogs.shown[0].text.starts_with("Process Done!! [ "));
    auto* bar = f->get<QProgressBar>("ProgressBar1");
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(f->get<QLabel>("PLabel")->text(), QStringLiteral("100 %"));
    QCOMPARE(f->get<QPushButton>("ProgBtn")->text(), QStringLiteral("Start"));
    QVERIFY(f->get<QPushButton>("ProgBtn")->isEnabled());
    QVERIFY(f->get<QRadioButton>("TargetSel_4")->isChecked());  // a small image goes to the MCU
  }

  void timer1FiresFromTheEventLoop() {
    f->hid.Attach(ParseSimSpec("0"));
    auto* link = f->get<QPushButton>("LinkBtn");
    QTRY_VERIFY(link->isEnabled());
    QTest::mouseClick(link, Qt::LeftButton);
    QVERIFY(f->form.IsLinked);

    TimerState& timer = f->form.Controls.Timer1;
    timer.Enabled = true;
    timer.EnabledAt = f->clock.tick;
    f->window.render();
    QCoreApplication::processEvents();
    QVERIFY(f->dialogs.shown.empty());  // not due yet

    f->clock.tick += timer.Interval;
    f->window.render();
    QTRY_COMPARE(f->dialogs.shown.size(), std::size_t{1});
    QCOMPARE(f->dialogs.shown[0].kind, Shown::Error);
    QCOMPARE(f->dialogs.shown[0].text, std::string(text::TimeOut));
    QVERIFY(!f->form.IsLinked);
    QCOMPARE(link->text(), QStringLiteral("Connect"));
  }

  // The sleep lock follows the update on the current link: an update that a DisConnect left
  // behind, or that Timer1 ended, holds nothing.
  void sleepLockEndsWithTheUpdate_data() {
    QTest::addColumn<QString>("ending");
    QTest::newRow("DisConnect") << "disconnect";
    QTest::newRow("Timer1") << "timer1";
  }
  void sleepLockEndsWithTheUpdate() {
    QFETCH(QString, ending);
    const bool byTimer = ending == "timer1";
    // Flow D whose device never answers the final check, or a long flow B to cut short.
    f->hid.Attach(ParseSimSpec(byTimer ? "1,silent=147" : "0"));
    auto* link = f->get<QPushButton>("LinkBtn");
    QTRY_VERIFY(link->isEnabled());
    QTest::mouseClick(link, Qt::LeftButton);
    f->clock.tick += 1500;  // the link is not new when Start is pressed
    TempDir dir;
    f->dialogs.choices.push_back(dir.Write("fw.BIN", lumiset::testing::Pattern(393216)));
    QTest::mouseClick(f->get<QPushButton>("Button2"), Qt::LeftButton);
    QTest::mouseClick(f->get<QPushButton>("ProgBtn"), Qt::LeftButton);
    QVERIFY(f->form.Engine.UpdateRunning());
    QVERIFY(f->window.sleepGuard().AnyRunning());

    if (byTimer) {
      // The fake clock runs the flow's timed waits (the quiet time before the channel mask
      // is acted on among them) as the event loop turns.
      QTRY_VERIFY((f->clock.tick += 5, f->form.Controls.Timer1.Enabled));
      QVERIFY(f->window.sleepGuard().AnyRunning());  // still waiting for the verdict
      f->clock.tick += f->form.Controls.Timer1.Interval;
      f->window.render();
      QTRY_COMPARE(f->dialogs.shown.size(), std::size_t{1});
      QCOMPARE(f->dialogs.shown[0].text, std::string(text::TimeOut));
    } else {
      QTest::mouseClick(link, Qt::LeftButton);
      QVERIFY(!f->form.IsLinked);
    }
    QCoreApplication::processEvents();
    QVERIFY(!f->window.sleepGuard().AnyRunning());
  }

  void escapedErrorsGoToTheErrorBox() {
    auto* app = static_cast<UpdaterApplication*>(qApp);
    std::vector<std::string> shown;
    app->setErrorHandler([&](const std::string& text) { shown.push_back(text); });
    Thrower thrower;
    QEvent first(QEvent::User);
    QEvent second(static_cast<QEvent::Type>(QEvent::User + 1));
    QCoreApplication::sendEvent(&thrower, &first);
    QCoreApplication::sendEvent(&thrower, &second);  // not a standard error: empty text
    QCOMPARE(shown, (std::vector<std::string>{"boom.", ""}));

    // A routine handed over from another thread that throws: the box shows it, and what was
    // queued behind it still runs.
    bool after = false;
    std::thread([&] {
      f->queue.Post([] { throw std::runtime_error("Posted failure!"); });
      f->queue.Post([&] { after = true; });
    }).join();
    QTRY_VERIFY(after);
    app->setErrorHandler(nullptr);
    QCOMPARE(shown, (std::vector<std::string>{"boom.", "", "Posted failure!"}));
  }

  void openDialogListsBinFilesOfAnyCase() {
    QCOMPARE(qtNameFilters("BIN|*.BIN"), QStringList{"BIN (*.BIN)"});
    QCOMPARE(qtNameFilters("BIN|*.BIN|All|*.*"), (QStringList{"BIN (*.BIN)", "All (*.*)"}));

    TempDir dir;
    for (const char* name : {"a.bin", "b.BIN", "c.Bin", "d.txt", "e.BIN.txt"}) {
      dir.Write(name, {1});
    }
    const std::string current = (dir.path / "b.BIN").string();
    std::unique_ptr<QFileDialog> dialog(makeOpenDialog(nullptr, "BIN|*.BIN", current));
    QCOMPARE(QDir(dialog->directory()).canonicalPath(),
             QDir(QString::fromStdString(dir.path.string())).canonicalPath());
    auto* list = dialog->findChild<QListView*>("listView");
    QVERIFY(list);
    auto listed = [&] {
      QStringList names;
      const QModelIndex root = list->rootIndex();
      for (int row = 0; row < list->model()->rowCount(root); ++row) {
        names << list->model()->index(row, 0, root).data().toString();
      }
      names.sort();
      return names;
    };
    QTRY_COMPARE(listed(), (QStringList{"a.bin", "b.BIN", "c.Bin"}));
  }

  void startKeepsTheFocusFromWhatEndsTheLink() {
    f->hid.SetRecording(true);
    f->hid.Attach(ParseSimSpec("0"));
    auto* link = f->get<QPushButton>("LinkBtn");
    auto* start = f->get<QPushButton>("ProgBtn");
    QTRY_VERIFY(link->isEnabled());
    QTest::mouseClick(link, Qt::LeftButton);
    TempDir dir;
    f->dialogs.choices.push_back(dir.Write("fw.BIN", lumiset::testing::Pattern(5000)));
    QTest::mouseClick(f->get<QPushButton>("Button2"), Qt::LeftButton);
    QVERIFY(QTest::qWaitForWindowActive(&f->window));
    start->setFocus(Qt::TabFocusReason);

    // The reader's answers wait in Qt's event loop, so the update is still at its first
    // step while both keys are pressed.
    Fixture::press(Qt::Key_Space);
    QVERIFY(f->form.Engine.UpdateRunning());
    QVERIFY(!start->isEnabled());
    QVERIFY(QApplication::focusWidget() != link);
    Fixture::press(Qt::Key_Space);
    Fixture::press(Qt::Key_Return);
    QVERIFY(f->form.IsLinked);
    QCOMPARE(link->text(), QStringLiteral("DisConnect"));
    QVERIFY(f->form.Engine.UpdateRunning());

    // The update ends as usual; Start, enabled again, has the focus back.
    QTRY_COMPARE(f->dialogs.shown.size(), std::size_t{1});
    QVERIFY(f->dialogs.shown[0].text.starts_with("Process Done!! [ "));
    QVERIFY(start->isEnabled());
    QCOMPARE(QApplication::focusWidget(), start);
    QCOMPARE(f->form.ActiveDevice->Path(), f->hid.Devices().at(0)->Path());
    QCOMPARE(f->hid.Devices().at(0)->Received().size(), std::size_t{2 + 105 + 1});
  }

  void focusLeavesADisabledControlForTheWindow() {
    // A device leaving disables Connect under the focus: nothing else takes it over.
    auto device = f->hid.Attach(ParseSimSpec("0"));
    auto* link = f->get<QPushButton>("LinkBtn");
    QTRY_VERIFY(link->isEnabled());
    QVERIFY(QTest::qWaitForWindowActive(&f->window));
    link->setFocus(Qt::TabFocusReason);
    f->hid.Detach(device);
    QTRY_VERIFY(!link->isEnabled());
    QCOMPARE(QApplication::focusWidget(), &f->window);
    Fixture::press(Qt::Key_Space);  // lands on the window: nothing happens
    QVERIFY(f->dialogs.shown.empty());
    f->hid.Attach(ParseSimSpec("0"));
    QTRY_VERIFY(link->isEnabled());
    QCOMPARE(QApplication::focusWidget(), link);
    // Tab goes on from the window as from the control.
    f->get<QPushButton>("Button2")->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("Button2"));
  }

  void returnClicksAFocusedButton_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    for (const char* name : {"LinkBtn", "Button2", "ProgBtn"}) {
      QTest::newRow(qPrintable(QStringLiteral("%1 Return").arg(name)))
          << name << int(Qt::Key_Return);
      QTest::newRow(qPrintable(QStringLiteral("%1 Enter").arg(name))) << name << int(Qt::Key_Enter);
    }
  }
  void returnClicksAFocusedButton() {
    QFETCH(QString, button);
    QFETCH(int, key);
    f->hid.Attach(ParseSimSpec("0"));
    QTRY_VERIFY(f->get<QPushButton>("LinkBtn")->isEnabled());
    auto* w = f->get<QPushButton>(qPrintable(button));
    QSignalSpy clicked(w, &QPushButton::clicked);
    QTest::keyClick(w, static_cast<Qt::Key>(key),
                    key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QCOMPARE(clicked.count(), 1);
    // What the click did reached the form.
    if (button == "LinkBtn") QVERIFY(f->form.IsLinked);
    if (button == "Button2") QCOMPARE(f->dialogs.lastFilter, std::string("BIN|*.BIN"));
    if (button == "ProgBtn")
      QCOMPARE(f->dialogs.shown.at(0).text, std::string("File Format error !!!"));

    // A held key repeats: the repeats click nothing (a second click would disconnect).
    QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(w, &repeat);
    QCOMPARE(clicked.count(), 1);
    // With a modifier it is no click either.
    QTest::keyClick(w, static_cast<Qt::Key>(key), Qt::ControlModifier);
    QCOMPARE(clicked.count(), 1);
  }

  void aHeldKeyClicksOnce_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
  }
  void aHeldKeyClicksOnce() {
    QFETCH(int, key);
    f->hid.Attach(ParseSimSpec("0"));
    auto* link = f->get<QPushButton>("LinkBtn");
    QTRY_VERIFY(link->isEnabled());
    QVERIFY(QTest::qWaitForWindowActive(&f->window));
    link->setFocus(Qt::TabFocusReason);
    QSignalSpy clicked(link, &QPushButton::clicked);

    // Held down: one click, which connects; a second would disconnect.
    Deliver(&f->window, QEvent::KeyPress, key, 1000);
    HeldKeyRepeats(&f->window, key, 1500);
    HeldKeyRepeats(&f->window, key, 1700);
    Deliver(&f->window, QEvent::KeyRelease, key, 2000);
    QCOMPARE(clicked.count(), 1);
    QVERIFY(f->form.IsLinked);

    // A new press after the release clicks again.
    Deliver(&f->window, QEvent::KeyPress, key, 2300);
    Deliver(&f->window, QEvent::KeyRelease, key, 2350);
    QCOMPARE(clicked.count(), 2);
    QVERIFY(!f->form.IsLinked);
  }

  // A box or dialog opened by a key press answers only a new press: the key held from before
  // (whose repeats a busy or scripted X server keeps sending) never closes or accepts it, so
  // nothing loops. The new press that closes it is Return for a box, Escape for the file dialog.
  void aBoxAnswersOnlyANewPress_data() {
    QTest::addColumn<QString>("opener");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<int>("closeKey");
    QTest::newRow("Start's refusal box") << "ProgBtn"
                                         << "QMessageBox" << int(Qt::Key_Return);
    QTest::newRow("the verdict of the update Return started")
        << "ProgBtn update"
        << "QMessageBox" << int(Qt::Key_Return);
    QTest::newRow("the file dialog") << "Button2"
                                     << "QFileDialog" << int(Qt::Key_Escape);
  }
  void aBoxAnswersOnlyANewPress() {
    QFETCH(QString, opener);
    QFETCH(QString, opened);
    QFETCH(int, closeKey);
    RealBoxes w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    TempDir dir;
    std::shared_ptr<SimDevice> device;
    if (opener == "ProgBtn update") {
      w.hid.SetRecording(true);
      device = w.hid.Attach(ParseSimSpec("0"));
      auto* link = w.window.findChild<QPushButton*>("LinkBtn");
      QTRY_VERIFY(link->isEnabled());
      QTest::mouseClick(link, Qt::LeftButton);
    }
    if (opener != "ProgBtn") {
      // An image chosen before: the file dialog opens with it selected, ready for a Return.
      QVERIFY(w.window.chooseFile(
          QString::fromStdString(dir.Write("fw.BIN", lumiset::testing::Pattern(5000)))));
    }
    auto* button = w.window.findChild<QPushButton*>(opener.section(' ', 0, 0));
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    button->setFocus(Qt::TabFocusReason);

    // Each box or dialog that opens gets the held key's repeats, then its release, then a new
    // press of the closing key.
    int opens = 0;
    bool heldThrough = false;
    QStringList kinds;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      QPointer<QWidget> modal = QApplication::activeModalWidget();
      if (!modal || modal->property("seen").toBool()) return;
      modal->setProperty("seen", true);
      ++opens;
      kinds << QString::fromLatin1(modal->metaObject()->className());
      HeldKeyRepeats(modal, Qt::Key_Return, 5000);
      Deliver(modal, QEvent::KeyRelease, Qt::Key_Return, 5200);
      heldThrough = modal && modal->isVisible();
      if (!modal) return;
      Deliver(modal, QEvent::KeyPress, closeKey, 5400);
      // The release goes where the focus is now: the window, once the box has closed.
      QWidget* focus = modal && modal->isVisible() ? modal.data() : &w.window;
      Deliver(focus, QEvent::KeyRelease, closeKey, 5450);
    });
    watch.start();

    Deliver(&w.window, QEvent::KeyPress, Qt::Key_Return, 1000);  // opens the box at once, or
    HeldKeyRepeats(&w.window, Qt::Key_Return, 1500);             // starts the update under it
    QTRY_COMPARE(opens, 1);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    Deliver(&w.window, QEvent::KeyRelease, Qt::Key_Return, 9000);
    QTest::qWait(50);  // nothing opens again
    QCOMPARE(opens, 1);
    QCOMPARE(kinds, QStringList{opened});
    QVERIFY(heldThrough);
    if (device) QCOMPARE(device->Received().size(), std::size_t{2 + 105 + 1});  // one update
  }

  // A file named on the command line is chosen just after the window is shown: its error box
  // waits until the window is on the screen, and opens centred on it, not on where the window
  // stood before the window manager placed it.
  void errorBoxOfANamedFileIsCentredOnTheWindow() {
    RealBoxes w(false);
    w.window.move(300, 250);
    w.window.show();
    const bool onScreen = w.window.windowHandle()->isExposed();
    QPoint boxCentre;
    bool openedInside = false;
    bool calling = true;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      openedInside = calling;
      boxCentre = box->frameGeometry().center();
      box->accept();
    });
    watch.start();
    TempDir dir;
    QVERIFY(w.window.chooseFile(QString::fromStdString((dir.path / "gone.BIN").string())));
    calling = false;
    QTRY_VERIFY(!boxCentre.isNull());
    if (!onScreen) QVERIFY(!openedInside);  // it waited for the window
    const QPoint windowCentre = w.window.frameGeometry().center();
    QVERIFY2((boxCentre - windowCentre).manhattanLength() <= 8,
             qPrintable(QStringLiteral("box centre %1,%2; window centre %3,%4")
                            .arg(boxCentre.x())
                            .arg(boxCentre.y())
                            .arg(windowCentre.x())
                            .arg(windowCentre.y())));
  }

  // The refusals and a flow's verdicts open centred on the screen, an error that escaped a
  // handler centred on the window, as the Win32 window places them; each is modal.
  void boxesOpenWhereTheWin32WindowPutsThem() {
    RealBoxes w;
    // Off the screen's middle, so the two centres differ.
    w.window.move(300, 250);
    QTRY_VERIFY(w.window.windowHandle()->isExposed());
    const QPoint screen = QGuiApplication::primaryScreen()->availableGeometry().center();
    const QPoint window = w.window.frameGeometry().center();
    QVERIFY((screen - window).manhattanLength() > 50);
    struct Case {
      const char* name;
      std::function<void()> show;
      bool onScreen;
    };
    const Case cases[] = {
        {"message", [&] { w.boxes.ShowMessage(text::DeviceNotLinked); }, true},
        {"information", [&] { w.boxes.ShowInformation("Process Done!!"); }, true},
        {"error", [&] { w.boxes.ShowError(text::DeviceLost); }, true},
        {"general", [&] { w.boxes.ShowGeneralError("lumiset-updater", "broken"); }, false},
    };
    for (const Case& c : cases) {
      QPoint centre;
      bool modal = false;
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        centre = box->frameGeometry().center();
        modal = box->windowModality() != Qt::NonModal;
        box->accept();
      });
      c.show();
      const QPoint want = c.onScreen ? screen : window;
      QVERIFY2(!centre.isNull() && (centre - want).manhattanLength() <= 8,
               qPrintable(QStringLiteral("%1 box centre %2,%3; expected %4,%5")
                              .arg(c.name)
                              .arg(centre.x())
                              .arg(centre.y())
                              .arg(want.x())
                              .arg(want.y())));
      QVERIFY2(modal, c.name);
    }
  }

  void messageBoxShowsItsWholeCaption() {
    QtDialogs dialogs("lumiset-updater");
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    const int caption =
        QFontMetrics(titleFont).horizontalAdvance(QStringLiteral("lumiset-updater"));
    QString title;
    int width = 0;
    auto look = [&] {
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        title = box->windowTitle();
        width = box->width();
        box->accept();
      });
    };
    look();
    dialogs.ShowMessage(text::DeviceNotLinked);
    QCOMPARE(title, QStringLiteral("lumiset-updater"));
    // Room for the caption, the window icon and three title-bar buttons of 24 pixels or more.
    QVERIFY2(width >= caption + 4 * 24, qPrintable(QString::number(width)));
    look();
    dialogs.ShowGeneralError("lumiset-updater", "");
    QVERIFY2(width >= caption + 4 * 24, qPrintable(QString::number(width)));
  }

  void aNamedFileIsChosenAsWithTheDialog() {
    TempDir dir;
    const std::string image = dir.Write("fw.BIN", std::vector<std::uint8_t>(70000, 0xFF));
    // A relative name shows as the full path, as the dialog gives it.
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(dir.path.string()));
    const bool chosen = f->window.chooseFile("fw.BIN");
    QDir::setCurrent(cwd);
    QVERIFY(chosen);
    QCOMPARE(f->get<QLineEdit>("FileLabel")->text().toStdString(), image);
    QCOMPARE(f->get<QLabel>("CksLabel")->text(), QStringLiteral("0110 5E90"));
    QVERIFY(f->dialogs.lastFilter.empty());  // no dialog opened

    // A name that cannot be loaded gets "..."'s error box and keeps the summary... as "..."
    // does: the file name is taken, the image emptied.
    const std::string missing = (dir.path / "gone.BIN").string();
    QVERIFY(f->window.chooseFile(QString::fromStdString(missing)));
    QCOMPARE(f->dialogs.shown.size(), std::size_t{1});
    QCOMPARE(f->dialogs.shown[0].kind, Shown::General);
    QCOMPARE(f->form.OpenDialog1.FileName, missing);

    // The dialog itself is untouched by the preset: "..." asks it again.
    f->dialogs.choices.push_back(std::nullopt);
    QTest::mouseClick(f->get<QPushButton>("Button2"), Qt::LeftButton);
    QCOMPARE(f->dialogs.lastFilter, std::string("BIN|*.BIN"));
    QCOMPARE(f->form.OpenDialog1.FileName, missing);
  }

  void aDroppedFileIsChosen() {
    TempDir dir;
    const std::string image = dir.Write("fw.bin", std::vector<std::uint8_t>(70000, 0xFF));
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(image));
    QVERIFY(!Drop(f->window, {url, url}));  // which one?
    QVERIFY(!Drop(f->window, {QUrl("https://example.invalid/fw.BIN")}));
    QVERIFY(f->get<QLineEdit>("FileLabel")->text().isEmpty());

    QVERIFY(Drop(f->window, {url}));
    QTRY_COMPARE(f->get<QLineEdit>("FileLabel")->text().toStdString(), image);
    QCOMPARE(f->get<QLabel>("SizeLabel")->text(), QStringLiteral("70000"));
    QVERIFY(f->dialogs.shown.empty());
  }

  void fileChosenDuringAnUpdateWaitsForTheNextStart() {
    auto device = f->hid.Attach(ParseSimSpec("0"));
    auto* link = f->get<QPushButton>("LinkBtn");
    QTRY_VERIFY(link->isEnabled());
    QTest::mouseClick(link, Qt::LeftButton);
    TempDir dir;
    const auto first = lumiset::testing::Pattern(5000, 1);
    auto second = first;
    second[4000] ^= 0x5A;  // same size and the same first chunks: only the end differs
    f->dialogs.choices.push_back(dir.Write("first.BIN", first));
    QTest::mouseClick(f->get<QPushButton>("Button2"), Qt::LeftButton);
    QTest::mouseClick(f->get<QPushButton>("ProgBtn"), Qt::LeftButton);
    QVERIFY(f->form.Engine.UpdateRunning());

    // While the update runs, "..." and a drop both choose; the running update keeps its image.
    const std::string other = dir.Write("second.BIN", second);
    f->dialogs.choices.push_back(other);
    QTest::mouseClick(f->get<QPushButton>("Button2"), Qt::LeftButton);
    QVERIFY(Drop(f->window, {QUrl::fromLocalFile(QString::fromStdString(other))}));
    QTRY_COMPARE(f->dialogs.shown.size(), std::size_t{1});
    QVERIFY(f->dialogs.shown[0].text.starts_with("Process Done!! [ "));
    const auto& stored = device->Model().McuImage();
    QVERIFY(std::equal(first.begin(), first.end(), stored.begin()));
    QCOMPARE(f->get<QLineEdit>("FileLabel")->text().toStdString(), other);
  }

  void dateAndTimeFollowTheLocale() {
    // The test runs under en_US; the long time carries no time zone.
    QtDateTimeFormat format;
    const LocalDateTime t{2026, 12, 16, 23, 58, 9};
    QCOMPARE(QString::fromStdString(format.ShortDate(t)), QStringLiteral("12/16/26"));
    QCOMPARE(QString::fromStdString(format.LongTime(t)), QStringLiteral("11:58:09 PM"));
  }
};

int main(int argc, char** argv) {
  UpdaterApplication app(argc, argv);
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
