// The progress line of one update: share of image bytes written, bytes, rate and time left,
// cut to fit the terminal so a redraw never wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumiset::cli {

struct ProgressFigures {
  std::string Prefix;  // the device's path when several run, else empty
  std::uint64_t Sent = 0;
  std::uint64_t Total = 0;
  double Seconds = 0;  // since the rate's origin: the first bytes seen going out
  std::uint64_t SentAtOrigin = 0;
  std::size_t PrefixWidth = 0;  // the prefix is padded to this many columns
};

// At most width - 1 characters (a line that fills the last column wraps on some terminals).
std::string ProgressLine(const ProgressFigures& figures, std::size_t width);

// The display's last line when there are more updates than rows: how many are not shown, and
// how many of all are running, done and failed.
std::string ProgressSummaryLine(std::size_t hidden, std::size_t running, std::size_t done,
                                std::size_t failed, std::size_t width);

}  // namespace lumiset::cli
