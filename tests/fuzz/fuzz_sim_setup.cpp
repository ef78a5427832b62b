// Any text as a --simulate setup: a clear error or a device, never a crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/sim_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const lumiset::SimOptions o = lumiset::ParseSimSpec(text);
    if (o.Variant < 0 || o.Variant > 2) __builtin_trap();
  } catch (const std::invalid_argument& e) {
    if (std::string(e.what()).empty()) __builtin_trap();
  }
  return 0;
}
