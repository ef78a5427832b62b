// The window's side of the core's services: Qt message boxes and the file-open dialog, and
// the desktop locale's date and time formats.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

#include "image/image_summary.h"
#include "update/services.h"

class QFileDialog;
class QWidget;

namespace lumiset {

class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(std::string appTitle) : appTitle_(std::move(appTitle)) {}

  // The window the boxes belong to, and what runs before any of them opens (the window
  // repaints, so a box never hides a stale bar or caption).
  void setParent(QWidget* parent) { parent_ = parent; }
  void setBeforeShow(std::function<void()> hook) { beforeShow_ = std::move(hook); }

  void ShowMessage(const std::string& text) override;
  void ShowInformation(const std::string& text) override;
  void ShowError(const std::string& text) override;
  void ShowGeneralError(const std::string& caption, const std::string& text) override;
  std::optional<std::string> ChooseFile(const std::string& filter,
                                        const std::string& currentName) override;

 private:
  void beforeShow();

  std::string appTitle_;
  QWidget* parent_ = nullptr;
  std::function<void()> beforeShow_;
};

// The least width of a message box whose caption must show whole in its title bar.
int messageBoxWidthFor(const QString& caption);

// "BIN|*.BIN" (name, pattern, name, pattern...) as Qt name filters: "BIN (*.BIN)".
QStringList qtNameFilters(const std::string& filter);

// The open dialog the "..." button shows: Qt's own dialog, whose file list matches patterns
// without regard to case (so "*.BIN" lists fw.bin too), starting in the current file's folder.
QFileDialog* makeOpenDialog(QWidget* parent, const std::string& filter,
                            const std::string& currentName);

// The user's regional short date and long time, from the desktop locale.
class QtDateTimeFormat final : public DateTimeFormat {
 public:
  QtDateTimeFormat();
  std::string ShortDate(const LocalDateTime& t) const override;
  std::string LongTime(const LocalDateTime& t) const override;

 private:
  QString dateFormat_;
  QString timeFormat_;
};

}  // namespace lumiset
