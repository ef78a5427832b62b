// The fake devices the Linux host process sets up before it starts the Windows test program
// under Wine. Both sides include this file; it names no system API.
#pragma once

#include <cstdint>

namespace lumiset::testing::wine {

inline constexpr std::uint16_t kVendor = 0x0416;

// hidraw0: variant 0 with 64-byte reports (65 with the ID byte): flow A end to end.
inline constexpr int kFlowANode = 0;
inline constexpr std::uint16_t kFlowAProduct = 0x0277;
// hidraw1: variant 1 with 1024-byte reports (1025): flow D.
inline constexpr int kFlowDNode = 1;
inline constexpr std::uint16_t kFlowDProduct = 0xFE02;
// hidraw2: variant 2 with 1024-byte reports, pulled by the host once it has answered
// kUnplugAfterAnswers reports: the departure in the middle of a flow.
inline constexpr int kUnplugNode = 2;
inline constexpr std::uint16_t kUnplugProduct = 0xFE01;
inline constexpr unsigned kUnplugAfterAnswers = 40;
// hidraw3: an unsupported product that the host pulls as soon as anything is written to it,
// so the test can make a listed device disappear before it is opened.
inline constexpr int kVanishNode = 3;
inline constexpr std::uint16_t kVanishProduct = 0x1234;

inline constexpr int kDevices = 4;

}  // namespace lumiset::testing::wine
