// The station: several devices updated at once (--all, --watch, or more than one device
// named), each on its own form and link, each line prefixed with its device, one trace per
// device in a folder, and a table that sums them up at the end.
#pragma once

#include "cli/host.h"

namespace lumiset::cli {

// Runs the station on a host whose image and log are checked; returns the exit code.
int RunStation(RunHost& host);

}  // namespace lumiset::cli
