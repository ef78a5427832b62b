// The terminal side of lumiset-flash: each update's ending line to standard output (to
// standard error with --json, whose standard output is JSON only), everything else to standard
// error, and on a terminal a progress display of one line per running update on standard
// error, redrawn in place. The display is taken away before any other line is written and put
// back after it, so the two never mix. A failed write is not retried and stops nothing: the
// stream stays failed, and the program's exit code says the output was lost.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace lumiset::cli {

class Console {
 public:
  Console(std::ostream& out, std::ostream& err, bool progress, bool json)
      : out_(out), err_(err), progress_(progress), json_(json) {}

  bool ShowsProgress() const { return progress_; }
  // A write to standard output has failed (or it was closed at start): what went there is lost.
  bool OutLost() const { return !out_.good(); }

  // A line for standard output: the JSON, or (without --json) an ending or the table.
  void Out(const std::string& line);
  // An update's ending, or a line of the summary table: the human side of the output.
  void Human(const std::string& line) { json_ ? Err(line) : Out(line); }
  void Err(const std::string& line);
  // Redraws the progress display (only when it shows progress) on a terminal `columns` wide
  // (0: unknown); no lines clears it. Lines are at most columns - 1 wide.
  void Progress(std::vector<std::string> lines, int columns);
  // Leaves the display standing as it is and moves below it.
  void EndProgress();

 private:
  // The rows the display takes now: a line drawn on a wider terminal wraps once it shrinks.
  std::size_t RowsShown() const;
  void Hide();
  void Show();

  std::ostream& out_;
  std::ostream& err_;
  const bool progress_;
  const bool json_;
  std::size_t shown_ = 0;  // lines of the display on screen, the cursor below them
  std::vector<std::string> lines_;
  int columns_ = 0;
};

// The width of a line on a terminal, in columns: its UTF-8 characters.
std::size_t TextWidth(const std::string& text);

}  // namespace lumiset::cli
