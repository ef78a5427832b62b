/*
 * Serves the core's dialogs with the system's message boxes and Open dialog, formats dates in the
 * user's locale and keeps held-down keys from dialogs. Box runs the before-show hook, then picks a
 * rectangle: the owner's frame, or its monitor's work area for screen-placed kinds and for a
 * missing or minimised owner. It then installs a one-shot CBT hook that centres the box on that
 * rectangle as it activates; the rectangle and the hook are thread-local state shared by Box and
 * CentreBox.
 */
#include "gui/win32/win32_services.h"

#include <commdlg.h>

#include <vector>

#include "image/file_name.h"

namespace lumiset {

namespace {

// Where the next message box of this thread is centred, set around each MessageBoxW: the
// system would place it by its own rules.
thread_local RECT g_centreOn{};
// Cleared by whichever of CentreBox or Box removes the hook first, so the other never unhooks it
// twice.
thread_local HHOOK g_centreHook = nullptr;

LRESULT CALLBACK CentreBox(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    const HWND box = reinterpret_cast<HWND>(wParam);
    RECT r{};
    GetWindowRect(box, &r);
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    // For an owner spanning x 100 to 500 and a box 200 wide, x = (100 + 500 - 200) / 2 = 200.
    const int x = (g_centreOn.left + g_centreOn.right - w) / 2;
    const int y = (g_centreOn.top + g_centreOn.bottom - h) / 2;
    SetWindowPos(box, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Once: boxes opened from inside this one are placed afresh.
    UnhookWindowsHookEx(g_centreHook);
    g_centreHook = nullptr;
    return 0;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK EatHeldKeys(int code, WPARAM wParam, LPARAM lParam) {
  // A negative code goes straight on to the next hook; this filter sees the messages of this
  // thread's dialogs and message boxes.
  if (code >= 0 && HeldKeysFilter::IsHeldClickKey(*reinterpret_cast<const MSG*>(lParam))) {
    return TRUE;  // not passed on: the box waits for a new press
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

void Win32Dialogs::BeforeShow() {
  if (beforeShow_) beforeShow_();
}

void Win32Dialogs::Box(BoxKind kind, const std::string& caption, const std::string& text,
                       UINT icon) {
  BeforeShow();
  // A handle whose window is gone counts as no owner.
  const HWND owner = owner_ && IsWindow(owner_) ? owner_ : nullptr;
  if (PlaceOf(kind) == BoxPlace::Screen || !owner || IsIconic(owner)) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(owner ? owner : GetDesktopWindow(), MONITOR_DEFAULTTOPRIMARY),
                    &monitor);
    g_centreOn = monitor.rcWork;
  } else {
    GetWindowRect(owner, &g_centreOn);
  }
  // A hook left by an earlier box that never activated is removed, so only one is ever installed.
  if (g_centreHook) UnhookWindowsHookEx(g_centreHook);
  g_centreHook = SetWindowsHookExW(WH_CBT, &CentreBox, nullptr, GetCurrentThreadId());
  // Modal to the window, so nothing in it can be clicked while the box is open.
  MessageBoxW(owner, WideFromUtf8(text).c_str(), WideFromUtf8(caption).c_str(),
              MB_OK | icon | MB_SETFOREGROUND);
  // Still set when the box never activated; left in place, it would move some later window.
  if (g_centreHook) {
    UnhookWindowsHookEx(g_centreHook);
    g_centreHook = nullptr;
  }
}

void Win32Dialogs::ShowMessage(const std::string& text) {
  Box(BoxKind::Message, appTitle_, text, 0);
}

void Win32Dialogs::ShowInformation(const std::string& text) {
  Box(BoxKind::Information, "Information", text, MB_ICONINFORMATION);
}

void Win32Dialogs::ShowError(const std::string& text) {
  Box(BoxKind::Error, "Error", text, MB_ICONERROR);
}

void Win32Dialogs::ShowGeneralError(const std::string& caption, const std::string& text) {
  Box(BoxKind::General, caption, text, MB_ICONERROR);
}

// For "BIN|*.BIN" the result is BIN, zero, *.BIN, zero, zero: each bar becomes a separator and the
// two zeros end the last string and the list.
std::wstring OpenDialogFilter(const std::string& filter) {
  std::wstring wide = WideFromUtf8(filter);
  for (wchar_t& c : wide) {
    if (c == L'|') c = L'\0';
  }
  wide.push_back(L'\0');
  wide.push_back(L'\0');
  return wide;
}

std::optional<std::string> Win32Dialogs::ChooseFile(const std::string& filter,
                                                    const std::string& currentName) {
  BeforeShow();
  const std::wstring filters = OpenDialogFilter(filter);
  // Long paths: the dialog writes the chosen name here.
  std::vector<wchar_t> name(32768, L'\0');
  const std::wstring current = WideFromUtf8(currentName);
  // A current name too long for the buffer is left out, so the dialog starts empty rather than
  // with a cut path.
  if (current.size() < name.size()) std::copy(current.begin(), current.end(), name.begin());

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner_ && IsWindow(owner_) ? owner_ : nullptr;
  ofn.lpstrFilter = filters.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = name.data();
  ofn.nMaxFile = static_cast<DWORD>(name.size());
  // The defaults otherwise: a typed name need not exist (loading it then reports the error),
  // no default extension, the system's own title.
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
  // Cancel and failure both give nothing; the name is read up to its first zero.
  if (!GetOpenFileNameW(&ofn)) return std::nullopt;
  return Utf8FromWide(name.data());
}

namespace {

SYSTEMTIME SystemTimeOf(const LocalDateTime& t) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(t.Year);
  st.wMonth = static_cast<WORD>(t.Month);
  st.wDay = static_cast<WORD>(t.Day);
  st.wHour = static_cast<WORD>(t.Hour);
  st.wMinute = static_cast<WORD>(t.Minute);
  st.wSecond = static_cast<WORD>(t.Second);
  return st;
}

}  // namespace

std::string Win32DateTimeFormat::ShortDate(const LocalDateTime& t) const {
  const SYSTEMTIME st = SystemTimeOf(t);
  wchar_t buf[128] = {};
  // On failure, as when the text would not fit in 128 characters, the result is empty.
  if (!GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, buf, 128, nullptr)) {
    return {};
  }
  return Utf8FromWide(buf);
}

std::string Win32DateTimeFormat::LongTime(const LocalDateTime& t) const {
  const SYSTEMTIME st = SystemTimeOf(t);
  wchar_t buf[128] = {};
  if (!GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, buf, 128)) return {};
  return Utf8FromWide(buf);
}

// A hook that could not be set leaves a null handle, which the destructor skips.
HeldKeysFilter::HeldKeysFilter()
    : hook_(SetWindowsHookExW(WH_MSGFILTER, &EatHeldKeys, nullptr, GetCurrentThreadId())) {}

HeldKeysFilter::~HeldKeysFilter() {
  if (hook_) UnhookWindowsHookEx(hook_);
}

bool HeldKeysFilter::IsHeldClickKey(const MSG& msg) {
  if (msg.message != WM_KEYDOWN && msg.message != WM_CHAR && msg.message != WM_SYSKEYDOWN) {
    return false;
  }
  // Holding Return gives WM_KEYDOWN with VK_RETURN and, after the first press, bit 30 set, so only
  // the repeats are true; WM_CHAR is judged by its character instead.
  const bool repeat = (msg.lParam & (1L << 30)) != 0;
  const bool clicks = msg.message == WM_CHAR ? (msg.wParam == L'\r' || msg.wParam == L' ')
                                             : (msg.wParam == VK_RETURN || msg.wParam == VK_SPACE);
  return repeat && clicks;
}

}  // namespace lumiset
