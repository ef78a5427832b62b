/*
 * Keeps firmware images in memory. ImageStream loads a whole file into an immutable shared byte
 * block and serves it from a 64-bit read position. ImageShare lets streams that load identical
 * bytes point at one block. LoadFromFile checks the path, reads the file in 64 KiB chunks and then
 * passes the bytes through the share when one is set.
 */
#include "image/image_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "image/file_name.h"

namespace lumiset {

ImageShare::Bytes ImageShare::Take(std::vector<std::uint8_t>&& fresh) {
  std::lock_guard lock(mutex_);
  // last_ is weak, so the shared block lives only while some stream holds it; after every holder
  // lets go, the next load becomes the shared copy. The comparison is over the full bytes, so two
  // files with equal contents share as well.
  if (Bytes held = last_.lock(); held && *held == fresh) return held;
  Bytes bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(fresh));
  last_ = bytes;
  return bytes;
}

const ImageShare::Bytes& ImageStream::Empty() {
  // One static empty block means bytes_ is never null, so Size, Data and Read work on a fresh or
  // cleared stream without allocating.
  static const ImageShare::Bytes empty = std::make_shared<const std::vector<std::uint8_t>>();
  return empty;
}

void ImageStream::Clear() {
  bytes_ = Empty();
  position_ = 0;
}

void ImageStream::Assign(std::vector<std::uint8_t> bytes) {
  bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  position_ = 0;
}

namespace {

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

}  // namespace

void ImageStream::LoadFromFile(const std::string& path) {
  // Clearing first means each throw below leaves the stream empty rather than still holding the
  // previous image.
  Clear();
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path name = PathFromUtf8(path);
  const fs::file_status status = fs::status(name, ec);
  // A failed status lookup is reported as a missing file too.
  if (ec || !fs::exists(status)) {
    throw ImageLoadError("Cannot open file " + Quoted(path) + ". The file does not exist");
  }
  if (fs::is_directory(status)) {
    throw ImageLoadError("Cannot open file " + Quoted(path) + ". It is a folder, not a file");
  }
  // A device node or a pipe could block the window or never end: only plain files load.
  if (!fs::is_regular_file(status)) {
    throw ImageLoadError("Cannot open file " + Quoted(path) + ". It is not a regular file");
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFileUtf8(path, "rb"), &std::fclose);
  if (!file) {
    const int err = errno;
    throw ImageLoadError("Cannot open file " + Quoted(path) + ". " + std::strerror(err));
  }
  std::vector<std::uint8_t> bytes;
  // The size is only a capacity hint; the loop reads until a short chunk, so a file that changes
  // size meanwhile is read as it stands then.
  const std::uintmax_t expected = fs::file_size(name, ec);
  if (!ec) bytes.reserve(static_cast<std::size_t>(expected));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + got);
    // For a 100000-byte file, the first read gets 65536 bytes and the second gets 34464, which is
    // short and ends the loop. ferror separates a failed read from a normal end of file.
    if (got < sizeof chunk) {
      if (std::ferror(file.get())) {
        const int err = errno;
        throw ImageLoadError("Cannot read file " + Quoted(path) + ". " + std::strerror(err));
      }
      break;
    }
  }
  bytes_ = share_ ? share_->Take(std::move(bytes))
                  : std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  position_ = 0;
}

std::size_t ImageStream::Read(std::uint8_t* dst, std::size_t n) {
  const std::vector<std::uint8_t>& bytes = *bytes_;
  // SetPosition can put the position past the end; reads from there return 0.
  if (position_ >= bytes.size()) return 0;
  // The minimum is taken in 64 bits because position_ is 64-bit; the result is at most n, so it
  // fits size_t.
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size() - position_));
  std::memcpy(dst, bytes.data() + position_, count);
  position_ += count;
  return count;
}

}  // namespace lumiset
