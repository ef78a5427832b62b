// Report lengths from a HID report descriptor, for systems that offer no capabilities call
// (Linux hidraw hands out the raw descriptor only). Tracks Report ID, Report Size and Report
// Count, with Push/Pop of the global state, and sums the Input and the Output main items of
// each report ID. Lengths count the report-ID byte whether or not reports are numbered, as
// the rest of the program expects.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumiset {

struct ReportLengths {
  // Bytes of the longest input / output report plus one for the report ID; 0 when the
  // descriptor has no report of that direction.
  std::uint32_t Input = 0;
  std::uint32_t Output = 0;
  // A Report ID item was seen, so every report starts with its ID on the wire.
  bool Numbered = false;
  // The descriptor ended inside an item, or its structure made no sense (Pop without Push,
  // nesting too deep); the lengths cover the items before that point.
  bool Malformed = false;
};

// Never reads past data + size and always ends (one pass, bounded stack).
ReportLengths ParseReportDescriptor(const std::uint8_t* data, std::size_t size);

}  // namespace lumiset
