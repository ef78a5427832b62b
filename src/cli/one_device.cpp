/*
 * Wraps another controller so that only the device at path_ is seen. Enumeration numbers the
 * matching devices from 0, and check-out takes devices from the wrapped controller until the
 * wanted one comes.
 */
#include "cli/one_device.h"

#include <vector>

namespace lumiset::cli {

void OneDeviceController::Enumerate(const std::function<bool(HidDevice&, int)>& fn) {
  int index = 0;
  inner_.Enumerate([&](HidDevice& device, int) {
    if (device.Path() != path_) return true;
    return fn(device, index++);
  });
}

std::shared_ptr<HidDevice> OneDeviceController::CheckOutByID(std::uint16_t vendorId,
                                                             std::uint16_t productId) {
  std::vector<std::shared_ptr<HidDevice>> passed;
  std::shared_ptr<HidDevice> found;
  error_.clear();
  for (;;) {
    auto device = inner_.CheckOutByID(vendorId, productId);
    if (!device) {
      error_ = inner_.CheckOutError();
      break;
    }
    if (device->Path() == path_) {
      found = std::move(device);
      break;
    }
    passed.push_back(std::move(device));
  }
  // Passed devices go back even when none matched, and error_ then keeps the wrapped controller's
  // error.
  for (const auto& device : passed) inner_.CheckIn(device);
  return found;
}

}  // namespace lumiset::cli
