#include <random>

#include "history/history.h"

namespace lumiset::history {

// Drawn from the system's random source for every key: a generator seeded once would hand
// a forked process the same keys as its parent.
std::string NewKey() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string key;
  for (int word = 0; word < 4; ++word) {
    auto bits = device();
    for (int i = 0; i < 8; ++i, bits >>= 4) key += kHex[bits & 15];
  }
  return key;
}

bool IsShared(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

}  // namespace lumiset::history
