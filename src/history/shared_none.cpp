// A build without libpq: a shared server is refused with a clear message.
#include "history/history.h"

namespace lumiset::history {

namespace {
const char* const kMissing = "this build cannot reach a shared history (built without libpq)";
}

std::unique_ptr<Store> OpenShared(const std::string&) {
  throw Error(kMissing);
}

bool HaveShared() {
  return false;
}

struct Forwarder::State {};

Forwarder::Forwarder(std::string, std::string) {}
Forwarder::~Forwarder() = default;

ForwardStatus Forwarder::Forward() {
  ForwardStatus status;
  status.Error = kMissing;
  return status;
}

}  // namespace lumiset::history
