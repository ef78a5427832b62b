// The window's record of each update, for the history: the window has no record of its own, so
// this one is made from what the window knows when an update ends (the ending's text, the
// device of the link, the image Start loaded). It stands between the form and the window's
// dialogs, hands each record on as a JSON line, and changes nothing that is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "update/services.h"

namespace lumiset {

class TMainForm;

// The result name of an update's ending ("done", "error", "board-not-found", "timeout",
// "not-responding", "no-device", "refused"), the names lumiset-flash's records use; nothing for
// a box that ends no update (a link that could not be made, a general error).
enum class EndingBox { Message, Information, Error };
std::optional<std::string> UpdateResultOf(EndingBox box, const std::string& text);

class UpdateRecorder final : public Dialogs {
 public:
  // sink gets each record; station names this machine in them; nowMs is the wall clock (UTC
  // milliseconds since 1970).
  UpdateRecorder(Dialogs& shown, std::function<void(const std::string& json)> sink,
                 std::string station, std::function<std::int64_t()> nowMs);
  // The form whose updates are recorded (made after this, as it takes this as its dialogs).
  void Watch(const TMainForm& form) { form_ = &form; }

  void ShowMessage(const std::string& text) override;
  void ShowInformation(const std::string& text) override;
  void ShowError(const std::string& text) override;
  void ShowGeneralError(const std::string& caption, const std::string& text) override;
  std::optional<std::string> ChooseFile(const std::string& filter,
                                        const std::string& currentName) override;

 private:
  void Ended(EndingBox box, const std::string& text);

  Dialogs& shown_;
  std::function<void(const std::string&)> sink_;
  std::string station_;
  std::function<std::int64_t()> nowMs_;
  const TMainForm* form_ = nullptr;
  std::string runId_;
  int updates_ = 0;
};

}  // namespace lumiset
