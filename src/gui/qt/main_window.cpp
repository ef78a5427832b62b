#include "gui/qt/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHash>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <utility>

#include "app/form_layout.h"
#include "update/texts.h"

// Resources of a static library must be registered by hand, and from the global namespace.
static void InitGuiResources() {
  Q_INIT_RESOURCE(lumiset_gui);
}

namespace lumiset {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// A control's place and caption from the layout both windows are built from.
const form_layout::Control& Layout(const char* name) {
  const form_layout::Control* c = form_layout::Find(name);
  if (!c) qFatal("no control %s in the layout", name);
  return *c;
}

QRect Place(const char* name) {
  const form_layout::Rect& r = Layout(name).Place;
  return {r.Left, r.Top, r.Width, r.Height};
}

QString Text(const char* name) {
  const std::string_view t = Layout(name).Text;
  return QString::fromLatin1(t.data(), static_cast<qsizetype>(t.size()));
}

QColor ToQColor(const Rgb& c) {
  return QColor(c.R, c.G, c.B);
}

// A static text box: centred text in a thin frame.
QLabel* StaticText(QWidget* parent, const char* name, QFrame::Shadow shadow) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setGeometry(Place(name));
  label->setAlignment(Qt::AlignCenter);
  label->setFrameStyle((shadow == QFrame::Sunken ? QFrame::Panel : QFrame::Box) | shadow);
  label->setLineWidth(1);
  return label;
}

// A caption label whose size follows its text.
void CaptionLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(Text(name), parent);
  label->setObjectName(name);
  label->move(Place(name).topLeft());
  label->adjustSize();
}

QGroupBox* GroupBox(QWidget* parent, const char* name) {
  auto* box = new QGroupBox(Text(name), parent);
  box->setObjectName(name);
  box->setGeometry(Place(name));
  return box;
}

// Return and Enter click a focused push button, as Space does (Qt leaves them to a dialog's
// default button). Repeats of a held key never get here (OncePerPress below).
class ReturnClicks final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || !button->isEnabled()) return false;
    if (!key->isAutoRepeat()) button->click();
    return true;
  }
};

// Each press of a key that clicks counts once, wherever it lands: a held key's repeats never
// click, and a box or dialog answers only a press made while it is open, never the held key
// whose press opened it (the verdict box of the update that Return started). Judged on the
// top-level windows, where the window system delivers keys, so each event is seen once.
//
// X11 sends a held key's repeats as release and press pairs with one time stamp. Qt flags them
// only when both are already queued, so a press also counts as a repeat while its key has not
// been seen going up, or at the very time of that release. A press sent by a test tool to a box
// that its own press closes leaves the key down in the server (the release goes to a window
// that is gone), and the repeats that follow must not click Start and the next box forever.
class OncePerPress final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !watched->isWindowType()) {
      return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    const int code = key->key();
    if (code != Qt::Key_Return && code != Qt::Key_Enter && code != Qt::Key_Space &&
        code != Qt::Key_Escape) {
      return false;
    }
    State& state = keys_[code];
    bool repeat = false;
    if (type == QEvent::KeyRelease) {
      repeat = key->isAutoRepeat();
      if (!repeat) {
        state.Down = false;
        state.ReleasedAt = key->timestamp();
      }
    } else {
      // An event made without a time (0) says nothing by its time.
      repeat = key->isAutoRepeat() || state.Down ||
               (key->timestamp() != 0 && key->timestamp() == state.ReleasedAt);
      state.Down = true;
    }
    // Space held in a text field (the file dialog's name) still types: only a button clicks.
    if (code == Qt::Key_Space && !qobject_cast<QAbstractButton*>(QApplication::focusWidget())) {
      return false;
    }
    return repeat;
  }

 private:
  struct State {
    bool Down = false;
    quint64 ReleasedAt = 0;
  };
  QHash<int, State> keys_;
};

QPushButton* Button(QWidget* parent, const char* name, QObject* keys) {
  auto* button = new QPushButton(parent);
  button->setObjectName(name);
  button->setGeometry(Place(name));
  button->setAutoDefault(false);
  button->installEventFilter(keys);
  return button;
}

// The one local file of a drag, or nothing.
QString DroppedFile(const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.constFirst().isLocalFile()) return {};
  return urls.constFirst().toLocalFile();
}

// The largest font of this family whose line (its cell) fits the given height.
QFont FontWithCellHeight(QFont font, int cell) {
  for (int px = cell; px > 1; --px) {
    font.setPixelSize(px);
    if (QFontMetrics(font).height() <= cell) break;
  }
  return font;
}

