// The simulated device played on a gadget's /dev/hidgN: output reports from the host go to a
// SimDevice (the same model, knobs and replay as --simulate), and what the SimDevice sends,
// answers and idle version reports, goes back to the host. The gadget node carries reports
// without the report-ID byte; the SimDevice, like the rest of the program, puts it first.
//
// Two threads: this one reads the host's reports, a second one writes the device's. Both poll
// with a time-out: an unplug never wakes a reader blocked on /dev/hidgN.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sim/sim_device.h"

namespace lumiset::gadget {

enum class PlayEnd {
  Stopped,   // Stop() was called (a signal)
  Detached,  // the device left on its own (drop-after, a replay that went astray)
  Failed,    // the node failed (the controller went away)
};

class GadgetDevice {
 public:
  // `node` is open read-write and non-blocking.
  GadgetDevice(SimDevice& device, int node);

  // Runs until Stop(), the device's departure or a node failure. Messages go to stderr.
  PlayEnd Play();
  // Any thread, also a signal handler: Play() returns within one poll time-out.
  void Stop() { stop_.store(true); }

 private:
  void SendLoop();
  // Waits until the node takes a write (the previous report has gone to the host); false when
  // stopping, the node failed or timeoutMs ran out (-1: no limit).
  bool WaitWritable(int timeoutMs = -1);

  SimDevice& device_;
  const int node_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> detached_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint32_t> received_{0};  // output reports from the host
};

}  // namespace lumiset::gadget
