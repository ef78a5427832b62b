// What the system backends (hidapi, Windows) share of HidController: the list of attached
// devices in list order with their check-out state, and the device changes raised on the main
// thread. A backend finds devices its own way and hands the paths it found to Update.
//
// DeviceT is the backend's HidDevice type; it needs Path(), Attributes(), Gone() and MarkGone().
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "link/hid.h"
#include "link/main_thread_queue.h"

namespace lumiset {

template <class DeviceT>
class DeviceRoster {
 public:
  // Any thread. Brings the list up to the paths found now: a listed device that is no longer
  // found departs (its reads fail from then on) and leaves the list; a new path is made by
  // make(path), outside the lock since that may open the device, and appended (a null result
  // is skipped). True when the list changed.
  template <class Make>
  bool Update(const std::vector<std::string>& found, Make&& make) {
    bool changed = false;
    std::vector<std::string> arrivals;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(entries_, [&](const Entry& e) {
        if (std::find(found.begin(), found.end(), e.Device->Path()) != found.end()) return false;
        e.Device->MarkGone();
        changed = true;
        return true;
      });
      for (const std::string& path : found) {
        if (std::none_of(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.Device->Path() == path; })) {
          arrivals.push_back(path);
        }
      }
    }
    for (const std::string& path : arrivals) {
      if (std::shared_ptr<DeviceT> device = make(path)) {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(device), false});
        changed = true;
      }
    }
    return changed;
  }

  // Calls fn(device, index) in list order, checked-out devices included, until it says stop.
  void Enumerate(const std::function<bool(HidDevice&, int)>& fn) const {
    std::vector<std::shared_ptr<DeviceT>> devices;
    {
      std::lock_guard lock(mutex_);
      for (const Entry& e : entries_) devices.push_back(e.Device);
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (!fn(*devices[i], static_cast<int>(i))) break;
    }
  }

  // Checks out the first listed device with both IDs that is neither checked out nor gone,
  // when open(device) succeeds; null otherwise.
  template <class Open>
  std::shared_ptr<DeviceT> CheckOut(std::uint16_t vendorId, std::uint16_t productId, Open&& open) {
    std::shared_ptr<DeviceT> device = FindFree(vendorId, productId);
    if (!device || !open(*device)) return nullptr;
    SetCheckedOut(device, true);
    return device;
  }

  // Marks the device free again; returns it as the backend's type, also when it has departed
  // and left the list meanwhile (it still holds its handles), or null when it is not ours.
  std::shared_ptr<DeviceT> CheckIn(const std::shared_ptr<HidDevice>& device) {
    if (std::shared_ptr<DeviceT> ours = SetCheckedOut(device, false)) return ours;
    return std::dynamic_pointer_cast<DeviceT>(device);
  }

 private:
  std::shared_ptr<DeviceT> FindFree(std::uint16_t vendorId, std::uint16_t productId) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      const HidAttributes a = e.Device->Attributes();
      if (!e.CheckedOut && !e.Device->Gone() && a.VendorID == vendorId &&
          a.ProductID == productId) {
        return e.Device;
      }
    }
    return nullptr;
  }

  struct Entry {
    std::shared_ptr<DeviceT> Device;
    bool CheckedOut = false;
  };

  std::shared_ptr<DeviceT> SetCheckedOut(const std::shared_ptr<HidDevice>& device, bool out) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<DeviceT> ours;
    for (Entry& e : entries_) {
      if (e.Device == device) {
        e.CheckedOut = out;
        ours = e.Device;
      }
    }
    return ours;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Raises device changes on the main thread; one posted after its owner is gone does nothing.
class DeviceChangeRaiser {
 public:
  explicit DeviceChangeRaiser(MainThreadQueue& queue) : queue_(queue) {}
  ~DeviceChangeRaiser() { *alive_ = false; }
  DeviceChangeRaiser(const DeviceChangeRaiser&) = delete;
  DeviceChangeRaiser& operator=(const DeviceChangeRaiser&) = delete;

  // Main thread.
  void SetHandler(std::function<void()> handler) { handler_ = std::move(handler); }
  // Any thread.
  void Raise() {
    queue_.Post([this, alive = alive_] {
      if (*alive && handler_) handler_();
    });
  }

 private:
  MainThreadQueue& queue_;
  std::function<void()> handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumiset
