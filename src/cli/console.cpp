#include "cli/console.h"

namespace lumiset::cli {

void Console::Hide() {
  if (shown_ == 0) return;
  // Up to the display's first line, then erase from there down.
  err_ << "\x1b[" << shown_ << "A\r\x1b[J" << std::flush;
  shown_ = 0;
}

void Console::Show() {
  if (!progress_ || lines_.empty()) return;
  for (const std::string& line : lines_) err_ << line << '\n';
  err_ << std::flush;
  shown_ = lines_.size();
}

void Console::Out(const std::string& line) {
  Hide();
  out_ << line << '\n' << std::flush;
  Show();
}

void Console::Err(const std::string& line) {
  Hide();
  err_ << line << '\n' << std::flush;
  Show();
}

void Console::Progress(std::vector<std::string> lines) {
  if (!progress_) return;
  if (lines == lines_ && shown_ == lines_.size()) return;
  lines_ = std::move(lines);
  // Overwrite in place rather than erase and redraw, so the display does not flicker.
  if (shown_ > 0) err_ << "\x1b[" << shown_ << 'A';
  for (const std::string& line : lines_) err_ << "\r\x1b[K" << line << '\n';
  if (lines_.size() < shown_) err_ << "\x1b[J";
  err_ << std::flush;
  shown_ = lines_.size();
}

void Console::EndProgress() {
  shown_ = 0;
  lines_.clear();
}

}  // namespace lumiset::cli
