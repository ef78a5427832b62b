/*
 * Builds the progress display's text: one update's line from its figures, and a closing count for
 * when updates outnumber rows. Both treat a width of 0 as 80 and stay within width - 1 columns.
 * ProgressLine formats each field in a long and a short form first, then tries fixed layouts from
 * fullest to barest and returns the first that fits.
 */
#include "cli/progress.h"

#include "cli/console.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace lumiset::cli {

namespace {

std::string Format(const char* format, auto... args) {
  char buf[128];
  // snprintf returns the length of the whole text; a negative count, which means an encoding
  // error, gives an empty string.
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n < 0 ? 0 : static_cast<std::size_t>(n));
}

std::string RateText(double bytesPerSecond) {
  // One decimal in the larger unit: 1572864 bytes a second gives "1.5 MiB/s", and 512000 gives
  // "500.0 KiB/s".
  if (bytesPerSecond >= 1024.0 * 1024.0) return Format("%.1f MiB/s", bytesPerSecond / 1048576.0);
  return Format("%.1f KiB/s", bytesPerSecond / 1024.0);
}

std::string TimeLeftText(double seconds) {
  // Rounded up: "0:00 left" would say the update is over while bytes remain.
  const auto s = static_cast<unsigned long long>(std::ceil(seconds));
  // 3725.2 seconds round up to 3726 and read "1:02:06 left"; under an hour, 59.1 reads "1:00
  // left".
  if (s >= 3600) return Format("%llu:%02llu:%02llu left", s / 3600, s / 60 % 60, s % 60);
  return Format("%llu:%02llu left", s / 60, s % 60);
}

// The first `width` columns of a line.
std::string Cut(const std::string& text, std::size_t width) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Counts a character only at its first byte, skipping UTF-8 continuation bytes, and cuts
    // before the character that would be column width + 1: "abéc" with width 3 keeps "abé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && columns++ == width) {
      return text.substr(0, i);
    }
  }
  return text;
}

}  // namespace

std::string ProgressLine(const ProgressFigures& f, std::size_t width) {
  if (width == 0) width = 80;
  const std::size_t room = width - 1;
  // With nothing to send the share is 100 instead of a division by zero; 512 of 2048 bytes gives
  // 25.0.
  const double share =
      f.Total == 0 ? 100.0 : 100.0 * static_cast<double>(f.Sent) / static_cast<double>(f.Total);
  const auto sent = static_cast<unsigned long long>(f.Sent);
  const auto total = static_cast<unsigned long long>(f.Total);
  // Too early for a rate that means anything.
  const bool timed = f.Seconds >= 0.2 && f.Sent > f.SentAtOrigin;
  const double rate = timed ? static_cast<double>(f.Sent - f.SentAtOrigin) / f.Seconds : 0.0;

  std::string prefix = f.Prefix;
  if (!prefix.empty()) {
    const std::size_t w = TextWidth(prefix);
    if (w < f.PrefixWidth) prefix.append(f.PrefixWidth - w, ' ');
    prefix += "  ";
  }
  const std::string percent = Format("%5.1f %% of bytes", share);
  const std::string shortPercent = Format("%5.1f%%", share);
  const std::string bytes = Format("%llu / %llu bytes", sent, total);
  const std::string shortBytes = Format("%llu/%llu B", sent, total);
  const std::string rateText = timed ? RateText(rate) : "";
  const std::string left =
      timed && f.Sent < f.Total ? TimeLeftText(static_cast<double>(f.Total - f.Sent) / rate) : "";

  // From the fullest line to the barest, the first that fits.
  const std::vector<std::vector<std::string>> layouts{
      {percent, bytes, rateText, left}, {percent, bytes, rateText},
      {percent, shortBytes, rateText},  {shortPercent, shortBytes, rateText},
      {shortPercent, shortBytes},       {shortPercent}};
  std::string line;
  for (const auto& fields : layouts) {
    line = prefix;
    bool first = true;
    for (const std::string& field : fields) {
      // Rate and time left stay empty until timed, so the fuller layouts shrink to the plainer
      // ones without doubled separators.
      if (field.empty()) continue;
      if (!first) line += "  ";
      line += field;
      first = false;
    }
    if (TextWidth(line) <= room) return line;
  }
  // The figure matters more than the whole path.
  if (room > shortPercent.size()) {
    // With room 19 and a six-character shortPercent such as " 42.0%", the prefix keeps 12 columns,
    // then a space and the figure.
    return Cut(prefix, room - shortPercent.size() - 1) + " " + shortPercent;
  }
  return shortPercent.substr(0, room);
}

std::string ProgressSummaryLine(std::size_t hidden, std::size_t running, std::size_t done,
                                std::size_t failed, std::size_t width) {
  if (width == 0) width = 80;
  const auto n = [](std::size_t v) { return static_cast<unsigned long long>(v); };
  const std::string full = Format("... %llu more not shown; %llu running, %llu done, %llu failed",
                                  n(hidden), n(running), n(done), n(failed));
  // The summary is all ASCII, so its byte count equals its width.
  if (full.size() <= width - 1) return full;
  const std::string brief =
      Format("+%llu; %llu run, %llu done, %llu failed", n(hidden), n(running), n(done), n(failed));
  return Cut(brief, width - 1);
}

}  // namespace lumiset::cli
