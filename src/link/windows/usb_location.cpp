#include "link/windows/usb_location.h"

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace lumiset {

namespace {

// The number inside "NAME(n)" at the start of `part`, when the part is of that name.
bool Number(std::string_view part, std::string_view name, unsigned* n) {
  // Requires at least the name, '(', one digit and ')'. Because the character after the name must
  // be '(', "USB" matches neither "USBROOT(0)" nor "USBMI(1)".
  if (part.size() < name.size() + 3 || part.substr(0, name.size()) != name ||
      part[name.size()] != '(' || part.back() != ')') {
    return false;
  }
  const std::string_view digits = part.substr(name.size() + 1, part.size() - name.size() - 2);
  // At most six digits keep v at 999999 or below, well inside unsigned.
  if (digits.empty() || digits.size() > 6) return false;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *n = v;
  return true;
}

// cfgmgr32's property calls, looked up at run time: Windows 7 and Wine may lack them.
struct PropertyKey {
  GUID Fmtid;
  ULONG Pid;
};
constexpr PropertyKey kInstanceId{
    {0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};
constexpr PropertyKey kLocationPaths{
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};
constexpr DWORD kCrSuccess = 0;

using InterfacePropertyFn = DWORD(WINAPI*)(LPCWSTR, const PropertyKey*, ULONG*, PBYTE, PULONG,
                                           ULONG);
using NodePropertyFn = DWORD(WINAPI*)(DWORD, const PropertyKey*, ULONG*, PBYTE, PULONG, ULONG);
using LocateFn = DWORD(WINAPI*)(DWORD*, LPCWSTR, ULONG);
using ParentFn = DWORD(WINAPI*)(DWORD*, DWORD, ULONG);
using DeviceIdFn = DWORD(WINAPI*)(DWORD, PWSTR, ULONG, ULONG);

template <class F>
F Lookup(const char* name) {
  // A static in a function template exists once per instantiation, so each function type loads the
  // library once and keeps the handle.
  static const HMODULE dll = LoadLibraryW(L"cfgmgr32.dll");
  return dll ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name))) : nullptr;
}

std::string Narrow(const wchar_t* text) {
  std::string s;
  // Stops at the first zero, so only the first entry of a zero-separated list is read. Non-ASCII
  // characters become '?'.
  for (; *text; ++text) s.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return s;
}

}  // namespace

std::string UsbPortFromLocationPath(std::string_view path) {
  unsigned bus = 0;
  bool rooted = false;
  std::string ports;
  while (!path.empty()) {
    const auto hash = path.find('#');
    const std::string_view part = path.substr(0, hash);
    path = hash == std::string_view::npos ? std::string_view() : path.substr(hash + 1);
    unsigned n = 0;
    // Parts before the root hub, such as the PCI entries, are skipped until USBROOT is seen.
    if (!rooted) {
      if (Number(part, "USBROOT", &n)) {
        bus = n + 1;
        rooted = true;
      }
      continue;
    }
    if (!Number(part, "USB", &n)) break;  // USBMI(..): an interface of the device, not a port
    ports += (ports.empty() ? "" : ".") + std::to_string(n);
  }
  // Trace: "...#USBROOT(1)#USB(3)#USBMI(2)" gives bus 2 and ports "3", so "2-3". A path with a
  // root hub but no USB port after it gives an empty string.
  if (!rooted || ports.empty()) return {};
  return std::to_string(bus) + "-" + ports;
}

std::string UsbPortOfInterface(const std::wstring& interfacePath) {
  const auto interfaceProperty = Lookup<InterfacePropertyFn>("CM_Get_Device_Interface_PropertyW");
  const auto nodeProperty = Lookup<NodePropertyFn>("CM_Get_DevNode_PropertyW");
  const auto locate = Lookup<LocateFn>("CM_Locate_DevNodeW");
  const auto parentOf = Lookup<ParentFn>("CM_Get_Parent");
  const auto deviceId = Lookup<DeviceIdFn>("CM_Get_Device_IDW");
  if (!interfaceProperty || !nodeProperty || !locate || !parentOf || !deviceId) return {};

  wchar_t instance[512] = {};
  ULONG type = 0;
  // Sizes are given in bytes, not characters, as the property calls expect.
  ULONG size = sizeof instance;
  if (interfaceProperty(interfacePath.c_str(), &kInstanceId, &type,
                        reinterpret_cast<PBYTE>(instance), &size, 0) != kCrSuccess) {
    return {};
  }
  DWORD node = 0;
  if (locate(&node, instance, 0) != kCrSuccess) return {};
  // Up from the HID interface to the first node with a USB location (the device, or its
  // composite parent).
  for (int depth = 0; depth < 8; ++depth) {
    DWORD parent = 0;
    if (parentOf(&parent, node, 0) != kCrSuccess) return {};
    node = parent;
    wchar_t id[512] = {};
    // Passing 511 characters leaves the last element zero, so id stays terminated.
    if (deviceId(node, id, 511, 0) != kCrSuccess) return {};
    // Only nodes with a USB device ID are asked for a location; other nodes are climbed past, up
    // to eight levels.
    if (std::wcsncmp(id, L"USB\\", 4) != 0) continue;
    std::vector<wchar_t> paths(4096, L'\0');
    ULONG bytes = static_cast<ULONG>(paths.size() * sizeof(wchar_t));
    if (nodeProperty(node, &kLocationPaths, &type, reinterpret_cast<PBYTE>(paths.data()), &bytes,
                     0) != kCrSuccess) {
      // A USB node without this property does not end the climb; its parent is tried next.
      continue;
    }
    // A list of paths; the first names the place.
    const std::string port = UsbPortFromLocationPath(Narrow(paths.data()));
    if (!port.empty()) return port;
  }
  return {};
}

}  // namespace lumiset
