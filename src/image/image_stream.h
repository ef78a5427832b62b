// The firmware image held whole in memory: a byte block with a 64-bit size and a 64-bit read
// position. The update flows read it front to back in slices; Start reloads it from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumiset {

// A file that could not be opened or read in full. what() is a sentence for the user.
class ImageLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ImageStream {
 public:
  // Size 0, position 0, memory released.
  void Clear();
  // Replaces the contents with the whole file, position 0. On failure throws ImageLoadError;
  // the stream is then empty (it was cleared before the open).
  void LoadFromFile(const std::string& path);
  // Replaces the contents with the given bytes (tests, benchmarks).
  void Assign(std::vector<std::uint8_t> bytes);

  std::uint64_t Size() const { return bytes_.size(); }
  std::uint64_t Position() const { return position_; }
  void SetPosition(std::uint64_t position) { position_ = position; }

  // Copies up to n bytes from the position into dst and advances the position by the count
  // copied; fewer at the end, none past it.
  std::size_t Read(std::uint8_t* dst, std::size_t n);

  const std::uint8_t* Data() const { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

}  // namespace lumiset
