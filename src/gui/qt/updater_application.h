// The application object: Fusion style (the only built-in style that paints a progress bar in
// a colour of our choosing) and a last line of defence for errors escaping event delivery.
#pragma once

#include <QApplication>
#include <functional>
#include <string>

namespace lumiset {

class UpdaterApplication final : public QApplication {
  Q_OBJECT

 public:
  UpdaterApplication(int& argc, char** argv);

  // Receives the text of an error that escaped an event handler (full stop rule applied);
  // the program then goes on with the next event.
  void setErrorHandler(std::function<void(const std::string&)> handler) {
    errorHandler_ = std::move(handler);
  }

  bool notify(QObject* receiver, QEvent* event) override;

 private:
  void report(const std::string& text);

  std::function<void(const std::string&)> errorHandler_;
};

}  // namespace lumiset
