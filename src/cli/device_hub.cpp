/*
 * Fans the shared controller's single device-change callback out to views, each bound to one
 * device path, and after them to the hub's own handler. Each view narrows enumeration and
 * check-out to its path. Views add themselves to the hub when made and remove themselves when
 * destroyed, so the hub must outlive every view it hands out.
 */
#include "cli/device_hub.h"

#include <algorithm>

namespace lumiset::cli {

DeviceHub::DeviceHub(HidController& inner) : inner_(inner) {
  inner_.SetDeviceChangeHandler([this] { OnChange(); });
}

DeviceHub::~DeviceHub() {
  // Unhooks the hub so the controller cannot call OnChange on a destroyed hub.
  inner_.SetDeviceChangeHandler(nullptr);
}

std::unique_ptr<DeviceView> DeviceHub::View(std::string path) {
  auto view = std::make_unique<DeviceView>(*this, std::move(path));
  views_.push_back(view.get());
  return view;
}

void DeviceHub::OnChange() {
  // A handler may add views (a form is made on arrival); those see the next change.
  const std::vector<DeviceView*> views = views_;
  for (DeviceView* view : views) {
    // The snapshot may name a view that an earlier handler in this loop destroyed; finding it
    // still registered skips such a view.
    if (std::find(views_.begin(), views_.end(), view) != views_.end() && view->handler_) {
      view->handler_();
    }
  }
  if (handler_) handler_();
}

DeviceView::~DeviceView() {
  std::erase(hub_.views_, this);
}

void DeviceView::Enumerate(const std::function<bool(HidDevice&, int)>& fn) {
  // Counts only the devices at this path, so fn sees index 0 for the view's device wherever it
  // sits in the shared list.
  int index = 0;
  hub_.inner_.Enumerate([&](HidDevice& device, int) {
    if (device.Path() != path_) return true;
    return fn(device, index++);
  });
}

std::shared_ptr<HidDevice> DeviceView::CheckOutByID(std::uint16_t vendorId,
                                                    std::uint16_t productId) {
  std::vector<std::shared_ptr<HidDevice>> passed;
  std::shared_ptr<HidDevice> found;
  error_.clear();
  for (;;) {
    auto device = hub_.inner_.CheckOutByID(vendorId, productId);
    if (!device) {
      error_ = hub_.inner_.CheckOutError();
      break;
    }
    if (device->Path() == path_) {
      found = std::move(device);
      break;
    }
    passed.push_back(std::move(device));
  }
  // Given back only after the loop: handing one back at once would let the controller return that
  // same device again.
  for (const auto& device : passed) hub_.inner_.CheckIn(device);
  return found;
}

}  // namespace lumiset::cli