// The layout was drawn for a narrow face; a wider system sans is condensed just enough that
// the widest caption, "Check Sum", stays clear of the box beside it.
QFont FitToLayout(QFont font) {
  constexpr int kRoom = 58;  // from Label5's left edge to CksLabel's, less a gap
  const int width = QFontMetrics(font).horizontalAdvance(QStringLiteral("Check Sum"));
  if (width > kRoom) font.setStretch(std::max(75, 100 * kRoom / width));
  return font;
}

}  // namespace

MainWindow::MainWindow(TMainForm& form, MainThreadQueue& queue, PresetFileDialogs* files,
                       QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      form_(form),
      queue_(queue),
      files_(files) {
  InitGuiResources();
  setObjectName("MainForm");
  setWindowTitle(QString::fromLatin1(text::Caption));
  setFixedSize(kClientWidth, kClientHeight);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  QIcon icon;
  for (int size : {16, 24, 32, 48}) icon.addFile(QStringLiteral(":/lumiset/icon-%1.png").arg(size));
  setWindowIcon(icon);

  // The system's sans serif at 8 points, for the window and every control that names no font.
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  setFont(FitToLayout(font));

  buildControls();
  setTabOrder();
  // One judge for every window of the program, its boxes and the file dialog too.
  const QString judge = QStringLiteral("OncePerPress");
  if (!qApp->findChild<QObject*>(judge, Qt::FindDirectChildrenOnly)) {
    auto* filter = new OncePerPress(qApp);
    filter->setObjectName(judge);
    qApp->installEventFilter(filter);
  }
  setAcceptDrops(files_ != nullptr);

  timer1_.setSingleShot(true);
  connect(&timer1_, &QTimer::timeout, this, [this] {
    // Hand-overs already queued first: an answer that has arrived is read before a time-out is
    // judged (the form then asks the reader for a last look, too).
    queue_.Drain();
    form_.CheckTimers();
    render();  // re-arms when the tick was not yet due
  });

  // The reader and the device controller post from their own threads. The wake goes through
  // the application object, which outlives this window; the drain runs only while the window
  // still exists (checked on the main thread).
  QPointer<MainWindow> self(this);
  queue_.SetWakeHandler([self] {
    QMetaObject::invokeMethod(
        qApp,
        [self] {
          if (self) self->drainQueue();
        },
        Qt::QueuedConnection);
  });
  form_.OnChanged = [this] {
    // Only an update on the current link counts: a time-out or DisConnect leaves its step behind.
    awake_.Update(&form_, form_.UpdateOnThisLink());
    render();
  };
  render();
}

MainWindow::~MainWindow() {
  queue_.SetWakeHandler(nullptr);
  form_.OnChanged = nullptr;
}

void MainWindow::buildControls() {
  auto* keys = new ReturnClicks(this);
  // Progress group.
  groupBox4_ = GroupBox(this, "GroupBox4");
  progBtn_ = Button(groupBox4_, "ProgBtn", keys);
  progressBar1_ = new QProgressBar(groupBox4_);
  progressBar1_->setObjectName("ProgressBar1");
  progressBar1_->setGeometry(Place("ProgressBar1"));
  progressBar1_->setTextVisible(false);
  pLabel_ = StaticText(groupBox4_, "PLabel", QFrame::Sunken);
  pLabel_->setFont(FontWithCellHeight(font(), Layout("PLabel").CellHeight));

  // Image group.
  groupBox3_ = GroupBox(this, "GroupBox3");
  for (const char* name : {"Label1", "Label2", "Label4", "Label5"}) CaptionLabel(groupBox3_, name);
  fileLabel_ = new QLineEdit(groupBox3_);
  fileLabel_->setObjectName("FileLabel");
  fileLabel_->setGeometry(Place("FileLabel"));
  fileLabel_->setReadOnly(true);
  fileLabel_->setAcceptDrops(false);  // a dropped file goes to the window, which chooses it
  fileLabel_->setStyleSheet(
      "QLineEdit { border: 1px solid palette(shadow); background: palette(base); padding: 0 1px; "
      "}");
  button2_ = Button(groupBox3_, "Button2", keys);
  QFont bold = font();
  bold.setBold(Layout("Button2").Bold);
  bold.setPixelSize(Layout("Button2").CharHeight);
  button2_->setFont(bold);
  sizeLabel_ = StaticText(groupBox3_, "SizeLabel", QFrame::Plain);
  dateLabel_ = StaticText(groupBox3_, "DateLabel", QFrame::Plain);
  dateLabel_->setLayoutDirection(Qt::LeftToRight);
  cksLabel_ = StaticText(groupBox3_, "CksLabel", QFrame::Plain);

  linkBtn_ = Button(this, "LinkBtn", keys);
  QPalette fuchsia = linkBtn_->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    fuchsia.setColor(group, QPalette::ButtonText, ToQColor(Layout("LinkBtn").TextColour));
  }
  linkBtn_->setPalette(fuchsia);

  // Below the client area: they exist but are never seen.
  tntMemo1_ = new QPlainTextEdit(this);
  tntMemo1_->setObjectName("TntMemo1");
  tntMemo1_->setGeometry(Place("TntMemo1"));
  tntMemo1_->setEnabled(false);
  tntMemo1_->setMaximumBlockCount(static_cast<int>(MemoState::MaxLines));
  tntButton1_ = Button(this, "TntButton1", keys);
  tntButton1_->setFocusPolicy(Qt::ClickFocus);

  // Target choice: five items in one row.
  targetSel_ = GroupBox(this, "TargetSel");
  const auto& items = form_.Controls.TargetSel.Items;
  for (int i = 0; i < form_layout::TargetItemCount; ++i) {
    auto* radio =
        new QRadioButton(i < static_cast<int>(items.size()) ? Q(items[i]) : QString(), targetSel_);
    const std::string name(form_layout::TargetItemName(i));
    radio->setObjectName(QString::fromStdString(name));
    radio->setGeometry(Place(name.c_str()));
    connect(radio, &QRadioButton::toggled, this, [this, i](bool on) {
      if (!on) return;
      form_.Controls.TargetSel.ItemIndex = i;
      shown_.TargetSel.ItemIndex = i;
    });
    targetItems_[i] = radio;
  }

  chSelGroup_ = GroupBox(this, "CHSelGroup");
  image1_ = new QLabel(chSelGroup_);
  image1_->setObjectName("Image1");
  image1_->setGeometry(Place("Image1"));
  image1_->setScaledContents(true);
  image1_->setPixmap(QPixmap(QStringLiteral(":/lumiset/logo.png")));

  button1_ = Button(this, "Button1", keys);
  button1_->setFocusPolicy(Qt::ClickFocus);

  connect(progBtn_, &QPushButton::clicked, this, [this] { form_.ProgBtnClick(); });
  connect(button2_, &QPushButton::clicked, this, [this] { form_.Button2Click(); });
  connect(linkBtn_, &QPushButton::clicked, this, [this] { form_.LinkBtnClick(); });
  connect(tntButton1_, &QPushButton::clicked, this, [this] { form_.TntButton1Click(); });
  connect(button1_, &QPushButton::clicked, this, [this] { form_.Button1Click(); });
}

