// Dialogs for the benchmarks: nothing is shown, the last text is kept so a run can check its
// verdict, and the file chooser picks `path`.
#pragma once

#include <optional>
#include <string>

#include "update/services.h"

namespace lumiset::bench {

class LastDialog final : public Dialogs {
 public:
  void ShowMessage(const std::string& t) override { last = t; }
  void ShowInformation(const std::string& t) override { last = t; }
  void ShowError(const std::string& t) override { last = t; }
  void ShowGeneralError(const std::string&, const std::string& t) override { last = t; }
  std::optional<std::string> ChooseFile(const std::string&, const std::string&) override {
    return path;
  }
  std::string path;
  std::string last;
};

}  // namespace lumiset::bench
