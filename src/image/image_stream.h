// The firmware image held whole in memory: a byte block with a 64-bit size and a 64-bit read
// position. The update flows read it front to back in slices; Start reloads it from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumiset {

// A file that could not be opened or read in full. what() is a sentence for the user.
class ImageLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lets streams that load the same bytes hold one copy of them (many devices updated at once
// from one file). Each load still reads the file; a copy equal to the one shared is dropped.
class ImageShare {
 public:
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
  // The shared copy when it holds exactly these bytes, else these bytes, shared from now on.
  Bytes Take(std::vector<std::uint8_t>&& fresh);

 private:
  std::mutex mutex_;
  std::weak_ptr<const std::vector<std::uint8_t>> last_;
};

class ImageStream {
 public:
  // Loads from now on go through share (nothing: each stream keeps its own copy).
  void ShareWith(std::shared_ptr<ImageShare> share) { share_ = std::move(share); }

  // Size 0, position 0, memory released.
  void Clear();
  // Replaces the contents with the whole file, position 0. On failure throws ImageLoadError;
  // the stream is then empty (it was cleared before the open).
  void LoadFromFile(const std::string& path);
  // Replaces the contents with the given bytes (tests, benchmarks).
  void Assign(std::vector<std::uint8_t> bytes);

  std::uint64_t Size() const { return bytes_->size(); }
  std::uint64_t Position() const { return position_; }
  void SetPosition(std::uint64_t position) { position_ = position; }

  // Copies up to n bytes from the position into dst and advances the position by the count
  // copied; fewer at the end, none past it.
  std::size_t Read(std::uint8_t* dst, std::size_t n);

  const std::uint8_t* Data() const { return bytes_->data(); }
  // The bytes as held, shared with every stream that loaded the same.
  const ImageShare::Bytes& Held() const { return bytes_; }

 private:
  static const ImageShare::Bytes& Empty();

  ImageShare::Bytes bytes_ = Empty();
  std::shared_ptr<ImageShare> share_;
  std::uint64_t position_ = 0;
};

}  // namespace lumiset
