// Image files: any name, any contents, any date, and names that are no regular file. The
// loader either holds exactly the file's bytes or throws its own error (never blocks on a
// pipe, never loads a folder); the summary texts and the extension test agree with plain
// re-computations; the flow choice follows the size rules for every size and variant.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image_stream.h"
#include "image/image_summary.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_image: %s\n", what);
  __builtin_trap();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

const std::filesystem::path& Dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("lumiset-fuzz-image-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The extension rule, written out: from the last dot on, no separator, ".BIN" in any case.
bool ExpectBin(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot != 4) return false;
  const char* want = ".BIN";
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[dot + i])) != want[i]) return false;
  }
  return true;
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint64_t Take(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | (at < size ? data[at++] : 0);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumiset;
  Reader in{data, size};
  const unsigned kind = static_cast<unsigned>(in.Take(1)) % 6;
  const std::time_t when = static_cast<std::time_t>(static_cast<std::int64_t>(in.Take(8)));
  const std::uint64_t anySize = in.Take(8);
  const std::size_t nameLength = static_cast<std::size_t>(in.Take(1)) % 40;
  std::string name;
  for (std::size_t i = 0; i < nameLength && in.at < size; ++i) {
    name.push_back(static_cast<char>(data[in.at++]));
  }
  const std::vector<std::uint8_t> bytes(data + in.at, data + size);

  // The extension test on the raw name, and on it as a path.
  Check(HasBinExtension(name) == ExpectBin(name), "extension test");
  Check(HasBinExtension("/some/dir.BIN/" + name) == ExpectBin(name), "extension after a folder");

  // The file on disk: kind 0 regular, 1 folder, 2 missing, 3 pipe, 4 link to a file, 5 empty.
  const std::filesystem::path path = Dir() / "image.BIN";
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::remove(Dir() / "target", ec);
  std::vector<std::uint8_t> expected = bytes;
  bool loads = true;
  auto write = [&](const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  switch (kind) {
    case 0: write(path, bytes); break;
    case 1:
      std::filesystem::create_directory(path);
      loads = false;
      break;
    case 2: loads = false; break;
    case 3:
      Check(::mkfifo(path.c_str(), 0600) == 0, "mkfifo");
      loads = false;
      break;
    case 4:
      write(Dir() / "target", bytes);
      std::filesystem::create_symlink(Dir() / "target", path);
      break;
    default:
      write(path, {});
      expected.clear();
      break;
  }
  if (kind == 0 || kind == 5) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);  // may refuse a date out of range
  }

  ImageStream image;
  image.Assign({1, 2, 3});
  bool loaded = false;
  try {
    image.LoadFromFile(path.string());
    loaded = true;
  } catch (const ImageLoadError& e) {
    Check(std::string(e.what()).size() > 0, "load error without a message");
    Check(image.Size() == 0, "a failed load keeps bytes");
  }
  Check(loaded == loads, loads ? "a file did not load" : "a name that is no file loaded");
  if (loaded) {
    Check(image.Size() == expected.size() && image.Position() == 0, "loaded size");
    Check(std::equal(expected.begin(), expected.end(), image.Data()), "loaded bytes");
    std::uint32_t sum = 0;
    for (std::uint8_t b : expected) sum += b;
    Check(ImageChecksumOf(image) == sum, "checksum");
    char text[16];
    std::snprintf(text, sizeof text, "%04X %04X", sum >> 16, sum & 0xFFFF);
    Check(ChecksumText(sum) == text, "checksum text");
    // Read in slices gives the same bytes back.
    std::vector<std::uint8_t> back(expected.size() + 7);
    std::size_t got = 0;
    while (std::size_t n = image.Read(back.data() + got, 7)) got += n;
    Check(got == expected.size() && std::equal(expected.begin(), expected.end(), back.begin()),
          "slices");
  }

  const auto entry = FindFileEntry(path.string());
  Check(entry.has_value() == (kind != 2), "directory entry");
  if (entry && (kind == 0 || kind == 4 || kind == 5)) {
    Check(entry->Size == expected.size(), "entry size");
    Check((entry->Attributes & attr::Archive) != 0, "a file is an archive entry");
  }
  if (entry && kind == 1) Check((entry->Attributes & attr::Directory) != 0, "folder entry");
  if (entry && kind == 3) Check((entry->Attributes & attr::SummaryMask) == 0, "pipe entry");

  // Summary texts for any time and any size.
  CLocaleDateTimeFormat format;
  const std::string date = EntryDateText(when, format);
  Check(date.size() < 80, "date text length");
  if (entry) (void)EntryDateText(entry->LastWrite, format);
  Check(std::strtoll(EntrySizeText(anySize).c_str(), nullptr, 10) ==
            static_cast<std::int32_t>(static_cast<std::uint32_t>(anySize)),
        "size text");

  // Flow choice for any size on each variant.
  constexpr std::uint64_t kLargest = 0xFFFFF + 4096;  // the last run address must fit 20 bits
  for (std::int32_t variant = 0; variant < 3; ++variant) {
    const FlowChoice c = ChooseFlow(anySize, variant);
    const bool large = anySize >= LargeImageThreshold;
    if (variant == 0) {
      if (!large) Check(c.Refusal == FlowRefusal::None && c.FirstStep == 1, "flow A");
      if (large && anySize <= kLargest) {
        Check(c.Refusal == FlowRefusal::None && c.FirstStep == 100, "flow B");
      }
      if (anySize > kLargest) Check(c.Refusal == FlowRefusal::FileTooLarge, "flow B too large");
    } else if (large) {
      Check(c.Refusal == FlowRefusal::None && c.FirstStep == 300, "flow D");
    } else if (variant == 1) {
      Check(c.Refusal == FlowRefusal::None && c.FirstStep == 201, "flow C");
    } else {
      Check(c.Refusal == FlowRefusal::FileNotCorrect, "small image on variant 2");
    }
  }
  return 0;
}
