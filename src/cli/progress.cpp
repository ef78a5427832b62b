#include "cli/progress.h"

#include <cstdio>
#include <vector>

namespace lumiset::cli {

namespace {

std::string Format(const char* format, auto... args) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n < 0 ? 0 : static_cast<std::size_t>(n));
}

std::string RateText(double bytesPerSecond) {
  if (bytesPerSecond >= 1024.0 * 1024.0) return Format("%.1f MiB/s", bytesPerSecond / 1048576.0);
  return Format("%.1f KiB/s", bytesPerSecond / 1024.0);
}

std::string TimeLeftText(double seconds) {
  const auto s = static_cast<unsigned long long>(seconds + 0.5);
  if (s >= 3600) return Format("%llu:%02llu:%02llu left", s / 3600, s / 60 % 60, s % 60);
  return Format("%llu:%02llu left", s / 60, s % 60);
}

}  // namespace

std::string ProgressLine(const ProgressFigures& f, std::size_t width) {
  if (width == 0) width = 80;
  const std::size_t room = width - 1;
  const double share =
      f.Total == 0 ? 100.0 : 100.0 * static_cast<double>(f.Sent) / static_cast<double>(f.Total);
  const auto sent = static_cast<unsigned long long>(f.Sent);
  const auto total = static_cast<unsigned long long>(f.Total);
  // Too early for a rate that means anything.
  const bool timed = f.Seconds >= 0.2 && f.Sent > 0;
  const double rate = timed ? static_cast<double>(f.Sent) / f.Seconds : 0.0;

  const std::string prefix = f.Prefix.empty() ? "" : f.Prefix + "  ";
  const std::string percent = Format("%5.1f %% of bytes", share);
  const std::string shortPercent = Format("%5.1f%%", share);
  const std::string bytes = Format("%llu / %llu bytes", sent, total);
  const std::string shortBytes = Format("%llu/%llu B", sent, total);
  const std::string rateText = timed ? RateText(rate) : "";
  const std::string left =
      timed && f.Sent < f.Total ? TimeLeftText(static_cast<double>(f.Total - f.Sent) / rate) : "";

  // From the fullest line to the barest, the first that fits.
  const std::vector<std::vector<std::string>> layouts{
      {percent, bytes, rateText, left}, {percent, bytes, rateText}, {percent, shortBytes, rateText},
      {shortPercent, shortBytes, rateText}, {shortPercent, shortBytes}, {shortPercent}};
  std::string line;
  for (const auto& fields : layouts) {
    line = prefix;
    bool first = true;
    for (const std::string& field : fields) {
      if (field.empty()) continue;
      if (!first) line += "  ";
      line += field;
      first = false;
    }
    if (line.size() <= room) return line;
  }
  // The figure matters more than the whole path.
  if (room > shortPercent.size()) {
    return prefix.substr(0, room - shortPercent.size() - 1) + " " + shortPercent;
  }
  return shortPercent.substr(0, room);
}

}  // namespace lumiset::cli
