// The device side of the update protocol, as a behavioural model: it keeps the image it
// receives and computes its answers from it, so a host that sends a wrong byte, offset or
// count gets a checksum that does not match. Pure logic, no threads or time; SimDevice puts it
// behind the HID device interface, and the hidraw tests put it behind a fake kernel node.
//
//   variant 0 (0x0277)  flow A: 0x80 0x82 0x83 0x84; flow B: 0x86 0x87 0x88 0x8D 0x8C 0x8B 0x8E
//   variant 1 (0xFE02)  flows C and D
//   variant 2 (0xFE01)  flow D
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/hid.h"

namespace lumiset {

struct SimTrace;

struct SimOptions {
  int Variant = 0;
  std::uint32_t BoardAfter = 1;              // board present from this poll of 0x88 on; 0 never
  std::uint32_t Mask = 0x0F;                 // channel mask answered to 0x90 ...
  std::uint32_t MaskAfter = 1;               // ... from this poll on; 0 never
  std::optional<int> BadChannel;             // this channel reports a wrong sum (variant 0, flow
                                             // C: any value makes the checksum wrong)
  std::optional<std::uint32_t> Silent;       // never answer this command code
  std::optional<std::uint32_t> SilentAfter;  // answer nothing after this many answers
  std::optional<std::uint32_t> DropAfter;    // detach after this many answers
  std::optional<std::uint32_t> BackAfterMs;  // ... and come back this long after, whole
  std::uint32_t LatencyUs = 0;               // delay of every answer
  std::uint16_t OutLength = 0;               // report lengths, report ID included; 0: default
  std::uint16_t InLength = 0;
  std::uint8_t Version[3] = {1, 2, 10};    // sent while idle (variants 1 and 2)
  std::uint32_t VersionEveryMs = 1000;     // 0: never
  std::optional<std::uint16_t> VendorId;   // other IDs than the variant's, to play an
  std::optional<std::uint16_t> ProductId;  // unsupported device
  std::string Serial;                      // USB serial number; empty: one of its own
  std::uint32_t ArriveAfterMs = 0;         // attaches this long after the controller starts
  std::string ReplayFile;                  // answers from a recorded trace instead of the model
  std::shared_ptr<const SimTrace> Replay;  // ReplayFile's contents, read by ParseSimSpec; a
                                           // device with only ReplayFile set reads it itself

  std::uint16_t OutputLength() const;
  std::uint16_t InputLength() const;
};

// "VARIANT[,key=value...]", e.g. "0", "1,mask=5", "0,board-after=6,latency-us=1000".
// Throws std::invalid_argument with a message that names the bad part; with replay=FILE it
// reads the trace, and a malformed one names the file and the line.
SimOptions ParseSimSpec(const std::string& setup);
// Reads options.ReplayFile into options.Replay and takes the report lengths from the trace
// where out= and in= left them open. Throws std::invalid_argument as ParseSimSpec does.
void LoadSimReplay(SimOptions& options);
// The keys ParseSimSpec takes, for usage texts.
const char* SimSpecHelp();

class SimModel {
 public:
  explicit SimModel(SimOptions options);

  const SimOptions& Options() const { return options_; }

  // One output report in (report ID first); the answer to it, or nothing when the device stays
  // silent. The answer is InputLength() bytes, report ID 0 first.
  std::optional<std::vector<std::uint8_t>> OnOutput(const std::uint8_t* report, std::size_t length);
  // The report a variant 1 or 2 device sends now and then while idle.
  std::vector<std::uint8_t> VersionReport() const;
  // False once any command arrived: from then on every input report answers one command.
  bool Idle() const { return commands_ == 0; }
  std::uint32_t Answers() const { return answers_; }

  // What the device received, for tests.
  const std::vector<std::uint8_t>& McuImage() const { return mcu_; }
  const std::vector<std::uint8_t>& LoadImage() const { return load_; }
  const std::vector<std::uint8_t>& ChannelImage() const { return channel_; }
  int SelectedChannel() const { return selected_; }
  std::optional<std::uint32_t> ConfirmedSum() const { return confirmed_; }

 private:
  std::vector<std::uint8_t> Answer() const;
  std::optional<std::vector<std::uint8_t>> ByteCoded(const std::uint8_t* r, std::size_t n);
  std::optional<std::vector<std::uint8_t>> WordCoded(const std::uint8_t* r, std::size_t n);

  SimOptions options_;
  std::uint32_t commands_ = 0;
  std::uint32_t answers_ = 0;
  // flow A
  std::vector<std::uint8_t> mcu_;
  // flow B
  int selected_ = -1;
  std::uint32_t boardPolls_ = 0;
  std::vector<std::uint8_t> run_;   // the 128 blocks of the run being received
  std::vector<std::uint8_t> load_;  // committed runs
  bool loadBroken_ = false;         // a run address that does not fit what was received
  // flows C and D
  std::uint32_t channelPolls_ = 0;
  std::uint32_t size_ = 0;
  std::vector<std::uint8_t> channel_;
  std::optional<std::uint32_t> confirmed_;
};

}  // namespace lumiset
