// Several forms on one controller. A controller has a single device-change handler, and each
// form takes the first supported device it is shown; so the hub keeps the handler and passes
// every change on to each view, and a view shows its form only the device at one path.
// Check-out goes through the shared controller, which hands out devices in list order only:
// free devices ahead of the wanted one are checked out on the way and given straight back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/hid.h"

namespace lumiset::cli {

class DeviceView;

class DeviceHub {
 public:
  explicit DeviceHub(HidController& inner);
  ~DeviceHub();
  DeviceHub(const DeviceHub&) = delete;
  DeviceHub& operator=(const DeviceHub&) = delete;

  HidController& Inner() { return inner_; }
  // Runs after the views have seen a change.
  void SetChangeHandler(std::function<void()> handler) { handler_ = std::move(handler); }
  void Start() { inner_.Start(); }
  std::unique_ptr<DeviceView> View(std::string path);

 private:
  friend class DeviceView;
  void OnChange();

  HidController& inner_;
  std::vector<DeviceView*> views_;
  std::function<void()> handler_;
};

class DeviceView final : public HidController {
 public:
  DeviceView(DeviceHub& hub, std::string path) : hub_(hub), path_(std::move(path)) {}
  ~DeviceView() override;

  const std::string& Path() const { return path_; }

  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override;
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t vendorId, std::uint16_t productId) override;
  std::string CheckOutError() const override { return error_; }
  void CheckIn(const std::shared_ptr<HidDevice>& device) override { hub_.inner_.CheckIn(device); }
  void SetDeviceChangeHandler(std::function<void()> handler) override {
    handler_ = std::move(handler);
  }
  // The hub starts the shared controller once.
  void Start() override {}

 private:
  friend class DeviceHub;
  DeviceHub& hub_;
  const std::string path_;
  std::string error_;
  std::function<void()> handler_;
};

}  // namespace lumiset::cli
