// Dialogs that can answer the next file choice with a name given beforehand: a file named on
// the command line or dropped on the window then goes through the "..." handler itself, with
// its checks and its error box, as if the user had picked it in the dialog.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "update/services.h"

namespace lumiset {

class PresetFileDialogs final : public Dialogs {
 public:
  explicit PresetFileDialogs(Dialogs& inner) : inner_(inner) {}

  // The next ChooseFile answers this name (once) instead of opening the dialog.
  void Preset(std::string fileName) { preset_ = std::move(fileName); }
  void ClearPreset() { preset_.reset(); }

  void ShowMessage(const std::string& text) override { inner_.ShowMessage(text); }
  void ShowInformation(const std::string& text) override { inner_.ShowInformation(text); }
  void ShowError(const std::string& text) override { inner_.ShowError(text); }
  void ShowGeneralError(const std::string& caption, const std::string& text) override {
    inner_.ShowGeneralError(caption, text);
  }
  std::optional<std::string> ChooseFile(const std::string& filter,
                                        const std::string& currentName) override {
    if (preset_) {
      std::optional<std::string> name = std::move(preset_);
      preset_.reset();
      return name;
    }
    return inner_.ChooseFile(filter, currentName);
  }

 private:
  Dialogs& inner_;
  std::optional<std::string> preset_;
};

}  // namespace lumiset
