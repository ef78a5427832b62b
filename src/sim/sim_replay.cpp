/*
 * Reads a recorded trace, one "SECONDS DIR HEX" line per report, into a SimTrace, and replays it
 * against the host's writes. Input reports before the first output report become idle reports;
 * later ones answer the most recent output report. Parsing fixes each direction's length at its
 * first report and throws std::invalid_argument naming the file and line. SimReplay keeps a cursor
 * into the exchanges and a broken flag: each write must equal the next recorded output report, and
 * after the first difference every write is a mismatch.
 */
#include "sim/sim_replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace lumiset {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional minus, digits, and optionally a dot followed by digits: "-0.25" passes, "1." and
// ".5" fail.
bool IsSeconds(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view part = dot == std::string_view::npos ? "x" : s.substr(dot + 1);
  auto digits = [](std::string_view d) {
    if (d.empty()) return false;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  return digits(whole) && (dot == std::string_view::npos || digits(part));
}

// A field as it may be quoted in a message: long reports are cut.
std::string Quoted(std::string_view s) {
  constexpr std::size_t kShown = 24;
  // Appended piece by piece: GCC 12 at -O3 takes "'" + std::string for an overlapping copy.
  std::string quoted = "'";
  quoted.append(s.substr(0, kShown));
  quoted.append(s.size() > kShown ? "...'" : "'");
  return quoted;
}

std::string Hex2(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Lowercase, two digits, e.g. 10 gives "0a".
  return {kDigits[b >> 4], kDigits[b & 15]};
}

}  // namespace

SimTrace ParseSimTrace(std::istream& in, const std::string& name) {
  SimTrace trace;
  trace.File = name;
  std::size_t lineNo = 0;
  auto fail = [&](const std::string& why) {
    throw std::invalid_argument("trace '" + name + "', line " + std::to_string(lineNo) + ": " +
                                why);
  };
  std::size_t outLine = 0, inLine = 0;  // first line of each direction, for the length check
  std::vector<std::uint8_t> bytes;
  // The longest line a report of 65535 bytes makes, with room for a long time field: a file
  // without line breaks is refused here, not read into memory whole.
  constexpr std::size_t kMaxLine = 2 * 0xFFFFu + 64;
  // Two extra bytes leave room for a trailing '\r' and the terminating null that getline writes.
  std::vector<char> buffer(kMaxLine + 2);
  for (;;) {
    in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // Fail with nothing extracted is the end; an empty line still extracts its '\n', so it counts.
    if (in.fail() && got == 0) break;  // the end (or nothing more to read)
    ++lineNo;
    // Fail without end of file means the buffer filled before a '\n'.
    if (in.fail() && !in.eof()) fail("the line is longer than any report can make it");
    // gcount includes the extracted '\n', except on a last line without one.
    std::string line(buffer.data(), got - (in.eof() ? 0 : 1));  // without the '\n'
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) fail("the line is empty; each line is 'SECONDS DIR HEX'");
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    // Exactly two blanks: a doubled blank or a third field is refused here, and a leading blank
    // leaves an empty time that fails below.
    if (b == std::string::npos || line.find(' ', b + 1) != std::string::npos) {
      fail("not three fields separated by single blanks ('SECONDS DIR HEX')");
    }
    const std::string_view view(line);
    const std::string_view seconds = view.substr(0, a);
    const std::string_view dir = view.substr(a + 1, b - a - 1);
    const std::string_view hex = view.substr(b + 1);
    if (!IsSeconds(seconds)) fail(Quoted(seconds) + " is not a time in seconds");
    if (dir != ">" && dir != "<") fail("the direction " + Quoted(dir) + " is not '>' or '<'");
    if (hex.size() % 2 != 0) fail("the report has an odd number of hex digits");
    // Four hex digits are the minimum: two bytes.
    if (hex.size() < 4) fail("the report is shorter than 2 bytes");
    if (hex.size() > 2 * 0xFFFFu) fail("the report is longer than 65535 bytes");
    bytes.resize(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const int hi = HexDigit(hex[2 * i]);
      const int lo = HexDigit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        fail(Quoted(hex.substr(2 * i, 2)) + " at byte " + std::to_string(i) +
             " is not hexadecimal");
      }
      bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    const bool out = dir == ">";
    std::uint16_t& length = out ? trace.OutLength : trace.InLength;
    std::size_t& first = out ? outLine : inLine;
    if (length == 0) {
      length = static_cast<std::uint16_t>(bytes.size());
      first = lineNo;
    } else if (bytes.size() != length) {
      fail(std::string(out ? "output" : "input") + " report of " + std::to_string(bytes.size()) +
           " bytes; the one on line " + std::to_string(first) + " has " + std::to_string(length));
    }
    if (out) {
      // Each output report opens an exchange; an output followed by none or several inputs is
      // answered with that many reports.
      trace.Exchanges.push_back({lineNo, bytes, {}});
    } else if (trace.Exchanges.empty()) {
      trace.Idle.push_back(bytes);
    } else {
      trace.Exchanges.back().In.push_back(bytes);
    }
  }
  // bad() tells a read error apart from the end of the stream.
  if (in.bad()) {
    throw std::invalid_argument("trace '" + name + "' could not be read after line " +
                                std::to_string(lineNo));
  }
  if (trace.Exchanges.empty()) {
    throw std::invalid_argument("trace '" + name + "' holds no output report to replay");
  }
  return trace;
}

