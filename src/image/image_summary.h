// What the image group of the window shows about a file, and the checks Start makes on it:
// the additive checksum and its text, the directory entry (date, size, attributes), the
// regional date text, the ".BIN" extension test and the choice of update flow.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace lumiset {

class ImageStream;

// Unsigned 32-bit sum of all bytes, wrapping at 2^32.
std::uint32_t ImageChecksumOf(const ImageStream& image);
std::uint32_t ChecksumOf(const std::uint8_t* data, std::uint64_t size);

// "HHHH LLLL": the high and the low 16 bits as upper-case hexadecimal.
std::string ChecksumText(std::uint32_t sum);

// A broken-down local time.
struct LocalDateTime {
  int Year = 1970;
  int Month = 1;  // 1-12
  int Day = 1;    // 1-31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

LocalDateTime ToLocalDateTime(std::time_t t);

// The user's regional short date and long time. The window supplies one from the desktop's
// locale; the headless core uses the C locale's.
class DateTimeFormat {
 public:
  virtual ~DateTimeFormat() = default;
  virtual std::string ShortDate(const LocalDateTime& t) const = 0;
  virtual std::string LongTime(const LocalDateTime& t) const = 0;
};

class CLocaleDateTimeFormat final : public DateTimeFormat {
 public:
  std::string ShortDate(const LocalDateTime& t) const override;  // e.g. 12/16/26
  std::string LongTime(const LocalDateTime& t) const override;   // e.g. 23:58:09
};

// Short date, a blank and the long time; only the date at exactly 00:00:00.
std::string DateTimeText(const LocalDateTime& t, const DateTimeFormat& format);

// Attribute bits of a directory entry, as the window's summary rule reads them.
namespace attr {
inline constexpr std::uint32_t ReadOnly = 0x01;
inline constexpr std::uint32_t Hidden = 0x02;
inline constexpr std::uint32_t System = 0x04;
inline constexpr std::uint32_t VolumeLabel = 0x08;
inline constexpr std::uint32_t Directory = 0x10;
inline constexpr std::uint32_t Archive = 0x20;
inline constexpr std::uint32_t Normal = 0x80;
inline constexpr std::uint32_t SummaryMask = 0x3F;
}  // namespace attr

struct FileEntry {
  std::uint32_t Attributes = 0;
  std::time_t LastWrite = 0;  // seconds since the epoch, UTC
  std::uint64_t Size = 0;
};

// Looks up one name in the file system; nothing when it is not there. A regular file is an
// archive entry (plus read-only when it cannot be written, hidden when its name starts with a
// dot), a folder a directory entry; anything else (device node, pipe, socket) carries only the
// normal bit, so the summary keeps the date and size it showed.
std::optional<FileEntry> FindFileEntry(const std::string& path);

// The date text of an entry: local time cut to an even second.
std::string EntryDateText(std::time_t lastWrite, const DateTimeFormat& format);

// The size text: low 32 bits as a signed decimal.
std::string EntrySizeText(std::uint64_t size);

// The extension, from the last dot on, when no separator follows the dot, must read ".BIN"
// with ASCII letters in any case.
bool HasBinExtension(const std::string& name);

inline constexpr std::uint64_t LargeImageThreshold = 0x60000;

// Flow B sends run addresses in 20 bits: the last run's address (size - 4096, or the start of
// the run for a size that is a multiple of 4096) must stay below 1 MiB.
bool FitsRunAddressField(std::uint64_t size);

enum class FlowKind { A, B, C, D };

enum class FlowRefusal { None, FileNotCorrect, FileTooLarge };

struct FlowChoice {
  FlowRefusal Refusal = FlowRefusal::None;
  FlowKind Flow = FlowKind::A;
  std::int32_t FirstStep = 0;
};

// Chooses the flow from the image size and the device variant.
FlowChoice ChooseFlow(std::uint64_t size, std::int32_t variant);

}  // namespace lumiset
