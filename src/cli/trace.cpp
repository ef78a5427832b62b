/*
 * Records HID reports into a text trace. TracingController wraps each checked-out device in a
 * TracingDevice, whose writes and completed reads call TraceWriter, which stores raw bytes plus an
 * Entry (time, offset, length, direction) under its mutex. Formatting waits until the origin is
 * set and the bytes reach kBatchBytes; WriteOutLocked then turns every entry into a line timed
 * from the origin and clears the buffers. Finish writes what remains and closes the file. Only the
 * first write error is kept.
 */
#include "cli/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "cli/platform.h"

namespace lumiset::cli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends "<seconds>.<micro> <dir> <hex>\n"; e.g. us -1500000 gives "-1.500000 ", and bytes {0x00,
// 0x80} give "0080".
void AppendLine(std::string& out, std::int64_t us, char direction, const std::uint8_t* bytes,
                std::size_t length) {
  char time[32];
  // Negated as -(us+1)+1 so the most negative int64 does not overflow.
  const std::uint64_t magnitude =
      us < 0 ? static_cast<std::uint64_t>(-(us + 1)) + 1 : static_cast<std::uint64_t>(us);
  const int n = std::snprintf(time, sizeof time, "%s%llu.%06llu ", us < 0 ? "-" : "",
                              static_cast<unsigned long long>(magnitude / 1000000),
                              static_cast<unsigned long long>(magnitude % 1000000));
  out.append(time, static_cast<std::size_t>(n));
  out.push_back(direction);
  out.push_back(' ');
  const std::size_t at = out.size();
  // Resized once, then filled by pointer with two hex digits per byte.
  out.resize(at + 2 * length);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < length; ++i) {
    *p++ = kHex[bytes[i] >> 4];
    *p++ = kHex[bytes[i] & 15];
  }
  out.push_back('\n');
}

}  // namespace

TraceWriter::TraceWriter(const std::string& path) : path_(path) {
  file_ = OpenForWriting(path);
  if (file_ == nullptr) {
    // A FIFO with no reader: waiting for one would hold the run before any device.
    const std::string why = errno == ENXIO ? "no program is reading from it (a FIFO)"
                                           : std::string(std::strerror(errno));
    throw std::runtime_error("cannot write the trace file " + path + ": " + why);
  }
  // Room for a batch and the largest report, so the buffers are never moved.
  bytes_.reserve(kBatchBytes + 4096);
  entries_.reserve(1024);
  // Two hex characters per batch byte, plus room for the time stamps and directions.
  text_.reserve(2 * kBatchBytes + 64 * 1024);
}

TraceWriter::~TraceWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string TraceWriter::FormatLine(std::int64_t microseconds, char direction,
                                    const std::uint8_t* bytes, std::size_t length) {
  std::string line;
  AppendLine(line, microseconds, direction, bytes, length);
  // Drops the newline AppendLine always ends with.
  line.pop_back();
  return line;
}

void TraceWriter::SetOrigin(TimePoint origin) {
  std::lock_guard lock(mutex_);
  origin_ = origin;
}

void TraceWriter::Record(char direction, TimePoint at, const std::uint8_t* bytes,
                         std::size_t length) {
  std::lock_guard lock(mutex_);
  RecordLocked(direction, at, bytes, length);
}

void TraceWriter::RecordLocked(char direction, TimePoint at, const std::uint8_t* bytes,
                               std::size_t length) {
  // Entries hold offsets into bytes_, not pointers, so they stay valid as bytes_ grows.
  entries_.push_back({at, bytes_.size(), length, direction});
  bytes_.insert(bytes_.end(), bytes, bytes + length);
  // Before SetOrigin nothing is written however much piles up, so early reports can later get
  // negative times.
  if (bytes_.size() >= kBatchBytes && origin_) WriteOutLocked();
}

void TraceWriter::WriteOutLocked() {
  if (file_ == nullptr) return;
  // Without an origin (Finish before SetOrigin), times count from the first entry.
  const TimePoint origin = origin_.value_or(entries_.empty() ? TimePoint{} : entries_.front().At);
  text_.clear();
  for (const Entry& e : entries_) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(e.At - origin).count();
    AppendLine(text_, us, e.Direction, bytes_.data() + e.Offset, e.Length);
  }
  entries_.clear();
  bytes_.clear();
  // Buffers are cleared whether or not the write succeeds, so lines that failed to write are not
  // retried.
  if (!text_.empty() && std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size() &&
      error_.empty()) {
    error_ = "cannot write the trace file " + path_ + ": " + std::strerror(errno);
  }
}

bool TraceWriter::Finish() {
  std::lock_guard lock(mutex_);
  WriteOutLocked();
  if (file_ != nullptr) {
    if (std::fclose(file_) != 0 && error_.empty()) {
      error_ = "cannot write the trace file " + path_ + ": " + std::strerror(errno);
    }
    // Nulled so the destructor and any later write-out do nothing.
    file_ = nullptr;
  }
  return error_.empty();
}

// ---------------------------------------------------------------- TracingDevice

TracingDevice::TracingDevice(std::shared_ptr<HidDevice> inner, TraceWriter& trace)
    : inner_(std::move(inner)), trace_(trace) {}

std::size_t TracingDevice::Write(const std::uint8_t* report, std::size_t length) {
  // The time is taken before the lock and the write.
  const auto at = std::chrono::steady_clock::now();
  auto lock = trace_.Lock();
  const std::size_t taken = inner_->Write(report, length);
  // A write the device did not take never went over the link.
  if (taken != 0) trace_.RecordLocked('>', at, report, std::min(taken, length));
  return taken;
}

bool TracingDevice::StartRead(std::uint8_t* buffer, std::size_t length) {
  // Remembered so that WaitRead can record this buffer once the read completes.
  readBuffer_ = buffer;
  readLength_ = length;
  return inner_->StartRead(buffer, length);
}

ReadWait TracingDevice::WaitRead(std::chrono::milliseconds timeout) {
  const ReadWait result = inner_->WaitRead(timeout);
  if (result == ReadWait::Completed && readBuffer_ != nullptr) {
    // Records the whole requested length of the buffer.
    trace_.Record('<', std::chrono::steady_clock::now(), readBuffer_, readLength_);
  }
  return result;
}

// ---------------------------------------------------------------- TracingController

std::shared_ptr<HidDevice> TracingController::CheckOutByID(std::uint16_t vendorId,
                                                           std::uint16_t productId) {
  auto device = inner_.CheckOutByID(vendorId, productId);
  if (!device) return nullptr;
  auto traced = std::make_shared<TracingDevice>(std::move(device), trace_);
  // Kept so CheckIn can recognise the wrapper and hand back the inner device.
  out_.push_back(traced);
  return traced;
}

void TracingController::CheckIn(const std::shared_ptr<HidDevice>& device) {
  const auto it = std::find(out_.begin(), out_.end(), device);
  if (it == out_.end()) {
    inner_.CheckIn(device);
    return;
  }
  // The inner controller gets back the object it handed out, not the wrapper.
  const std::shared_ptr<HidDevice> inner = (*it)->Inner();
  out_.erase(it);
  inner_.CheckIn(inner);
}

}  // namespace lumiset::cli
