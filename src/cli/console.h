// The terminal side of lumiset-flash: verdicts to standard output, everything else to standard
// error, and on a terminal one progress line redrawn in place. The progress line is taken away
// before any other line is written and put back after it, so the two never mix.
#pragma once

#include <ostream>
#include <string>

namespace lumiset::cli {

class Console {
 public:
  Console(std::ostream& out, std::ostream& err, bool progress)
      : out_(out), err_(err), progress_(progress) {}

  bool ShowsProgress() const { return progress_; }

  void Out(const std::string& line);
  void Err(const std::string& line);
  // Redraws the progress line (only when it shows progress).
  void Progress(const std::string& line);
  // Leaves the last progress line standing and moves below it.
  void EndProgress();

 private:
  void Hide();
  void Show();

  std::ostream& out_;
  std::ostream& err_;
  const bool progress_;
  bool shown_ = false;
  std::string line_;
};

}  // namespace lumiset::cli
