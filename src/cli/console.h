// The terminal side of lumiset-flash: verdicts to standard output, everything else to standard
// error, and on a terminal a progress display of one line per running update on standard
// error, redrawn in place. The display is taken away before any other line is written and put
// back after it, so the two never mix.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace lumiset::cli {

class Console {
 public:
  Console(std::ostream& out, std::ostream& err, bool progress)
      : out_(out), err_(err), progress_(progress) {}

  bool ShowsProgress() const { return progress_; }

  void Out(const std::string& line);
  void Err(const std::string& line);
  // Redraws the progress display (only when it shows progress); no lines clears it.
  void Progress(std::vector<std::string> lines);
  // Leaves the display standing as it is and moves below it.
  void EndProgress();

 private:
  void Hide();
  void Show();

  std::ostream& out_;
  std::ostream& err_;
  const bool progress_;
  std::size_t shown_ = 0;  // lines of the display on screen, the cursor below them
  std::vector<std::string> lines_;
};

}  // namespace lumiset::cli
