#include "cli/console.h"

namespace lumiset::cli {

std::size_t TextWidth(const std::string& text) {
  std::size_t width = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::size_t Console::RowsShown() const {
  if (columns_ <= 0) return shown_;
  std::size_t rows = 0;
  for (std::size_t i = 0; i < shown_ && i < lines_.size(); ++i) {
    const std::size_t width = TextWidth(lines_[i]);
    const auto cols = static_cast<std::size_t>(columns_);
    rows += width <= cols ? 1 : (width + cols - 1) / cols;
  }
  return rows;
}

void Console::Hide() {
  if (shown_ == 0) return;
  // Up to the display's first line, then erase from there down.
  err_ << "\x1b[" << RowsShown() << "A\r\x1b[J" << std::flush;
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

void Console::Progress(std::vector<std::string> lines, int columns) {
  if (!progress_) return;
  if (lines == lines_ && shown_ == lines_.size() && columns == columns_) return;
  if (columns != columns_ && shown_ > 0) {
    // A resized terminal has rewrapped what is on screen: erase it whole and draw anew.
    columns_ = columns;
    Hide();
  }
  columns_ = columns;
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
