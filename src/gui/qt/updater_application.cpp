/*
 * Builds the application in the Fusion style and wraps event delivery, so a thrown exception
 * becomes a report: to the error handler when one is set, else to standard error.
 */
#include "gui/qt/updater_application.h"

#include <QStyleFactory>
#include <exception>
#include <iostream>

#include "app/main_form.h"

namespace lumiset {

UpdaterApplication::UpdaterApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

bool UpdaterApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    report(WithFullStop(e.what()));
  } catch (...) {
    report(std::string());
  }
  // The failed event counts as not handled.
  return false;
}

void UpdaterApplication::report(const std::string& text) {
  if (errorHandler_) {
    errorHandler_(text);
  } else {
    std::cerr << text << '\n';
  }
}

}  // namespace lumiset
