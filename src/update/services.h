// What the core needs of the world around it, so that it never blocks on a person or on real
// time: the tick count, sleeping and the local time (a fake clock in the tests), the dialogs
// and the file chooser (the window's, the command line's, or a recording fake).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace lumiset {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since some start, wrapping at 2^32.
  virtual std::uint32_t TickCount() = 0;
  // Blocks the calling thread. The core itself never sleeps: its waits are continuations that
  // the host loop runs when due (TMainForm::CheckTimers).
  virtual void Sleep(std::uint32_t ms) = 0;
  // The wall-clock time, for the dates in the diagnostic memo.
  virtual std::time_t Now() = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint32_t TickCount() override;
  void Sleep(std::uint32_t ms) override;
  std::time_t Now() override;
};

// Where each kind of box opens, for every window alike: the refusals of Start and a flow's
// result centred on the screen; an error that escaped a handler centred on the window (on the
// screen while there is no window to centre on).
enum class BoxKind { Message, Information, Error, General };
enum class BoxPlace { Screen, Window };
constexpr BoxPlace PlaceOf(BoxKind kind) {
  return kind == BoxKind::General ? BoxPlace::Window : BoxPlace::Screen;
}

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The plain message box: caption the application title, no icon, one OK button.
  virtual void ShowMessage(const std::string& text) = 0;
  // The result dialogs of a flow: caption "Information" or "Error", with their icons.
  virtual void ShowInformation(const std::string& text) = 0;
  virtual void ShowError(const std::string& text) = 0;
  // The box for an error that escaped a handler: caption the application title, error icon.
  virtual void ShowGeneralError(const std::string& caption, const std::string& text) = 0;
  // The file-open dialog with its filter ("BIN|*.BIN"); nothing when cancelled.
  virtual std::optional<std::string> ChooseFile(const std::string& filter,
                                                const std::string& currentName) = 0;
};

}  // namespace lumiset
