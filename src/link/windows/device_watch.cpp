/*
 * Reports arrivals and removals of HID interfaces through a change callback. Start first tries
 * cfgmgr32's notification registration, looked up at run time. Otherwise it falls back to a thread
 * that calls Fire once a second until a stop event is set. Fire holds fireMutex_, so calls run one
 * at a time, and Stop can clear the callback only after any running call has finished. Stop
 * unregisters, ends the thread and closes the event, in that order. Start calls Stop first, so a
 * watch can be started again.
 */
#include "link/windows/device_watch.h"

// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
extern "C" {
#include <hidsdi.h>  // mingw's lacks C linkage
}
// clang-format on

namespace lumiset {

namespace {

// Looked up at run time: older systems (and Wine before 9) lack them.
using RegisterFn = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK,
                                      PHCMNOTIFICATION);
using UnregisterFn = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

struct CmFunctions {
  RegisterFn Register = nullptr;
  UnregisterFn Unregister = nullptr;
};

// Through void(*)(), which GCC accepts as a cast to any function type.
template <class Fn>
Fn Proc(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

CmFunctions LoadCm() {
  CmFunctions fns;
  if (HMODULE cfgmgr = LoadLibraryW(L"cfgmgr32.dll")) {
    fns.Register = Proc<RegisterFn>(cfgmgr, "CM_Register_Notification");
    fns.Unregister = Proc<UnregisterFn>(cfgmgr, "CM_Unregister_Notification");
  }
  // Both functions or neither: Stop calls Unregister whenever Register has succeeded.
  if (fns.Register == nullptr || fns.Unregister == nullptr) return {};
  return fns;
}

DWORD CALLBACK OnNotification(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                              PCM_NOTIFY_EVENT_DATA, DWORD) {
  if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ||
      action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
    // context is the DeviceWatch that Start passed to Register.
    static_cast<DeviceWatch*>(context)->Fire();
  }
  return ERROR_SUCCESS;
}

constexpr DWORD kPollMs = 1000;

}  // namespace

DeviceWatch::~DeviceWatch() {
  Stop();
}

void DeviceWatch::Fire() {
  std::lock_guard lock(fireMutex_);
  if (changed_) changed_();
}

void DeviceWatch::Start(std::function<void()> changed) {
  Stop();
  changed_ = std::move(changed);
  const CmFunctions cm = LoadCm();
  if (cm.Register != nullptr) {
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    HidD_GetHidGuid(&filter.u.DeviceInterface.ClassGuid);
    HCMNOTIFICATION handle = nullptr;
    if (cm.Register(&filter, this, &OnNotification, &handle) == CR_SUCCESS) {
      notification_ = handle;
      mode_ = Mode::Notification;
      return;
    }
  }
  // A manual-reset event, so once set it stays set and ends the polling loop at its next wait.
  stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_ == nullptr) return;
  mode_ = Mode::Polling;
  thread_ = std::thread([this] {
    while (WaitForSingleObject(stop_, kPollMs) == WAIT_TIMEOUT) Fire();
  });
}

void DeviceWatch::Stop() {
  if (notification_ != nullptr) {
    // Waits for callbacks that are running.
    LoadCm().Unregister(static_cast<HCMNOTIFICATION>(notification_));
    notification_ = nullptr;
  }
  if (thread_.joinable()) {
    SetEvent(stop_);
    thread_.join();
  }
  if (stop_ != nullptr) {
    CloseHandle(stop_);
    stop_ = nullptr;
  }
  std::lock_guard lock(fireMutex_);
  changed_ = nullptr;
  mode_ = Mode::None;
}

}  // namespace lumiset
