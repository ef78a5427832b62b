// The command set and the report layouts the device speaks.
//
// Byte-coded commands (variant 0: flows A and B) carry their code in byte 1; word-coded ones
// (variants 1 and 2: flows C and D) carry it as a 32-bit word in bytes 5-8. Byte 0 is the
// report ID, always 0. Multi-byte numbers are little-endian unless noted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumiset {

enum class Command : std::uint8_t {
  // byte-coded
  CmdMcuOpen = 0x80,
  CmdMcuPrepare = 0x82,
  CmdMcuData = 0x83,
  CmdMcuCheck = 0x84,
  CmdSelectTarget = 0x86,
  CmdTargetFlag = 0x87,
  CmdBoardQuery = 0x88,
  CmdLoadAddress = 0x8B,
  CmdLoadBlock = 0x8C,
  CmdLoadStart = 0x8D,
  CmdLoadCheck = 0x8E,
  // word-coded
  CmdImageBegin = 0x11,
  CmdImageData = 0x12,
  CmdImageCheck = 0x13,
  CmdImageConfirm = 0x14,
  CmdChannelQuery = 0x90,
  CmdChannelBegin = 0x91,
  CmdChannelData = 0x92,
  CmdChannelCheck = 0x93,
};

inline constexpr std::size_t kReportBufferSize = 2049;  // report ID + 2048
using ReportBuffer = std::array<std::uint8_t, kReportBufferSize>;

namespace layout {
// byte-coded
inline constexpr std::size_t Code = 1;
inline constexpr std::size_t Arg = 2;       // bytes 2-4
inline constexpr std::size_t Arg32 = 5;     // bytes 5-8: offset or size of 0x83, 0x84
inline constexpr std::size_t McuData = 17;  // bytes 17-64
inline constexpr std::size_t McuChunk = 48;
inline constexpr std::size_t LoadData = 5;  // bytes 5-36
inline constexpr std::size_t LoadBlock = 32;
inline constexpr std::uint32_t BlocksPerRun = 128;
inline constexpr std::uint32_t RunBytes = BlocksPerRun * LoadBlock;  // 4096
// word-coded
inline constexpr std::size_t WordCode = 5;   // bytes 5-8
inline constexpr std::size_t WordArg = 9;    // bytes 9-12: size or offset
inline constexpr std::size_t WordData = 13;  // bytes 13-268
inline constexpr std::size_t WordChunk = 256;
inline constexpr std::size_t WordSum = 13;  // bytes 13-16 of 0x14
// answers
inline constexpr std::size_t BoardFound = 4;  // 0x46 in the answer to 0x88
inline constexpr std::uint8_t BoardFoundMark = 0x46;
inline constexpr std::size_t ChannelMaskByte = 9;  // answer to 0x90
inline constexpr std::size_t ChannelSums = 9;      // bytes 9-24 of the answer to 0x93
// the shortest output report every command but the payload ones fits in
inline constexpr std::size_t MinOutputReport = 13;
}  // namespace layout

inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t GetLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace lumiset
