// The updater's window: Qt widgets that paint TMainForm's control state and forward the
// user's clicks to its handlers. No logic of its own lives here: what a click does, and what
// the controls show, is decided by TMainForm.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstddef>

#include "app/form_layout.h"
#include "app/main_form.h"
#include "app/preset_file_dialogs.h"
#include "power/update_sleep_guard.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace lumiset {

class MainWindow final : public QWidget {
  Q_OBJECT

 public:
  // The queue is the form's hand-over queue; the window drains it from Qt's event loop.
  // `files`, when given, must be the dialogs the form was built with: through it a file named
  // on the command line or dropped on the window is chosen as "..." chooses one.
  MainWindow(TMainForm& form, MainThreadQueue& queue, PresetFileDialogs* files = nullptr,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  // Copies the form's control state to the widgets; only what changed is touched. Also keeps
  // Timer1 armed while it is enabled.
  void render();

  // Chooses an image as if it had been picked with "..."; false when the window takes no
  // file now ("..." disabled, or no preset dialogs given). Called while the window is shown
  // but not yet on the screen, it chooses once the window is, so that an error box is centred
  // on the window.
  bool chooseFile(const QString& fileName);

  // Whether the window keeps the machine awake (an update on the current link runs).
  const UpdateSleepGuard& sleepGuard() const { return awake_; }

  static constexpr int kClientWidth = form_layout::ClientWidth;
  static constexpr int kClientHeight = form_layout::ClientHeight;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void buildControls();
  void setTabOrder();
  void armTimer1();
  void drainQueue();
  void setControlEnabled(QWidget* control, bool enabled);

  TMainForm& form_;
  MainThreadQueue& queue_;
  // No sleep while an update runs.
  UpdateSleepGuard awake_{MakeSystemSleepInhibitor(form_.AppTitle())};
  PresetFileDialogs* files_;
  QTimer timer1_;

  QGroupBox* groupBox4_ = nullptr;
  QPushButton* progBtn_ = nullptr;
  QProgressBar* progressBar1_ = nullptr;
  QLabel* pLabel_ = nullptr;
  QGroupBox* groupBox3_ = nullptr;
  QLineEdit* fileLabel_ = nullptr;
  QPushButton* button2_ = nullptr;
  QLabel* sizeLabel_ = nullptr;
  QLabel* dateLabel_ = nullptr;
  QLabel* cksLabel_ = nullptr;
  QPushButton* linkBtn_ = nullptr;
  QPlainTextEdit* tntMemo1_ = nullptr;
  QPushButton* tntButton1_ = nullptr;
  QGroupBox* targetSel_ = nullptr;
  QRadioButton* targetItems_[5] = {};
  QGroupBox* chSelGroup_ = nullptr;
  QLabel* image1_ = nullptr;
  QPushButton* button1_ = nullptr;

  // What the widgets show now, so render() can skip what did not change.
  MainFormControls shown_;
  std::size_t memoLinesShown_ = 0;
  bool rendered_ = false;
  // The control that had the focus when it was disabled; the focus waits on the window itself
  // until the control is enabled again.
  QPointer<QWidget> parked_;
  // A file to choose once the window is on the screen.
  QString pendingFile_;
};

}  // namespace lumiset
