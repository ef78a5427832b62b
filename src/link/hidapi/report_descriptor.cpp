/*
 * Walks a HID report descriptor item by item in one pass, tracking the global Report Size, Report
 * Count and Report ID, with a bounded Push/Pop stack. Each Input or Output main item adds size ×
 * count bits to the running total of the current report ID, kept in one map per direction. At the
 * end, LengthOf turns the largest total in each map into bytes, plus one for the ID byte. A
 * truncated item stops the walk, while a bad Push or Pop only marks the result malformed and the
 * walk goes on.
 */
#include "link/hidapi/report_descriptor.h"

#include <algorithm>
#include <map>
#include <vector>

namespace lumiset {

namespace {

// Item tags (HID 1.11, 6.2.2), without the size bits.
enum : std::uint8_t {
  kMainInput = 0x80,
  kMainOutput = 0x90,
  kGlobalReportSize = 0x74,
  kGlobalReportId = 0x84,
  kGlobalReportCount = 0x94,
  kGlobalPush = 0xA4,
  kGlobalPop = 0xB4,
  kLongItem = 0xFE,
};

// Real descriptors push a level or two; a deep stack only comes from garbage.
constexpr std::size_t kMaxPushDepth = 32;

// Only Pop restores these fields wholesale. A descriptor with no Report ID item keeps ReportId 0,
// so all its bits gather under key 0.
struct GlobalState {
  std::uint32_t ReportSize = 0;
  std::uint32_t ReportCount = 0;
  std::uint32_t ReportId = 0;
};

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  // Clamps at the top instead of wrapping, so very large size × count sums cannot come out as a
  // short length.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint32_t LengthOf(const std::map<std::uint32_t, std::uint64_t>& bitsById) {
  if (bitsById.empty()) return 0;
  std::uint64_t longest = 0;
  for (const auto& [id, bits] : bitsById) longest = std::max(longest, bits);
  // Rounds bits up to whole bytes and adds the report-ID byte: 512 bits give 64 + 1 = 65, and 12
  // bits give 1 + 1 + 1 = 3.
  const std::uint64_t bytes = longest / 8 + (longest % 8 != 0) + 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX));
}

}  // namespace

ReportLengths ParseReportDescriptor(const std::uint8_t* data, std::size_t size) {
  ReportLengths result;
  GlobalState global;
  std::vector<GlobalState> stack;
  std::map<std::uint32_t, std::uint64_t> inputBits;
  std::map<std::uint32_t, std::uint64_t> outputBits;

  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t prefix = data[pos];
    if (prefix == kLongItem) {
      // bDataSize, bLongItemTag, then the data; long items carry nothing we track.
      if (size - pos < 3) {
        result.Malformed = true;
        break;
      }
      // Three header bytes (prefix, data size, tag) followed by bDataSize bytes of data.
      const std::size_t length = 3 + static_cast<std::size_t>(data[pos + 1]);
      if (size - pos < length) {
        result.Malformed = true;
        break;
      }
      pos += length;
      continue;
    }
    // The low two bits of the prefix are the size code, and code 3 means four data bytes, not
    // three.
    const std::size_t dataSize = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    // The loop condition guarantees pos < size, so size - pos - 1 cannot underflow.
    if (size - pos - 1 < dataSize) {
      result.Malformed = true;
      break;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < dataSize; ++i) {
      // Item data is little-endian, and the bytes a short item does not fill stay zero.
      value |= static_cast<std::uint32_t>(data[pos + 1 + i]) << (8 * i);
    }
    pos += 1 + dataSize;

    switch (prefix & 0xFC) {
      case kMainInput:
      case kMainOutput: {
        auto& bits = (prefix & 0xFC) == kMainInput ? inputBits : outputBits;
        const std::uint64_t itemBits =
            static_cast<std::uint64_t>(global.ReportSize) * global.ReportCount;
        auto& total = bits[global.ReportId];
        total = SaturatingAdd(total, itemBits);
        break;
      }
      case kGlobalReportSize: global.ReportSize = value; break;
      case kGlobalReportCount: global.ReportCount = value; break;
      case kGlobalReportId:
        global.ReportId = value;
        result.Numbered = true;
        break;
      case kGlobalPush:
        if (stack.size() >= kMaxPushDepth) {
          result.Malformed = true;
        } else {
          stack.push_back(global);
        }
        break;
      case kGlobalPop:
        if (stack.empty()) {
          result.Malformed = true;
        } else {
          global = stack.back();
          stack.pop_back();
        }
        break;
      default: break;  // usages, logical ranges, collections: they do not change lengths
    }
  }

  result.Input = LengthOf(inputBits);
  result.Output = LengthOf(outputBits);
  return result;
}

}  // namespace lumiset
