// The records that frame a run (its start and its end) and the environment an --on-record
// command gets; rendered with the JSON library, in the update records' own conventions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/device_list.h"
#include "cli/flash.h"
#include "cli/outcome.h"

namespace lumiset::cli {

struct RunStart {
  std::string RunId;
  std::int64_t StartedMs = 0;
  std::optional<std::uint64_t> Bytes;
  std::optional<std::uint32_t> Checksum;
  std::optional<std::string> Sha256;
  std::vector<DeviceInfo> Devices;
};

struct RunEnd {
  std::string RunId;
  std::int64_t EndedMs = 0;
  double Seconds = 0;
  int ExitCode = 0;
  std::map<std::string, int> Results;  // the final attempts' results and their counts
  int Updates = 0;                     // records with a device behind them
  int Retried = 0;                     // attempts another one followed
  int HooksRun = 0, HooksFailed = 0;
};

std::string RunStartJson(const FlashOptions& o, const RunStart& start);
std::string RunEndJson(const FlashOptions& o, const RunEnd& end);
// The --on-record command's variables for a record.
std::vector<std::pair<std::string, std::string>> HookEnvironment(const Record& r);

}  // namespace lumiset::cli
