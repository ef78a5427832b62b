// Report traces: every report exchanged with the linked device, written to a file as text so a
// run can be checked byte by byte. One line per report, in the order they passed:
//
//   <seconds since Start, six decimals> <'>' written | '<' read> <report as lower-case hex>
//
// e.g. "0.000012 > 0080...". The report is exactly the bytes that went over the link, report
// ID first (the device's report length, not the whole buffer). Reports that passed before
// Start (the idle version reports of variants 1 and 2) carry negative times.
//
// The writer keeps raw bytes and time stamps and formats them in batches, in buffers it reuses,
// so recording a report costs a copy and the trace adds next to nothing to a run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/hid.h"

namespace lumiset::cli {

class TraceWriter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Opens (truncates) the file; throws std::runtime_error with a sentence for the user.
  explicit TraceWriter(const std::string& path);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Times count from here: the moment of the Start click.
  void SetOrigin(TimePoint origin);

  // Any thread.
  void Record(char direction, TimePoint at, const std::uint8_t* bytes, std::size_t length);
  // Held across a write, so the answer to a report cannot be recorded before the report.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
  void RecordLocked(char direction, TimePoint at, const std::uint8_t* bytes, std::size_t length);

  // Writes out what is recorded and closes the file; false when the file could not be
  // written (Error() says why).
  bool Finish();
  const std::string& Error() const { return error_; }

  // One trace line (without the newline), for the format's users and tests.
  static std::string FormatLine(std::int64_t microseconds, char direction,
                                const std::uint8_t* bytes, std::size_t length);

 private:
  struct Entry {
    TimePoint At;
    std::size_t Offset;
    std::size_t Length;
    char Direction;
  };
  void WriteOutLocked();

  // Recorded bytes are written out in batches of about this much, once the origin is known.
  static constexpr std::size_t kBatchBytes = 256u << 10;

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::string path_;
  std::string error_;
  std::optional<TimePoint> origin_;
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> bytes_;
  std::string text_;
};

// A checked-out device whose writes and completed reads go to the trace.
class TracingDevice final : public HidDevice {
 public:
  TracingDevice(std::shared_ptr<HidDevice> inner, TraceWriter& trace);

  HidAttributes Attributes() const override { return inner_->Attributes(); }
  HidCaps Caps() const override { return inner_->Caps(); }
  std::string Path() const override { return inner_->Path(); }
  std::size_t Write(const std::uint8_t* report, std::size_t length) override;
  bool StartRead(std::uint8_t* buffer, std::size_t length) override;
  ReadWait WaitRead(std::chrono::milliseconds timeout) override;
  void CancelRead() override { inner_->CancelRead(); }
  void InterruptWait() override { inner_->InterruptWait(); }

  const std::shared_ptr<HidDevice>& Inner() const { return inner_; }

 private:
  std::shared_ptr<HidDevice> inner_;
  TraceWriter& trace_;
  // Reader thread only.
  std::uint8_t* readBuffer_ = nullptr;
  std::size_t readLength_ = 0;
};

// Hands out tracing devices; everything else goes to the wrapped controller.
class TracingController final : public HidController {
 public:
  TracingController(HidController& inner, TraceWriter& trace) : inner_(inner), trace_(trace) {}

  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override { inner_.Enumerate(fn); }
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t vendorId, std::uint16_t productId) override;
  std::string CheckOutError() const override { return inner_.CheckOutError(); }
  void CheckIn(const std::shared_ptr<HidDevice>& device) override;
  void SetDeviceChangeHandler(std::function<void()> handler) override {
    inner_.SetDeviceChangeHandler(std::move(handler));
  }
  void Start() override { inner_.Start(); }

 private:
  HidController& inner_;
  TraceWriter& trace_;
  std::vector<std::shared_ptr<TracingDevice>> out_;
};

}  // namespace lumiset::cli
