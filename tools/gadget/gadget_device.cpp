#include "gadget/gadget_device.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace lumiset::gadget {

namespace {

// How long a wait lasts before the loops look at Stop() again.
constexpr int kPollMs = 100;

}  // namespace

GadgetDevice::GadgetDevice(SimDevice& device, int node) : device_(device), node_(node) {}

bool GadgetDevice::WaitWritable(int timeoutMs) {
  for (int waited = 0; !stop_.load() && !detached_.load(); waited += kPollMs) {
    if (timeoutMs >= 0 && waited >= timeoutMs) return false;
    pollfd p{node_, POLLOUT, 0};
    const int n = ::poll(&p, 1, kPollMs);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if (n > 0 && (p.revents & POLLOUT) != 0) return true;
  }
  return false;
}

void GadgetDevice::SendLoop() {
  std::vector<std::uint8_t> report(device_.Options().InputLength(), 0);
  while (!stop_.load()) {
    // One report in the endpoint at a time, as a device's firmware loads it: the next one is
    // made only once the host has taken the last.
    if (!WaitWritable()) break;
    if (!device_.StartRead(report.data(), report.size())) {
      detached_.store(true);
      break;
    }
    const ReadWait wait = device_.WaitRead(std::chrono::milliseconds(kPollMs));
    if (wait == ReadWait::Failed) {
      detached_.store(true);
      break;
    }
    if (wait != ReadWait::Completed) continue;
    const bool idle = received_.load() == 0;
    const ssize_t n = ::write(node_, report.data() + 1, report.size() - 1);
    if (n < 0 && errno == ESHUTDOWN) {
      // Not configured by a host yet (or no longer): like a device's endpoint that no host
      // polls, the report goes nowhere. Only idle reports can come before a host's command.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      if (!stop_.load()) std::fprintf(stderr, "lumiset-gadget: write: %s\n", std::strerror(errno));
      failed_.store(true);
      break;
    }
    if (device_.Gone()) {
      // drop-after: the host gets the last report, then the device leaves.
      WaitWritable(1000);
      detached_.store(true);
      break;
    }
    // The idle period counts from when the host took the report, not from when it was made.
    if (idle && WaitWritable()) device_.RestartIdlePeriod();
  }
}

PlayEnd GadgetDevice::Play() {
  const SimOptions& o = device_.Options();
  std::thread sender;
  // drop-after=0: the device leaves at the host's first report, before it answers anything.
  const bool leaveAtFirst = o.DropAfter && *o.DropAfter == 0;
  if (!leaveAtFirst) sender = std::thread([this] { SendLoop(); });
  std::vector<std::uint8_t> report(o.OutputLength(), 0);
  while (!stop_.load() && !detached_.load() && !failed_.load()) {
    pollfd p{node_, POLLIN, 0};
    const int n = ::poll(&p, 1, kPollMs);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      failed_.store(true);
      break;
    }
    const ssize_t got = ::read(node_, report.data() + 1, report.size() - 1);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      std::fprintf(stderr, "lumiset-gadget: read: %s\n", std::strerror(errno));
      failed_.store(true);
      break;
    }
    const std::uint32_t received = ++received_;
    if (leaveAtFirst) {
      detached_.store(true);
      break;
    }
    // The host's report as the program writes it: report ID 0 first, whole.
    report[0] = 0;
    std::fill(report.begin() + 1 + got, report.end(), 0);
    const std::uint32_t before = device_.Model().Answers();
    if (device_.Write(report.data(), report.size()) == 0) {
      detached_.store(true);  // a replay the host left
      break;
    }
    if (!o.Replay && device_.Model().Answers() == before) {
      // Said, so that a script can pull the plug while the host waits for this answer.
      std::fprintf(stderr, "lumiset-gadget: output report %u left unanswered\n", received);
    }
  }
  device_.Unplug();  // the sender's wait ends at once
  if (sender.joinable()) sender.join();
  if (stop_.load()) return PlayEnd::Stopped;
  if (detached_.load()) return PlayEnd::Detached;
  return PlayEnd::Failed;
}

}  // namespace lumiset::gadget