void MainWindow::setTabOrder() {
  // In the layout's order; Qt passes over what takes no focus or is disabled.
  QList<QWidget*> chain;
  for (std::string_view name : form_layout::TabOrder()) {
    auto* w =
        findChild<QWidget*>(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
    if (!w) qFatal("no control %s for the tab order", std::string(name).c_str());
    chain << w;
  }
  for (qsizetype i = 0; i + 1 < chain.size(); ++i) QWidget::setTabOrder(chain[i], chain[i + 1]);
}

void MainWindow::render() {
  const MainFormControls& c = form_.Controls;
  MainFormControls& s = shown_;
  const bool all = !rendered_;
  rendered_ = true;

  const ProgressBarState& bar = c.ProgressBar1;
  if (all || bar.Min != s.ProgressBar1.Min || bar.Max != s.ProgressBar1.Max) {
    progressBar1_->setRange(bar.Min, std::max(bar.Min, bar.Max));
  }
  if (all || bar.Position != s.ProgressBar1.Position) progressBar1_->setValue(bar.Position);
  if (all || !(bar.Colour == s.ProgressBar1.Colour)) {
    QPalette palette = progressBar1_->palette();
    palette.setColor(QPalette::Highlight, ToQColor(bar.Colour));
    progressBar1_->setPalette(palette);
  }
  s.ProgressBar1 = bar;

  auto label = [all](QLabel* w, const LabelState& now, LabelState& was) {
    if (all || now.Caption != was.Caption) w->setText(Q(now.Caption));
    was = now;
  };
  label(pLabel_, c.PLabel, s.PLabel);
  label(sizeLabel_, c.SizeLabel, s.SizeLabel);
  label(dateLabel_, c.DateLabel, s.DateLabel);
  label(cksLabel_, c.CksLabel, s.CksLabel);
  if (all || c.FileLabel.Caption != s.FileLabel.Caption)
    fileLabel_->setText(Q(c.FileLabel.Caption));
  s.FileLabel = c.FileLabel;

  auto button = [this, all](QPushButton* w, const ButtonState& now, ButtonState& was) {
    if (all || now.Caption != was.Caption) w->setText(Q(now.Caption));
    if (all || now.Enabled != was.Enabled) setControlEnabled(w, now.Enabled);
    was = now;
  };
  button(progBtn_, c.ProgBtn, s.ProgBtn);
  button(linkBtn_, c.LinkBtn, s.LinkBtn);
  button(button2_, c.Button2, s.Button2);
  button(tntButton1_, c.TntButton1, s.TntButton1);
  button(button1_, c.Button1, s.Button1);

  const RadioGroupState& target = c.TargetSel;
  if (all || target.Enabled != s.TargetSel.Enabled) setControlEnabled(targetSel_, target.Enabled);
  if (all || target.ItemIndex != s.TargetSel.ItemIndex) {
    if (target.ItemIndex >= 0 && target.ItemIndex < 5) {
      targetItems_[target.ItemIndex]->setChecked(true);
    } else {
      // No item chosen: clear the group, which exclusive radio buttons only allow one by one.
      for (QRadioButton* radio : targetItems_) {
        radio->setAutoExclusive(false);
        radio->setChecked(false);
        radio->setAutoExclusive(true);
      }
    }
  }
  s.TargetSel.Enabled = target.Enabled;
  s.TargetSel.ItemIndex = target.ItemIndex;

  c.TntMemo1.ForEachSince(memoLinesShown_,
                          [&](const std::string& line) { tntMemo1_->appendPlainText(Q(line)); });

  armTimer1();
}

void MainWindow::setControlEnabled(QWidget* control, bool enabled) {
  auto holds = [control](QWidget* w) { return w && (w == control || control->isAncestorOf(w)); };
  if (!enabled) {
    // Qt would hand the focus on to the next control, and after Start that is DisConnect: a
    // second press of Space would end the link. The focus waits on the window instead, where
    // keys do nothing, as a disabled control keeps it on the platform the window comes from.
    if (holds(focusWidget())) {
      parked_ = focusWidget();
      setFocus(Qt::OtherFocusReason);
    }
    control->setEnabled(false);
    return;
  }
  control->setEnabled(true);
  if (holds(parked_) && focusWidget() == this) {
    if (parked_->isEnabled()) parked_->setFocus(Qt::OtherFocusReason);
    parked_ = nullptr;
  }
}

bool MainWindow::chooseFile(const QString& fileName) {
  if (!files_ || !form_.Controls.Button2.Enabled) return false;
  // Shown but not yet on the screen (a file named on the command line, just after show()): an
  // error box would be centred on where the window was before the window manager placed it,
  // often a corner of the screen. The choice waits until the window is on the screen.
  QWindow* handle = windowHandle();
  if (isVisible() && handle && !handle->isExposed()) {
    if (pendingFile_.isEmpty()) handle->installEventFilter(this);
    pendingFile_ = fileName;
    return true;
  }
  // An absolute path, as the dialog gives.
  files_->Preset(QDir::toNativeSeparators(QFileInfo(fileName).absoluteFilePath()).toStdString());
  form_.Button2Click();
  files_->ClearPreset();
  return true;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed() &&
      !pendingFile_.isEmpty()) {
    watched->removeEventFilter(this);
    // From the event loop, once the window has been painted where it now stands.
    QMetaObject::invokeMethod(
        this, [this, file = std::exchange(pendingFile_, QString())] { chooseFile(file); },
        Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (files_ && form_.Controls.Button2.Enabled && !DroppedFile(event->mimeData()).isEmpty()) {
    event->acceptProposedAction();
  }
}

void MainWindow::dropEvent(QDropEvent* event) {
  const QString file = DroppedFile(event->mimeData());
  if (file.isEmpty()) return;
  event->acceptProposedAction();
  // After the drop has finished, so the source is not held while a box is open.
  QMetaObject::invokeMethod(
      this, [this, file] { chooseFile(file); }, Qt::QueuedConnection);
}

void MainWindow::armTimer1() {
  // Re-armed from the clock on every render, so it follows whatever clock the form uses.
  const std::int64_t due = form_.MsUntilTimer();
  if (due < 0) {
    timer1_.stop();
    return;
  }
  timer1_.start(static_cast<int>(std::min<std::int64_t>(due, 24 * 60 * 60 * 1000)));
}

void MainWindow::drainQueue() {
  // Every post wakes us once, so work queued behind a routine that throws (its error goes on
  // to the error box) is drained by a later wake.
  queue_.Drain();
  render();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  timer1_.stop();
  form_.Close();  // the reader stops before its device is released
  event->accept();
}

}  // namespace lumiset
