/*
 * Computes what the window shows about an image file and decides how Start proceeds. It produces
 * the wrapping byte checksum and its hex text, local date and time text through a DateTimeFormat,
 * and directory-entry data taken from the Windows attribute call or from std::filesystem
 * elsewhere. It also runs the extension test and maps image size and device variant to an update
 * flow with its FirstStep.
 */
#include "image/image_summary.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "image/image_stream.h"

#ifdef _WIN32
#include <windows.h>

#include "image/file_name.h"
#endif

namespace lumiset {

std::uint32_t ChecksumOf(const std::uint8_t* data, std::uint64_t size) {
  // A 64-bit accumulator cut to 32 bits at the end equals the wrapping 32-bit sum.
  std::uint64_t sum = 0;
  // For example, the bytes FF FF give 0x1FE.
  for (std::uint64_t i = 0; i < size; ++i) sum += data[i];
  return static_cast<std::uint32_t>(sum);
}

std::uint32_t ImageChecksumOf(const ImageStream& image) {
  return ChecksumOf(image.Data(), image.Size());
}

std::string ChecksumText(std::uint32_t sum) {
  char text[16];
  // For example, the sum 0x0012ABCD gives "0012 ABCD": nine characters plus the terminator, within
  // the 16-byte buffer.
  std::snprintf(text, sizeof text, "%04X %04X", static_cast<unsigned>(sum >> 16),
                static_cast<unsigned>(sum & 0xFFFF));
  return text;
}

LocalDateTime ToLocalDateTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  // The reentrant variant fills the caller's tm. tm_year counts from 1900 and tm_mon from 0, hence
  // the offsets below.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

namespace {

std::tm ToTm(const LocalDateTime& t) {
  // The remaining fields stay zero; the formats used here read only the fields set.
  std::tm tm{};
  tm.tm_year = t.Year - 1900;
  tm.tm_mon = t.Month - 1;
  tm.tm_mday = t.Day;
  tm.tm_hour = t.Hour;
  tm.tm_min = t.Minute;
  tm.tm_sec = t.Second;
  return tm;
}

std::string Strftime(const char* format, const LocalDateTime& t) {
  const std::tm tm = ToTm(t);
  char text[64];
  // strftime returns 0 when the output does not fit, and the text is then empty.
  const std::size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

}  // namespace

std::string CLocaleDateTimeFormat::ShortDate(const LocalDateTime& t) const {
  return Strftime("%m/%d/%y", t);
}

std::string CLocaleDateTimeFormat::LongTime(const LocalDateTime& t) const {
  return Strftime("%H:%M:%S", t);
}

std::string DateTimeText(const LocalDateTime& t, const DateTimeFormat& format) {
  std::string text = format.ShortDate(t);
  // Appended piece by piece: GCC 12 at -O3 takes `" " + string` for an overlapping copy.
  if (t.Hour != 0 || t.Minute != 0 || t.Second != 0) {
    text += ' ';
    text += format.LongTime(t);
  }
  return text;
}

#ifdef _WIN32

// The system's own attribute word, size and last-write time of the one name.
std::optional<FileEntry> FindFileEntry(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(WideFromUtf8(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  FileEntry entry;
  entry.Attributes = data.dwFileAttributes;
  // The 64-bit size is built from its two 32-bit halves.
  entry.Size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  // 100 ns ticks since 1601-01-01 UTC.
  const std::uint64_t ticks = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
  // This is the number of 100 ns ticks from 1601 to 1970, 11644473600 seconds times 10^7. Write
  // times before 1970 become 0.
  constexpr std::uint64_t kTicksTo1970 = 116444736000000000ull;
  entry.LastWrite =
      ticks >= kTicksTo1970 ? static_cast<std::time_t>((ticks - kTicksTo1970) / 10000000ull) : 0;
  return entry;
}

#else

std::optional<FileEntry> FindFileEntry(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;

  FileEntry entry;
  if (fs::is_regular_file(status)) {
    entry.Attributes = attr::Archive;
    // If the size lookup fails, the size is 0.
    entry.Size = fs::file_size(path, ec);
    if (ec) entry.Size = 0;
  } else if (fs::is_directory(status)) {
    entry.Attributes = attr::Directory;
  } else {
    entry.Attributes = attr::Normal;
  }
  // Only the owner's write bit is checked, whichever user runs the program.
  if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) {
    entry.Attributes |= attr::ReadOnly;
  }
  const std::string name = fs::path(path).filename().string();
  if (!name.empty() && name[0] == '.') entry.Attributes |= attr::Hidden;

  const fs::file_time_type written = fs::last_write_time(path, ec);
  if (!ec) {
    // floor rounds toward the earlier second, including for times before the epoch.
    const auto sys = std::chrono::file_clock::to_sys(written);
    entry.LastWrite = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count());
  }
  return entry;
}

#endif

std::string EntryDateText(std::time_t lastWrite, const DateTimeFormat& format) {
  LocalDateTime t = ToLocalDateTime(lastWrite);
  // Clearing bit 0 rounds odd seconds down, so 12:30:47 shows as 12:30:46.
  t.Second &= ~1;  // directory-entry dates have a two-second resolution
  return DateTimeText(t, format);
}

std::string EntrySizeText(std::uint64_t size) {
  // For example, 3 GiB (0xC0000000) shows as -1073741824, and 5 GiB keeps only its low 32 bits,
  // 0x40000000, and shows as 1073741824.
  return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(size)));
}

bool HasBinExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  // A dot inside a folder name, as in "dir.v2/image", leaves a separator in the extension, so the
  // test fails.
  if (ext.find_first_of("\\:/") != std::string::npos) return false;
  for (char& c : ext) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return ext == ".BIN";
}

bool FitsRunAddressField(std::uint64_t size) {
  // The first test keeps size - 4096 from wrapping for small sizes. The limit is 4096 + 0xFFFFF =
  // 1052671 bytes, so a size of 1052672 fails.
  return size <= 4096 || size - 4096 <= 0xFFFFF;
}

FlowChoice ChooseFlow(std::uint64_t size, std::int32_t variant) {
  // The threshold is 0x60000, which is 393216 bytes.
  const bool large = size >= LargeImageThreshold;
  if (!large) {
    // For small images, variant 1 gets flow C from step 201, variant 2 is refused, and any other
    // variant gets flow A from step 1.
    if (variant == 1) return {FlowRefusal::None, FlowKind::C, 201};
    if (variant == 2) return {FlowRefusal::FileNotCorrect, FlowKind::C, 0};
    return {FlowRefusal::None, FlowKind::A, 1};
  }
  // For large images, variants 1 and 2 get flow D whatever the size. Only flow B checks the run
  // address field, and a refusal always carries FirstStep 0.
  if (variant == 1 || variant == 2) return {FlowRefusal::None, FlowKind::D, 300};
  if (!FitsRunAddressField(size)) return {FlowRefusal::FileTooLarge, FlowKind::B, 0};
  return {FlowRefusal::None, FlowKind::B, 100};
}

}  // namespace lumiset
