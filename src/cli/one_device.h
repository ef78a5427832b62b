// --device PATH: a controller that shows only the device at one path, so the window's
// "first supported device" is that one. Check-out goes through the wrapped controller, which
// hands out devices in list order only: devices ahead of the wanted one are checked out on the
// way and given straight back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/hid.h"

namespace lumiset::cli {

class OneDeviceController final : public HidController {
 public:
  OneDeviceController(HidController& inner, std::string path)
      : inner_(inner), path_(std::move(path)) {}

  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) override;
  std::shared_ptr<HidDevice> CheckOutByID(std::uint16_t vendorId, std::uint16_t productId) override;
  std::string CheckOutError() const override { return error_; }
  void CheckIn(const std::shared_ptr<HidDevice>& device) override { inner_.CheckIn(device); }
  void SetDeviceChangeHandler(std::function<void()> handler) override {
    inner_.SetDeviceChangeHandler(std::move(handler));
  }
  void Start() override { inner_.Start(); }

 private:
  HidController& inner_;
  const std::string path_;
  std::string error_;
};

}  // namespace lumiset::cli
