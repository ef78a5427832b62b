// Any bytes as a report descriptor: the parser must stay inside them and end (ASan and the
// fuzzer's time-out catch the rest).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/hidapi/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> exact(data, data + size);  // ASan sees any overread
  lumiset::ParseReportDescriptor(exact.data(), exact.size());
  return 0;
}
