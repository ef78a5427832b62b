/*
 * Lists and opens HID interfaces on Windows and moves reports to and from them with overlapped
 * I/O. SetupAPI supplies the interface paths. QueryHidInterface opens each path without access
 * rights to read its IDs, report lengths, strings and USB port. WindowsHidDevice opens its path
 * for overlapped read and write. A write waits on its event with a time limit. A read is started
 * by StartRead and collected by WaitRead, which InterruptWait can also wake. WindowsHidController
 * refreshes its list in the constructor and from a DeviceWatch callback, and raises a change only
 * when Refresh reports one.
 */
#include "link/windows/windows_hid.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
// mingw's hid.dll headers lack C linkage.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
// clang-format on

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "link/windows/usb_location.h"

namespace lumiset {

// Held in its own heap block owned by the device, so the OVERLAPPED keeps its address while the
// system works on it.
struct WindowsHidDevice::Overlapped {
  OVERLAPPED Ov{};
};

namespace {

// A write that the system has not taken within this long counts as failed: a device that
// stopped taking reports must not hang the main thread.
constexpr DWORD kWriteTimeoutMs = 5000;

std::string Utf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  // The first call measures and the second converts; a failed measurement gives an empty string.
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring s(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), s.data(), n);
  return s;
}

// A string getter of hid.dll: at most 126 characters and a terminating zero by USB's rules.
std::string HidString(HANDLE handle, BOOLEAN(NTAPI* get)(HANDLE, PVOID, ULONG)) {
  wchar_t text[128] = {};
  // Passes one wchar_t less than the array holds (254 bytes), so the final element stays zero even
  // when the string fills the buffer.
  if (!get(handle, text, sizeof text - sizeof text[0])) return {};
  std::size_t length = 0;
  while (length < std::size(text) && text[length] != 0) ++length;
  return Utf8(text, length);
}

std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // Falls back to "error N" when the system has no text for the code.
  std::string s = n > 0 ? Utf8(text, n) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  // Trailing line breaks, spaces and periods are cut, so callers can end the sentence with their
  // own period.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  return s;
}

bool QueryInfo(const std::wstring& path, WindowsHidInfo* info) {
  // No access rights are needed for attributes, lengths and strings, so devices that another
  // program holds (keyboards, a second updater) are still listed.
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof attributes;
  // Only the attributes decide success. The report lengths and strings are filled in when their
  // calls work and are left as they were otherwise.
  bool ok = HidD_GetAttributes(handle, &attributes);
  if (ok) {
    info->Attributes = {attributes.VendorID, attributes.ProductID};
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (HidD_GetPreparsedData(handle, &preparsed)) {
      HIDP_CAPS caps{};
      if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
        info->Caps = {caps.InputReportByteLength, caps.OutputReportByteLength};
      }
      HidD_FreePreparsedData(preparsed);
    }
    info->Product = HidString(handle, &HidD_GetProductString);
    info->Serial = HidString(handle, &HidD_GetSerialNumberString);
  }
  CloseHandle(handle);
  return ok;
}

}  // namespace