SimTrace LoadSimTrace(const std::string& file) {
  std::error_code ec;
  // Only a path that exists but is not a regular file, such as a directory, is refused here; a
  // missing file fails at opening with the system's reason.
  if (!std::filesystem::is_regular_file(file, ec) && std::filesystem::exists(file, ec)) {
    throw std::invalid_argument("trace '" + file + "' is not a regular file");
  }
  // Binary mode keeps any '\r', which the parser strips, so both line endings read alike.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::invalid_argument("trace '" + file + "' cannot be opened: " + std::strerror(errno));
  }
  return ParseSimTrace(in, file);
}

SimReplay::SimReplay(std::shared_ptr<const SimTrace> trace) : trace_(std::move(trace)) {}

const std::vector<std::uint8_t>* SimReplay::IdleReport(std::size_t n) const {
  const auto& idle = trace_->Idle;
  if (idle.empty()) return nullptr;
  // Past the last idle report the last one repeats; nullptr when the trace has none.
  return &idle[std::min(n, idle.size() - 1)];
}

// A mismatch leaves Matched false and no answers; after one, every later call reports a mismatch.
SimReplay::Step SimReplay::OnOutput(const std::uint8_t* report, std::size_t length) {
  Step step;
  const std::string where = "replay of '" + trace_->File + "': ";
  if (broken_) {
    step.Mismatch = where + "the replay already ended at a difference";
    return step;
  }
  const auto& exchanges = trace_->Exchanges;
  if (next_ >= exchanges.size()) {
    broken_ = true;
    step.Mismatch = where + "an output report after the last one of the trace (line " +
                    std::to_string(exchanges.back().Line) + ")";
    return step;
  }
  const SimTrace::Exchange& e = exchanges[next_];
  const std::string which = "the output report on line " + std::to_string(e.Line);
  const std::size_t common = std::min(length, e.Out.size());
  const auto* recorded = e.Out.data();
  // Content is compared over the common length first, so a differing byte is reported before a
  // differing length; a 64-byte write matching a 65-byte recording gets the length message.
  const std::size_t at =
      static_cast<std::size_t>(std::mismatch(report, report + common, recorded).first - report);
  if (at < common) {
    broken_ = true;
    step.Mismatch = where + which + " differs at byte " + std::to_string(at) + ": the trace has " +
                    Hex2(recorded[at]) + ", the host sent " + Hex2(report[at]);
    return step;
  }
  if (length != e.Out.size()) {
    broken_ = true;
    step.Mismatch = where + which + " has " + std::to_string(e.Out.size()) +
                    " bytes in the trace, the host sent " + std::to_string(length);
    return step;
  }
  // Only a full match advances the cursor; the answers are the inputs recorded after that output
  // report.
  ++next_;
  step.Matched = true;
  step.Answers = e.In;
  return step;
}

}  // namespace lumiset
