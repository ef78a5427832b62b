// A recorded run as a device: the trace lumiset-flash --trace writes ("SECONDS DIR HEX" per
// line, '>' out, '<' in, report ID first) read back into the exchanges it holds. SimReplay
// expects the recorded output reports in order and answers each with the input reports that
// followed it; the first output report that differs ends the replay with a sentence that names
// the trace line, the byte offset and both values. Pure logic, no threads or time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace lumiset {

struct SimTrace {
  struct Exchange {
    std::size_t Line = 0;  // of the output report, counted from 1
    std::vector<std::uint8_t> Out;
    std::vector<std::vector<std::uint8_t>> In;  // what the device sent next, in order
  };

  std::string File;
  // Input reports before the first output report: what the device sends while idle (the
  // version reports of variants 1 and 2), not answers to anything.
  std::vector<std::vector<std::uint8_t>> Idle;
  std::vector<Exchange> Exchanges;
  // Report lengths, report ID included; 0 when the trace has no report of that direction.
  std::uint16_t OutLength = 0;
  std::uint16_t InLength = 0;
};

// Throws std::invalid_argument naming the file and, for a malformed line, its number. `name` is
// the file's name as the user gave it, for the messages.
SimTrace ParseSimTrace(std::istream& in, const std::string& name);
SimTrace LoadSimTrace(const std::string& file);

class SimReplay {
 public:
  explicit SimReplay(std::shared_ptr<const SimTrace> trace);

  struct Step {
    bool Matched = false;
    std::vector<std::vector<std::uint8_t>> Answers;  // when matched
    std::string Mismatch;                            // when not: what differs, for the user
  };
  // One output report from the host, report ID first. After a mismatch every report is one.
  Step OnOutput(const std::uint8_t* report, std::size_t length);

  // No output report arrived yet.
  bool Idle() const { return next_ == 0; }
  // The n-th recorded idle report (the last one again past the end); null when none recorded.
  const std::vector<std::uint8_t>* IdleReport(std::size_t n) const;
  std::size_t Matched() const { return next_; }
  const SimTrace& Trace() const { return *trace_; }

 private:
  std::shared_ptr<const SimTrace> trace_;
  std::size_t next_ = 0;
  bool broken_ = false;
};

}  // namespace lumiset
