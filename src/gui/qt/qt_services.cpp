#include "gui/qt/qt_services.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLocale>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QStyle>
#include <QTime>
#include <algorithm>
#include <memory>

namespace lumiset {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// A box with a parent opens centred on it; one without, centred on the screen. Either is
// modal to the whole program, so nothing in the window can be clicked while it is open.
void Box(QWidget* parent, BoxKind kind, QMessageBox::Icon icon, const std::string& caption,
         const std::string& text) {
  QMessageBox box(icon, Q(caption), Q(text), QMessageBox::Ok,
                  PlaceOf(kind) == BoxPlace::Window ? parent : nullptr);
  box.setWindowModality(Qt::ApplicationModal);
  // A short text makes a box narrower than its caption, which the title bar then cuts
  // ("lum...ter"): the box is made at least as wide as the caption and the frame's buttons.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(messageBoxWidthFor(box.windowTitle()), 0, QSizePolicy::Minimum,
                                  QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
}

}  // namespace

int messageBoxWidthFor(const QString& caption) {
  // Title bars commonly use a bold face of the system font; beside the caption sit the
  // window icon and up to three buttons, each about as wide as the bar is high.
  QFont font = QApplication::font("QMdiSubWindowTitleBar");
  font.setBold(true);
  const int bar = std::max(24, QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight));
  return QFontMetrics(font).horizontalAdvance(caption) + 4 * bar + 16;
}

void QtDialogs::beforeShow() {
  if (beforeShow_) beforeShow_();
}

void QtDialogs::ShowMessage(const std::string& text) {
  beforeShow();
  Box(parent_, BoxKind::Message, QMessageBox::NoIcon, appTitle_, text);
}

void QtDialogs::ShowInformation(const std::string& text) {
  beforeShow();
  Box(parent_, BoxKind::Information, QMessageBox::Information, "Information", text);
}

void QtDialogs::ShowError(const std::string& text) {
  beforeShow();
  Box(parent_, BoxKind::Error, QMessageBox::Critical, "Error", text);
}

void QtDialogs::ShowGeneralError(const std::string& caption, const std::string& text) {
  beforeShow();
  Box(parent_, BoxKind::General, QMessageBox::Critical, caption, text);
}

std::optional<std::string> QtDialogs::ChooseFile(const std::string& filter,
                                                 const std::string& currentName) {
  beforeShow();
  std::unique_ptr<QFileDialog> dialog(makeOpenDialog(parent_, filter, currentName));
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return QDir::toNativeSeparators(dialog->selectedFiles().constFirst()).toStdString();
}

QStringList qtNameFilters(const std::string& filter) {
  const QStringList parts = Q(filter).split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    filters << parts[i] + QStringLiteral(" (") + QString(parts[i + 1]).replace(';', ' ') + ')';
  }
  return filters;
}

QFileDialog* makeOpenDialog(QWidget* parent, const std::string& filter,
                            const std::string& currentName) {
  auto* dialog = new QFileDialog(parent);
  // The desktop's native dialogs may match patterns case-sensitively; Qt's own does not.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // A typed name that does not exist is accepted; loading it then reports the error.
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setFilter(dialog->filter() & ~QDir::CaseSensitive);
  dialog->setNameFilters(qtNameFilters(filter));
  if (!currentName.empty()) {
    const QFileInfo current(Q(currentName));
    dialog->setDirectory(current.absolutePath());
    dialog->selectFile(current.fileName());
  }
  return dialog;
}

QtDateTimeFormat::QtDateTimeFormat() {
  const QLocale locale = QLocale::system();
  dateFormat_ = locale.dateFormat(QLocale::ShortFormat);
  // A long time format may name the time zone ("t"); the regional long time shows none.
  timeFormat_ = locale.timeFormat(QLocale::LongFormat);
  timeFormat_.remove(QRegularExpression(QStringLiteral("\\s*\\(?t+\\)?")));
  timeFormat_ = timeFormat_.trimmed();
}

std::string QtDateTimeFormat::ShortDate(const LocalDateTime& t) const {
  return QLocale::system().toString(QDate(t.Year, t.Month, t.Day), dateFormat_).toStdString();
}

std::string QtDateTimeFormat::LongTime(const LocalDateTime& t) const {
  return QLocale::system().toString(QTime(t.Hour, t.Minute, t.Second), timeFormat_).toStdString();
}

}  // namespace lumiset