std::vector<std::string> EnumerateHidPaths() {
  std::vector<std::string> found;
  GUID hidGuid;
  HidD_GetHidGuid(&hidGuid);
  HDEVINFO set =
      SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return found;
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof iface;
  // The loop ends when SetupDiEnumDeviceInterfaces fails, as it does past the last index.
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, i, &iface); ++i) {
    DWORD size = 0;
    // This call only asks for the needed size. A size below the fixed header means no path can be
    // read, so the interface is skipped.
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<std::uint8_t> storage(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // SetupAPI requires cbSize to be the size of the fixed structure, not of the whole buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr)) continue;
    found.push_back(Utf8(detail->DevicePath, wcslen(detail->DevicePath)));
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

std::optional<WindowsHidInfo> QueryHidInterface(const std::string& path) {
  WindowsHidInfo info;
  info.Path = path;
  // An interface that cannot be opened or gives no attributes is left out; an unknown port leaves
  // Port empty.
  if (!QueryInfo(Wide(path), &info)) return std::nullopt;
  info.Port = UsbPortOfInterface(Wide(path));
  return info;
}

std::vector<WindowsHidInfo> EnumerateHidInterfaces() {
  std::vector<WindowsHidInfo> found;
  for (const std::string& path : EnumerateHidPaths()) {
    if (auto info = QueryHidInterface(path)) found.push_back(std::move(*info));
  }
  return found;
}

std::string AccessDeniedText(const std::string& path) {
  return "Windows refused access to the device " + path +
         ". Another program has it open: close other updaters or the vendor's tools, unplug "
         "the device, plug it in again and connect once more.";
}

// ---------------------------------------------------------------- WindowsHidDevice

WindowsHidDevice::WindowsHidDevice(WindowsHidInfo info)
    : info_(std::move(info)),
      handle_(INVALID_HANDLE_VALUE),
      writeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      readEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      interruptEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      writeOv_(std::make_unique<Overlapped>()),
      readOv_(std::make_unique<Overlapped>()) {}

WindowsHidDevice::~WindowsHidDevice() {
  // Close runs first, so any pending read is cancelled and finished before its event handle is
  // closed.
  Close();
  for (void* event : {writeEvent_, readEvent_, interruptEvent_}) {
    if (event != nullptr) CloseHandle(event);
  }
}

bool WindowsHidDevice::Open(std::string* error) {
  Close();
  // The constructor does not check whether the events were created; that check is made here, so a
  // device without its events is never opened.
  if (writeEvent_ == nullptr || readEvent_ == nullptr || interruptEvent_ == nullptr) {
    if (error != nullptr)
      *error = "Could not open the device " + info_.Path + ": out of resources.";
    return false;
  }
  // Opened for overlapped I/O, which the timed write and the cancellable read below depend on.
  handle_ = CreateFileW(Wide(info_.Path).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  if (handle_ != INVALID_HANDLE_VALUE) return true;
  const DWORD code = GetLastError();
  // Access denied and a sharing violation both get the same text about another program holding the
  // device.
  if (error != nullptr) {
    *error = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION
                 ? AccessDeniedText(info_.Path)
                 : "Could not open the device " + info_.Path + ": " + SystemMessage(code) + ".";
  }
  return false;
}

void WindowsHidDevice::FinishPendingRead() {
  if (!readPending_) return;
  // Cancels the read, then waits for the cancellation to complete, so the system no longer writes
  // into in_ or readOv_ once this returns.
  CancelIoEx(handle_, &readOv_->Ov);
  DWORD got = 0;
  GetOverlappedResult(handle_, &readOv_->Ov, &got, TRUE);
  readPending_ = false;
}

void WindowsHidDevice::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  FinishPendingRead();
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  // Drops the caller's buffer, so no later WaitRead copies into it.
  readBuffer_ = nullptr;
  readDone_ = false;
}

std::size_t WindowsHidDevice::Write(const std::uint8_t* report, std::size_t length) {
  // An output length of 0 means the device has no output report, and nothing is sent.
  const std::size_t whole = info_.Caps.OutputReportByteLength;
  if (gone_.load() || handle_ == INVALID_HANDLE_VALUE || whole == 0) return 0;
  // Windows takes only whole reports: pad with zeros.
  out_.assign(whole, 0);
  // Example: with a 65-byte output report, a 33-byte report goes out as 65 bytes with the last 32
  // zero, and a longer one is cut to 65. The return value counts the padded bytes.
  std::copy_n(report, std::min(length, whole), out_.begin());
  OVERLAPPED& ov = writeOv_->Ov;
  ov = OVERLAPPED{};
  ov.hEvent = writeEvent_;
  // The event is manual-reset, so it is cleared before each write; otherwise the previous
  // completion would still show as signalled.
  ResetEvent(writeEvent_);
  DWORD sent = 0;
  if (!WriteFile(handle_, out_.data(), static_cast<DWORD>(out_.size()), &sent, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    if (WaitForSingleObject(writeEvent_, kWriteTimeoutMs) != WAIT_OBJECT_0) {
      // The write is cancelled and awaited before returning, so out_ and the OVERLAPPED are free
      // for the next call.
      CancelIoEx(handle_, &ov);
      GetOverlappedResult(handle_, &ov, &sent, TRUE);
      return 0;
    }
    if (!GetOverlappedResult(handle_, &ov, &sent, FALSE)) return 0;
  }
  return sent;
}

bool WindowsHidDevice::StartRead(std::uint8_t* buffer, std::size_t length) {
  if (gone_.load() || handle_ == INVALID_HANDLE_VALUE || buffer == nullptr || length == 0 ||
      readPending_) {
    return false;
  }
  // Windows wants room for the whole input report, whatever the caller asks for.
  in_.assign(std::max<std::size_t>(info_.Caps.InputReportByteLength, 1), 0);
  OVERLAPPED& ov = readOv_->Ov;
  ov = OVERLAPPED{};
  ov.hEvent = readEvent_;
  ResetEvent(readEvent_);
  readBuffer_ = buffer;
  readLength_ = length;
  readDone_ = false;
  DWORD got = 0;
  if (ReadFile(handle_, in_.data(), static_cast<DWORD>(in_.size()), &got, &ov)) {
    readDone_ = true;  // a report was already waiting
    // Still marked pending, so WaitRead collects this result the same way it collects a delayed
    // read.
    readPending_ = true;
    return true;
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    // No read is outstanding, so the caller's buffer is released.
    readBuffer_ = nullptr;
    return false;
  }
  readPending_ = true;
  return true;
}

ReadWait WindowsHidDevice::WaitRead(std::chrono::milliseconds timeout) {
  if (handle_ == INVALID_HANDLE_VALUE || !readPending_ || readBuffer_ == nullptr) {
    return ReadWait::Failed;
  }
  if (gone_.load()) {
    CancelRead();
    return ReadWait::Failed;
  }
  if (!readDone_) {
    const HANDLE events[2] = {readEvent_, interruptEvent_};
    // Clamped to 0..INFINITE-1: a negative timeout checks once without waiting, and no wait is
    // ever unbounded.
    const DWORD ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1));
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, ms);
    // The time ran out or a stop was asked for: the read stays pending.
    if (woke != WAIT_OBJECT_0) return ReadWait::Pending;
  }
  DWORD got = 0;
  // No wait is needed here, because either the read event fired or the read completed inside
  // StartRead.
  const BOOL ok = GetOverlappedResult(handle_, &readOv_->Ov, &got, FALSE);
  readPending_ = false;
  readDone_ = false;
  if (!ok || got == 0) {
    readBuffer_ = nullptr;
    return ReadWait::Failed;
  }
  // Report ID first, as Windows delivers it; a short report is zero-padded.
  const std::size_t n = std::min<std::size_t>(got, readLength_);
  std::copy_n(in_.begin(), n, readBuffer_);
  std::fill(readBuffer_ + n, readBuffer_ + readLength_, 0);
  readBuffer_ = nullptr;
  return ReadWait::Completed;
}

