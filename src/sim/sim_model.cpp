/*
 * Implements the device model's answers, the parsing of the simulator setting text and the loading
 * of a replay trace into the options. OnOutput counts each output report, applies the silent-after
 * and silent-code rules, then hands the report to ByteCoded (variant 0) or WordCoded (variants 1
 * and 2). Those store received bytes into images and answer with checksums summed from the stored
 * bytes, with unwritten bytes counting as erased 0xFF. ParseSimSpec splits the comma-separated
 * text, checks the variant and each key, and, when replay is given, refuses model-shaping keys and
 * calls LoadSimReplay, which reconciles the report lengths with the trace.
 */
#include "sim/sim_model.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/sim_replay.h"

namespace lumiset {

namespace {

// Bytes the host never wrote read back as erased flash.
constexpr std::uint8_t kErased = 0xFF;

// Little-endian; the top byte is cast first so that shifting it by 24 cannot overflow a signed
// int, e.g. bytes 01 02 00 00 give 0x0201.
std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Sums modulo 2^32; counting past the received bytes adds 0xFF per missing byte, e.g. bytes {1, 2}
// with count 4 give 1 + 2 + 2 * 255 = 513.
std::uint32_t Sum(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) sum += bytes[i];
  // Bytes beyond what was received count as erased.
  if (count > bytes.size()) sum += static_cast<std::uint32_t>((count - bytes.size()) * kErased);
  return sum;
}
// Grows the image with erased bytes when needed, e.g. an empty image, offset 96 and count 48 give
// 144 bytes whose first 96 read 0xFF; data must hold count bytes.
void Store(std::vector<std::uint8_t>& image, std::size_t offset, const std::uint8_t* data,
           std::size_t count) {
  if (image.size() < offset + count) image.resize(offset + count, kErased);
  std::copy_n(data, count, image.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

std::uint16_t SimOptions::OutputLength() const {
  // Zero means the variant's default length, report ID included.
  if (OutLength != 0) return OutLength;
  return Variant == 0 ? 65 : 1025;
}

std::uint16_t SimOptions::InputLength() const {
  if (InLength != 0) return InLength;
  return Variant == 0 ? 65 : 1025;
}

SimModel::SimModel(SimOptions options) : options_(options) {}

std::vector<std::uint8_t> SimModel::Answer() const {
  // Every answer starts all-zero at the input length, so byte 0 is report ID 0 and unset fields
  // read 0.
  return std::vector<std::uint8_t>(options_.InputLength(), 0);
}

std::vector<std::uint8_t> SimModel::VersionReport() const {
  std::vector<std::uint8_t> report = Answer();
  // The version goes to bytes 9-11; with a shorter input length (in=10 keeps only byte 9) the rest
  // is dropped.
  for (std::size_t i = 0; i < 3 && 9 + i < report.size(); ++i) report[9 + i] = options_.Version[i];
  return report;
}

std::optional<std::vector<std::uint8_t>> SimModel::OnOutput(const std::uint8_t* report,
                                                            std::size_t length) {
  // Counted before the silent checks, so Idle() turns false even when this report goes unanswered.
  ++commands_;
  // Compares answers already given: silent-after=3 answers three reports and then nothing;
  // silent-after=0 never answers.
  if (options_.SilentAfter && answers_ >= *options_.SilentAfter) return std::nullopt;
  // Variant 0 codes sit in byte 1, the others in bytes 5-8 little-endian; a report too short for
  // its code yields code 0.
  const std::uint32_t code =
      options_.Variant == 0 ? (length > 1 ? report[1] : 0u) : (length > 8 ? Le32(report + 5) : 0u);
  if (options_.Silent && *options_.Silent == code) return std::nullopt;
  auto answer = options_.Variant == 0 ? ByteCoded(report, length) : WordCoded(report, length);
  // Only reports that get an answer count, which is what silent-after and the answer count compare
  // against.
  if (answer) ++answers_;
  return answer;
}

std::optional<std::vector<std::uint8_t>> SimModel::ByteCoded(const std::uint8_t* r, std::size_t n) {
  std::vector<std::uint8_t> a = Answer();
  const bool bad = options_.BadChannel.has_value();
  auto arg32 = [&] { return n >= 9 ? Le32(r + 5) : 0u; };
  switch (n > 1 ? r[1] : 0) {
    case 0x83: {  // 48 bytes at the offset in bytes 5-8
      // Needs 17 + 48 = 65 bytes; a shorter report is acknowledged but stores nothing.
      if (n >= 65) Store(mcu_, arg32(), r + 17, 48);
      break;
    }
    case 0x84: {  // sum of the image up to the size in bytes 5-8
      // The size may exceed what was stored: the missing bytes count as 0xFF. The low 16 bits go
      // to bytes 5-6, little-endian.
      std::uint32_t sum = Sum(mcu_, arg32());
      if (bad) sum += 1;
      if (a.size() >= 7) {
        a[5] = static_cast<std::uint8_t>(sum);
        a[6] = static_cast<std::uint8_t>(sum >> 8);
      }
      break;
    }
    // Without byte 2 the selection becomes -1, the same as never selected.
    case 0x86: selected_ = n > 2 ? r[2] : -1; break;
    case 0x88: {
      ++boardPolls_;
      // With the default board-after=1 the first poll already finds the board; board-after=3 needs
      // three polls; 0 never.
      const bool present = options_.BoardAfter != 0 && boardPolls_ >= options_.BoardAfter;
      if (present && a.size() > 4) a[4] = 0x46;
      break;
    }
    case 0x8D:
      // Starts a load: an erased 4096-byte run, nothing committed and the broken flag cleared.
      run_.assign(4096, kErased);
      load_.clear();
      loadBroken_ = false;
      break;
    case 0x8C: {  // block index in byte 2, 32 bytes in 5-36
      const std::size_t block = n > 2 ? r[2] : 0;
      // A block sent before any 0x8D still finds a run buffer.
      if (run_.size() != 4096) run_.assign(4096, kErased);
      // 128 blocks of 32 bytes fill the 4096-byte run; an out-of-range block or a short report
      // marks the load broken instead of writing.
      if (block < 128 && n >= 37)
        std::copy_n(r + 5, 32, run_.begin() + block * 32);
      else
        loadBroken_ = true;
      break;
    }
    case 0x8B: {  // the address plus 4096 is the end of what was received so far
      // A 20-bit address: the low nibble of byte 2, then bytes 3 and 4, big-endian.
      const std::uint32_t address = n > 4 ? ((r[2] & 0x0Fu) << 16) | (r[3] << 8) | r[4] : 0;
      const std::size_t end = address + 4096u;
      const std::size_t start = load_.size();
      // Appends end - start bytes of the run: after 4096 committed bytes, address 0x1000 appends
      // 4096 and address 0x0800 appends 2048; an address that repeats, goes back or leaves a gap
      // marks the load broken.
      if (end <= start || end - start > 4096) {
        loadBroken_ = true;
      } else {
        load_.insert(load_.end(), run_.begin(),
                     run_.begin() + static_cast<std::ptrdiff_t>(end - start));
      }
      // Each commit, broken or not, starts a fresh erased run.
      run_.assign(4096, kErased);
      break;
    }
    case 0x8E: {
      std::uint32_t sum = Sum(load_, load_.size());
      // A broken load or a bad channel makes the sum one too high, so the host's comparison fails.
      if (bad || loadBroken_) sum += 1;
      if (a.size() >= 7) {
        // The sum is answered twice: bytes 2-3 big-endian and bytes 5-6 little-endian, e.g. 0x1234
        // gives 12 34 and 34 12.
        a[2] = static_cast<std::uint8_t>(sum >> 8);
        a[3] = static_cast<std::uint8_t>(sum);
        a[5] = static_cast<std::uint8_t>(sum);
        a[6] = static_cast<std::uint8_t>(sum >> 8);
      }
      break;
    }
    default:  // 0x80, 0x82, 0x87 and anything unknown: a plain acknowledgement
      break;
  }
  return a;
}

std::optional<std::vector<std::uint8_t>> SimModel::WordCoded(const std::uint8_t* r, std::size_t n) {
  std::vector<std::uint8_t> a = Answer();
  // Code in bytes 5-8, argument in bytes 9-12, both little-endian; short reports give 0.
  const std::uint32_t code = n > 8 ? Le32(r + 5) : 0;
  const std::uint32_t arg = n > 12 ? Le32(r + 9) : 0;
  auto putSum = [&](std::size_t at, std::uint32_t sum) {
    // Answers too short for the four bytes keep zeros there.
    if (a.size() >= at + 4) PutLe32(&a[at], sum);
  };
  switch (code) {
    case 0x11:
    case 0x91:
      // Announcing a size resets the channel image to that many erased bytes, dropping anything
      // sent before.
      size_ = arg;
      channel_.assign(size_, kErased);
      break;
    case 0x12:
    case 0x92: {  // up to 256 bytes at the offset, never past the announced size
      // Offsets at or past the announced size are ignored; size 300, offset 256 and a 1025-byte
      // report copy min(256, 44, 1012) = 44 bytes.
      if (arg < size_ && n > 13) {
        const std::size_t count = std::min<std::size_t>({256, size_ - arg, n - 13});
        std::copy_n(r + 13, count, channel_.begin() + arg);
      }
      break;
    }
    case 0x13: {
      // Sums the whole announced size and answers at bytes 9-12; any bad-channel value adds one.
      std::uint32_t sum = Sum(channel_, size_);
      if (options_.BadChannel) sum += 1;
      putSum(9, sum);
      break;
    }
    case 0x14:
      // The confirmed sum comes from bytes 13-16, so the report needs at least 17 bytes.
      if (n > 16) confirmed_ = Le32(r + 13);
      break;
    case 0x90: {
      ++channelPolls_;
      // The mask's low byte answers at byte 9 from the mask-after'th poll on; before that, or with
      // mask-after=0, byte 9 stays 0.
      const bool ready = options_.MaskAfter != 0 && channelPolls_ >= options_.MaskAfter;
      if (ready && a.size() > 9) a[9] = static_cast<std::uint8_t>(options_.Mask);
      break;
    }
    case 0x93: {
      // Channel ch answers at byte 5 + 4 * ch (9, 13, 17, 21) when bit ch - 1 of the mask is set;
      // every present channel reports the same image sum, the bad one plus one.
      const std::uint32_t sum = Sum(channel_, size_);
      for (int ch = 1; ch <= 4; ++ch) {
        if ((options_.Mask & (1u << (ch - 1))) == 0) continue;  // absent channel: 0
        putSum(5 + 4 * ch, options_.BadChannel == ch ? sum + 1 : sum);
      }
      break;
    }
    default: break;
  }
  return a;
}

// ---------------------------------------------------------------- the SPEC text

const char* SimSpecHelp() {
  return "VARIANT[,key=value...]  VARIANT 0 (0x0277), 1 (0xFE02) or 2 (0xFE01); keys:\n"
         "  board-after=K  mask=M  mask-after=K  bad-channel=N  silent=CODE  silent-after=N\n"
         "  drop-after=N  back-after=MS (after the drop, back as new)  latency-us=N  out=N  in=N  "
         "version=A.B.C  version-every=MS  vid=ID  "
         "pid=ID\n"
         "  serial=TEXT  arrive-after=MS (attach MS after start)  replay=FILE (answer as the\n"
         "  --trace FILE recorded; the first output report that differs detaches the device)";
}

namespace {

// Whole-string parse: trailing text, overflow and values above max are refused, and the first
// character must be a digit, which rejects the sign or blanks strtoull would accept.
std::uint32_t ParseNumber(const std::string& key, const std::string& value, std::uint32_t max) {
  if (value.empty()) throw std::invalid_argument("simulator key '" + key + "' has no value");
  // Decimal, or hexadecimal after 0x: a leading zero is no octal prefix ("1.2.09", "010").
  const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
  const char* digits = value.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
  if (*end != '\0' || errno != 0 || !std::isxdigit(static_cast<unsigned char>(digits[0])) ||
      v > max) {
    throw std::invalid_argument("simulator key '" + key + "': '" + value +
                                "' is not a number from 0 to " + std::to_string(max));
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

SimOptions ParseSimSpec(const std::string& setup) {
  std::vector<std::string> parts;
  std::stringstream in(setup);
  // A doubled comma yields an empty part, which then fails as not key=value.
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  if (setup.empty() || parts.empty()) throw std::invalid_argument("empty --simulate setting");
  // getline yields no empty last part for a trailing comma, so "0," would otherwise pass silently.
  if (setup.back() == ',') {
    throw std::invalid_argument("--simulate setting '" + setup + "' has a trailing comma");
  }
  SimOptions o;
  // Exactly one character, so "00" or "1 " is refused.
  if (parts[0] != "0" && parts[0] != "1" && parts[0] != "2") {
    throw std::invalid_argument("simulator variant '" + parts[0] + "' is not 0, 1 or 2");
  }
  o.Variant = parts[0][0] - '0';
  // Keys seen, for the replay check below; a repeated key is accepted and its last value wins.
  std::set<std::string> given;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    if (eq == std::string::npos) {
      throw std::invalid_argument("simulator option '" + parts[i] + "' is not key=value");
    }
    const std::string key = parts[i].substr(0, eq);
    const std::string value = parts[i].substr(eq + 1);
    constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
    if (key == "board-after") {
      o.BoardAfter = ParseNumber(key, value, kMax32);
    } else if (key == "mask") {
      o.Mask = ParseNumber(key, value, 0xFF);
    } else if (key == "mask-after") {
      o.MaskAfter = ParseNumber(key, value, kMax32);
    } else if (key == "bad-channel") {
      o.BadChannel = static_cast<int>(ParseNumber(key, value, 4));
    } else if (key == "silent") {
      o.Silent = ParseNumber(key, value, kMax32);
    } else if (key == "silent-after") {
      o.SilentAfter = ParseNumber(key, value, kMax32);
    } else if (key == "drop-after") {
      o.DropAfter = ParseNumber(key, value, kMax32);
    } else if (key == "latency-us") {
      o.LatencyUs = ParseNumber(key, value, 10'000'000);
    } else if (key == "out" || key == "in") {
      const auto n = static_cast<std::uint16_t>(ParseNumber(key, value, 0xFFFF));
      // A report must hold its report ID and at least one more byte.
      if (n < 2) throw std::invalid_argument("simulator key '" + key + "' must be at least 2");
      (key == "out" ? o.OutLength : o.InLength) = n;
    } else if (key == "version") {
      std::stringstream v(value);
      std::string field;
      int k = 0;
      while (std::getline(v, field, '.')) {
        // Checked before storing, so a fourth field never writes past the three-byte version; each
        // field is decimal 0-255, so "09" is 9.
        if (k == 3) throw std::invalid_argument("simulator version '" + value + "' is not A.B.C");
        o.Version[k++] = static_cast<std::uint8_t>(ParseNumber(key, field, 0xFF));
      }
      if (k != 3) throw std::invalid_argument("simulator version '" + value + "' is not A.B.C");
    } else if (key == "vid") {
      o.VendorId = static_cast<std::uint16_t>(ParseNumber(key, value, 0xFFFF));
    } else if (key == "pid") {
      o.ProductId = static_cast<std::uint16_t>(ParseNumber(key, value, 0xFFFF));
    } else if (key == "version-every") {
      o.VersionEveryMs = ParseNumber(key, value, kMax32);
    } else if (key == "serial") {
      // A USB string descriptor holds at most 126 characters; control characters would break
      // the lines and the JSON the serial is printed in.
      if (value.empty()) throw std::invalid_argument("simulator key 'serial' has no value");
      if (value.size() > 126) {
        throw std::invalid_argument("simulator serial '" + value.substr(0, 24) +
                                    "...' is longer than 126 characters");
      }
      for (char c : value) {
        // Bytes 0x80 and above pass, so UTF-8 text is kept.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          throw std::invalid_argument("simulator serial '" + value + "' holds a control character");
        }
      }
      o.Serial = value;
    } else if (key == "back-after") {
      o.BackAfterMs = ParseNumber(key, value, kMax32);
    } else if (key == "arrive-after") {
      o.ArriveAfterMs = ParseNumber(key, value, kMax32);
    } else if (key == "replay") {
      if (value.empty()) throw std::invalid_argument("simulator key 'replay' has no value");
      o.ReplayFile = value;
    } else {
      throw std::invalid_argument("unknown simulator key '" + key + "'");
    }
    given.insert(key);
  }
  // Timing and link keys such as latency-us or drop-after still apply with replay.
  if (!o.ReplayFile.empty()) {
    // The recording decides every answer: keys that shape the model's answers would be ignored.
    for (const char* modelKey :
         {"board-after", "mask", "mask-after", "bad-channel", "silent", "silent-after"}) {
      if (given.count(modelKey) != 0) {
        throw std::invalid_argument("simulator key '" + std::string(modelKey) +
                                    "' has no effect with replay: the trace decides the answers");
      }
    }
    LoadSimReplay(o);
  }
  return o;
}

void LoadSimReplay(SimOptions& o) {
  // The trace is read once and shared read-only, so copies of the options refer to the same trace.
  auto trace = std::make_shared<const SimTrace>(LoadSimTrace(o.ReplayFile));
  auto takeLength = [&](const char* key, std::uint16_t& length, std::uint16_t recorded) {
    // Zero means the trace holds no report of that direction, leaving the option as it was.
    if (recorded == 0) return;
    // An explicit length must equal the recorded one: out=65 against 1025-byte output reports
    // throws, while an unset out becomes 1025.
    if (length != 0 && length != recorded) {
      throw std::invalid_argument("simulator key '" + std::string(key) + "=" +
                                  std::to_string(length) + "' differs from the reports in '" +
                                  o.ReplayFile + "' (" + std::to_string(recorded) + " bytes)");
    }
    length = recorded;
  };
  takeLength("out", o.OutLength, trace->OutLength);
  takeLength("in", o.InLength, trace->InLength);
  o.Replay = std::move(trace);
}

}  // namespace lumiset
