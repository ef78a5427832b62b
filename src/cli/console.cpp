#include "cli/console.h"

namespace lumiset::cli {

namespace {
constexpr const char* kEraseLine = "\r\x1b[K";
}  // namespace

void Console::Hide() {
  if (!shown_) return;
  out_ << kEraseLine << std::flush;
  shown_ = false;
}

void Console::Show() {
  if (!progress_ || line_.empty()) return;
  out_ << kEraseLine << line_ << std::flush;
  shown_ = true;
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

void Console::Progress(const std::string& line) {
  if (!progress_) return;
  line_ = line;
  Show();
}

void Console::EndProgress() {
  if (shown_) out_ << '\n' << std::flush;
  shown_ = false;
  line_.clear();
}

}  // namespace lumiset::cli