void WindowsHidDevice::CancelRead() {
  // Unlike Close, this keeps the handle open for the next StartRead.
  FinishPendingRead();
  readDone_ = false;
  readBuffer_ = nullptr;
}

void WindowsHidDevice::InterruptWait() {
  // The event is auto-reset, so one signal ends one wait. If no wait is running, the event stays
  // set and the next wait on it returns at once.
  SetEvent(interruptEvent_);
}

// ---------------------------------------------------------------- WindowsHidController

WindowsHidController::WindowsHidController(MainThreadQueue& queue) : changes_(queue) {
  // The list is filled before the watch starts, so the first list does not have to wait for a
  // device change.
  Refresh();
  watch_.Start([this] {
    // Runs on the watch's threads. A change is passed on only when Refresh reports that the list
    // changed.
    if (Refresh()) changes_.Raise();
  });
}

WindowsHidController::~WindowsHidController() {
  watch_.Stop();  // before the list goes
}

bool WindowsHidController::Refresh() {
  // Ensures that only one Refresh updates devices_ at a time.
  std::lock_guard refresh(refreshMutex_);
  // Only new interfaces are opened for their IDs, lengths and strings.
  return devices_.Update(EnumerateHidPaths(),
                         [](const std::string& path) -> std::shared_ptr<WindowsHidDevice> {
                           auto info = QueryHidInterface(path);
                           if (!info) return nullptr;
                           return std::make_shared<WindowsHidDevice>(std::move(*info));
                         });
}

void WindowsHidController::Enumerate(const std::function<bool(HidDevice&, int)>& fn) {
  devices_.Enumerate(fn);
}

std::shared_ptr<HidDevice> WindowsHidController::CheckOutByID(std::uint16_t vendorId,
                                                              std::uint16_t productId) {
  // Cleared here, so error_ holds only the message from this attempt's Open.
  error_.clear();
  return devices_.CheckOut(vendorId, productId,
                           [&](WindowsHidDevice& device) { return device.Open(&error_); });
}

void WindowsHidController::CheckIn(const std::shared_ptr<HidDevice>& device) {
  // A departed device is no longer listed but still holds its handle.
  if (const auto ours = devices_.CheckIn(device)) ours->Close();
}

void WindowsHidController::SetDeviceChangeHandler(std::function<void()> handler) {
  changes_.SetHandler(std::move(handler));
}

void WindowsHidController::Start() {
  // Raises a change at once, independent of the watch, for the list gathered in the constructor.
  changes_.Raise();
}

}  // namespace lumiset
