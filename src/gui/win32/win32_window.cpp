#include "gui/win32/win32_window.h"

#include <commctrl.h>
#include <shellapi.h>
#include <uxtheme.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app/form_layout.h"
#include "gui/win32/logo.h"
#include "gui/win32/resources/resource_ids.h"
#include "gui/win32/win32_services.h"
#include "image/file_name.h"
#include "update/texts.h"

// Newer than some SDK headers.
#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif
#ifndef PBM_GETBARCOLOR
#define PBM_GETBARCOLOR (WM_USER + 15)
#endif

namespace lumiset {

namespace fl = form_layout;

namespace {

constexpr wchar_t kClassName[] = L"LumisetUpdaterWindow";
constexpr int kFirstId = 100;
constexpr UINT_PTR kTimer1Id = 1;
constexpr UINT kDropMessage = WM_APP + 2;
// No WS_CLIPCHILDREN: a group box leaves its inside for the window to paint.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;

std::wstring W(std::string_view s) {
  return WideFromUtf8(std::string(s));
}

// The window's density: per monitor where the system says so (Windows 10 on), else the
// system's.
int DpiOf(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpi && hwnd) {
    if (const UINT dpi = getDpi(hwnd)) return static_cast<int>(dpi);
  }
  const HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? dpi : fl::DesignDpi;
}

// The outer size of a window whose client area is the layout's, at this density.
SIZE FrameSize(int dpi) {
  RECT r{0, 0, fl::Scaled(fl::ClientWidth, dpi), fl::Scaled(fl::ClientHeight, dpi)};
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = reinterpret_cast<AdjustForDpiFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  if (adjust) {
    adjust(&r, kStyle, FALSE, kExStyle, static_cast<UINT>(dpi));
  } else {
    AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
  }
  return {r.right - r.left, r.bottom - r.top};
}

COLORREF ToColorRef(const Rgb& c) {
  return RGB(c.R, c.G, c.B);
}

bool IsGroupKind(fl::Kind k) {
  return k == fl::Kind::GroupBox || k == fl::Kind::RadioGroup;
}

// Window class and style of a control of the layout.
void ClassAndStyle(const fl::Control& c, const wchar_t** cls, DWORD* style, DWORD* exStyle) {
  *exStyle = 0;
  *style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
  switch (c.Type) {
    case fl::Kind::GroupBox:
    case fl::Kind::RadioGroup:
      *cls = L"BUTTON";
      *style |= BS_GROUPBOX;
      break;
    case fl::Kind::PushButton:
      *cls = L"BUTTON";
      // A push button's text colour is the system's: one with its own colour draws itself.
      *style |= (c.HasTextColour ? BS_OWNERDRAW : BS_PUSHBUTTON) | WS_GROUP;
      if (c.TabStop) *style |= WS_TABSTOP;
      break;
    case fl::Kind::RadioItem:
      *cls = L"BUTTON";
      // The system moves the tab stop to the checked item of the group.
      *style |= BS_AUTORADIOBUTTON | (c.Name == fl::TargetItemName(0) ? WS_GROUP | WS_TABSTOP : 0);
      break;
    case fl::Kind::ProgressBar:
      *cls = PROGRESS_CLASSW;
      *style |= PBS_SMOOTH;
      break;
    case fl::Kind::StaticText:
      *cls = L"STATIC";
      *style |= SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX;
      if (c.Frame == fl::Border::Single) *style |= WS_BORDER;
      if (c.Frame == fl::Border::Sunken) *style |= SS_SUNKEN;
      break;
    case fl::Kind::Label:
      *cls = L"STATIC";
      *style |= SS_LEFT | SS_NOPREFIX;
      break;
    case fl::Kind::ReadOnlyEdit:
      *cls = L"EDIT";
      // A flat single-line border instead of the sunken edge.
      *style |= ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_GROUP;
      if (c.TabStop) *style |= WS_TABSTOP;
      break;
    case fl::Kind::Memo:
      *cls = L"EDIT";
      *style |= ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_DISABLED | WS_GROUP;
      *exStyle = WS_EX_CLIENTEDGE;
      break;
    case fl::Kind::Picture:
      *cls = L"STATIC";
      *style |= SS_OWNERDRAW;
      break;
  }
}

}  // namespace

Win32Window::Win32Window(TMainForm& form, MainThreadQueue& queue, PresetFileDialogs* files,
                         HINSTANCE instance)
    : form_(form), queue_(queue), files_(files), awake_(MakeSystemSleepInhibitor(form.AppTitle())) {
  Create(instance);

  // The reader and the device controller post from their own threads; the drain runs here.
  const HWND hwnd = hwnd_;
  queue_.SetWakeHandler([hwnd] { PostMessageW(hwnd, kDrainMessage, 0, 0); });
  form_.OnChanged = [this] {
    // Only an update on the current link counts: a time-out or DisConnect leaves its step behind.
    awake_.Update(&form_, form_.UpdateOnThisLink());
    Render();
  };
  Render();
}

Win32Window::~Win32Window() {
  queue_.SetWakeHandler(nullptr);
  form_.OnChanged = nullptr;
  awake_.Update(&form_, false);
  if (hwnd_ && IsWindow(hwnd_)) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  for (HFONT f : {font_, bigFont_, boldFont_}) {
    if (f) DeleteObject(f);
  }
}

void Win32Window::Create(HINSTANCE instance) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32Window::WndProc;
  wc.hInstance = instance;
  wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                                           GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                                           LR_DEFAULTCOLOR));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kAppIconId), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = kClassName;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw std::runtime_error("the window class could not be registered");
  }

  const SIZE frame = FrameSize(DpiOf(nullptr));
  hwnd_ = CreateWindowExW(kExStyle | (files_ ? WS_EX_ACCEPTFILES : 0), kClassName,
                          W(text::Caption).c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT, frame.cx,
                          frame.cy, nullptr, nullptr, instance, this);
  if (!hwnd_) throw std::runtime_error("the window could not be created");

  // Tab order first (the dialog manager follows the creation order), then what takes no
  // focus, then the group boxes, which lie behind everything inside them. A group box's bottom
  // edge lies on the top of the box below it, whose frame starts lower: the upper box goes in
  // front, or the lower one would cut its edge off.
  std::vector<const fl::Control*> order;
  for (std::string_view name : fl::TabOrder()) order.push_back(fl::Find(name));
  for (const fl::Control& c : fl::Controls()) {
    if (!IsGroupKind(c.Type) && std::find(order.begin(), order.end(), &c) == order.end()) {
      order.push_back(&c);
    }
  }
  std::vector<const fl::Control*> groups;
  for (const fl::Control& c : fl::Controls()) {
    if (IsGroupKind(c.Type)) groups.push_back(&c);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const fl::Control* a, const fl::Control* b) {
    return fl::InWindow(*a).Top < fl::InWindow(*b).Top;
  });
  order.insert(order.end(), groups.begin(), groups.end());
  const auto all = fl::Controls();
  for (const fl::Control* c : order) {
    const wchar_t* cls = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    ClassAndStyle(*c, &cls, &style, &exStyle);
    const int id = kFirstId + static_cast<int>(c - all.data());
    const std::wstring text = c->Type == fl::Kind::Memo ? std::wstring() : W(c->Text);
    const HWND w =
        CreateWindowExW(exStyle, cls, text.c_str(), style, 0, 0, 1, 1, hwnd_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    if (!w) throw std::runtime_error("the control " + std::string(c->Name) + " could not be made");
    controls_.emplace(std::string(c->Name), w);
  }
  for (int i = 0; i < fl::TargetItemCount; ++i)
    targetItems_.push_back(Control(fl::TargetItemName(i)));

  SetWindowSubclass(Control("LinkBtn"), &Win32Window::LinkBtnProc, 1,
                    reinterpret_cast<DWORD_PTR>(this));
  // The bar's colour shows only in the classic, unthemed style.
  const HWND bar = Control("ProgressBar1");
  SetWindowTheme(bar, L" ", L" ");
  SendMessageW(Control("TntMemo1"), EM_SETLIMITTEXT, 0, 0);
  Layout(DpiOf(hwnd_));
  FitClient();
}

void Win32Window::MakeFonts(int dpi) {
  for (HFONT* f : {&font_, &bigFont_, &boldFont_}) {
    if (*f) DeleteObject(*f);
  }
  auto make = [dpi](int height, int weight) {
    // "MS Shell Dlg" is the system's stand-in for "MS Sans Serif".
    return CreateFontW(height < 0 ? -fl::Scaled(-height, dpi) : fl::Scaled(height, dpi), 0, 0, 0,
                       weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS,
                       L"MS Shell Dlg");
  };
  const fl::Control& pLabel = *fl::Find("PLabel");
  const fl::Control& button2 = *fl::Find("Button2");
  font_ = make(-fl::FontCharHeight, FW_NORMAL);
  bigFont_ = make(pLabel.CellHeight, FW_NORMAL);  // positive: the cell's height
  boldFont_ = make(-button2.CharHeight, button2.Bold ? FW_BOLD : FW_NORMAL);
}

void Win32Window::FitClient() {
  // The frame as the system draws it may differ from what it computed for this density.
  RECT window{}, client{};
  GetWindowRect(hwnd_, &window);
  GetClientRect(hwnd_, &client);
  const int dx = fl::Scaled(fl::ClientWidth, dpi_) - client.right;
  const int dy = fl::Scaled(fl::ClientHeight, dpi_) - client.bottom;
  if (dx || dy) {
    SetWindowPos(hwnd_, nullptr, 0, 0, window.right - window.left + dx,
                 window.bottom - window.top + dy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void Win32Window::Layout(int dpi) {
  dpi_ = dpi;
  MakeFonts(dpi);
  const HDC dc = GetDC(hwnd_);
  const HGDIOBJ old = SelectObject(dc, font_);
  for (const fl::Control& c : fl::Controls()) {
    const HWND w = Control(c.Name);
    fl::Rect r = fl::Scaled(fl::InWindow(c), dpi);
    if (c.Type == fl::Kind::Label) {
      // A label's size follows its text.
      const std::wstring text = W(c.Text);
      SIZE extent{};
      GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
      r.Width = extent.cx;
      r.Height = extent.cy;
    }
    HFONT font = font_;
    if (c.CellHeight) font = bigFont_;
    if (c.CharHeight) font = boldFont_;
    SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    SetWindowPos(w, nullptr, r.Left, r.Top, r.Width, r.Height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SelectObject(dc, old);
  ReleaseDC(hwnd_, dc);
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  InvalidateRect(hwnd_, nullptr, TRUE);
}

HWND Win32Window::Control(std::string_view name) const {
  const auto it = controls_.find(name);
  return it == controls_.end() ? nullptr : it->second;
}

std::string Win32Window::NameOf(HWND control) const {
  for (const auto& [name, w] : controls_) {
    if (w == control) return name;
  }
  return {};
}

COLORREF Win32Window::BarColour() const {
  return static_cast<COLORREF>(SendMessageW(Control("ProgressBar1"), PBM_GETBARCOLOR, 0, 0));
}

void Win32Window::Render() {
  if (!hwnd_ || closed_) return;
  const MainFormControls& c = form_.Controls;
  MainFormControls& s = shown_;
  const bool all = !rendered_;
  rendered_ = true;

  const HWND bar = Control("ProgressBar1");
  const ProgressBarState& b = c.ProgressBar1;
  if (all || b.Min != s.ProgressBar1.Min || b.Max != s.ProgressBar1.Max) {
    SendMessageW(bar, PBM_SETRANGE32, static_cast<WPARAM>(b.Min),
                 static_cast<LPARAM>(std::max(b.Min, b.Max)));
  }
  if (all || b.Position != s.ProgressBar1.Position) {
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(b.Position), 0);
  }
  if (all || !(b.Colour == s.ProgressBar1.Colour)) {
    SendMessageW(bar, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(ToColorRef(b.Colour)));
  }
  s.ProgressBar1 = b;

  auto label = [&](const char* name, const LabelState& now, LabelState& was) {
    if (all || now.Caption != was.Caption) SetWindowTextW(Control(name), W(now.Caption).c_str());
    was = now;
  };
  label("PLabel", c.PLabel, s.PLabel);
  label("SizeLabel", c.SizeLabel, s.SizeLabel);
  label("DateLabel", c.DateLabel, s.DateLabel);
  label("CksLabel", c.CksLabel, s.CksLabel);
  label("FileLabel", c.FileLabel, s.FileLabel);

  auto button = [&](const char* name, const ButtonState& now, ButtonState& was) {
    const HWND w = Control(name);
    if (all || now.Caption != was.Caption) SetWindowTextW(w, W(now.Caption).c_str());
    if (all || now.Enabled != was.Enabled) SetControlEnabled(w, now.Enabled);
    was = now;
  };
  button("ProgBtn", c.ProgBtn, s.ProgBtn);
  button("LinkBtn", c.LinkBtn, s.LinkBtn);
  button("Button2", c.Button2, s.Button2);
  button("TntButton1", c.TntButton1, s.TntButton1);
  button("Button1", c.Button1, s.Button1);

  const RadioGroupState& target = c.TargetSel;
  if (all || target.Enabled != s.TargetSel.Enabled) SetTargetEnabled(target.Enabled);
  if (all || target.ItemIndex != s.TargetSel.ItemIndex) {
    for (int i = 0; i < fl::TargetItemCount; ++i) {
      const bool on = i == target.ItemIndex;
      SendMessageW(targetItems_[i], BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    // With no item chosen, Tab still reaches the group at its first item.
    if (target.ItemIndex < 0 || target.ItemIndex >= fl::TargetItemCount) {
      SetWindowLongPtrW(targetItems_[0], GWL_STYLE,
                        GetWindowLongPtrW(targetItems_[0], GWL_STYLE) | WS_TABSTOP);
    }
  }
  s.TargetSel.Enabled = target.Enabled;
  s.TargetSel.ItemIndex = target.ItemIndex;

  const HWND memo = Control("TntMemo1");
  c.TntMemo1.ForEachSince(memoLinesShown_, [&](const std::string& line) {
    const int length = GetWindowTextLengthW(memo);
    SendMessageW(memo, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
    const std::wstring text = (length ? L"\r\n" : L"") + W(line);
    SendMessageW(memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  });

  ArmTimer1();
}

void Win32Window::SetControlEnabled(HWND control, bool enabled) {
  if (!enabled) {
    // The system would leave the focus nowhere, and the dialog manager would hand it to the
    // next control, which after Start is DisConnect: a second press of Space would end the
    // link. The focus waits on the window instead, where keys do nothing.
    if (GetFocus() == control) {
      parked_ = control;
      SetFocus(hwnd_);
    }
    EnableWindow(control, FALSE);
    return;
  }
  EnableWindow(control, TRUE);
  if (parked_ == control) {
    if (GetFocus() == hwnd_) SetFocus(control);
    parked_ = nullptr;
  }
}

void Win32Window::SetTargetEnabled(bool enabled) {
  const HWND focus = GetFocus();
  for (HWND item : targetItems_) {
    if (!enabled && focus == item) {
      parked_ = item;
      SetFocus(hwnd_);
    }
    EnableWindow(item, enabled ? TRUE : FALSE);
  }
  EnableWindow(Control("TargetSel"), enabled ? TRUE : FALSE);
  if (enabled && parked_ &&
      std::find(targetItems_.begin(), targetItems_.end(), parked_) != targetItems_.end()) {
    // Back to the chosen item, as Tab would.
    const int index = form_.Controls.TargetSel.ItemIndex;
    const HWND to = index >= 0 && index < fl::TargetItemCount ? targetItems_[index] : parked_;
    if (GetFocus() == hwnd_) SetFocus(to);
    parked_ = nullptr;
  }
}

bool Win32Window::ChooseFile(const std::string& fileName) {
  if (!files_ || !form_.Controls.Button2.Enabled) return false;
  // A full path, as the dialog gives.
  std::wstring wide = WideFromUtf8(fileName);
  std::wstring full(32768, L'\0');
  const DWORD n =
      GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > 0 && n < full.size()) {
    full.resize(n);
    wide = full;
  }
  files_->Preset(Utf8FromWide(wide));
  form_.Button2Click();
  files_->ClearPreset();
  return true;
}

void Win32Window::ChooseFileSoon(std::string fileName) {
  dropped_ = std::move(fileName);
  PostMessageW(hwnd_, kDropMessage, 0, 0);
}

void Win32Window::ArmTimer1() {
  // Re-armed from the form's clock after every change, so it follows whatever clock the form
  // uses. A timer already due sooner is kept: when it fires early, CheckTimers does nothing
  // and the next render arms it again. So an update that re-arms its answer time-out with
  // every report costs no system call per report.
  const std::int64_t due = form_.MsUntilTimer();
  const ULONGLONG now = GetTickCount64();
  if (due < 0) {
    if (timerArmed_) KillTimer(hwnd_, kTimer1Id);
    timerArmed_ = false;
    return;
  }
  const auto ms =
      static_cast<UINT>(std::clamp<std::int64_t>(due, USER_TIMER_MINIMUM, 24LL * 60 * 60 * 1000));
  if (timerArmed_ && timerDue_ <= now + ms) return;
  SetTimer(hwnd_, kTimer1Id, ms, nullptr);
  timerArmed_ = true;
  timerDue_ = now + ms;
}

void Win32Window::Drain() {
  // Every post wakes us once, so work queued behind a routine that throws (its error goes on
  // to the error box) is drained by a later wake.
  queue_.Drain();
  Render();
}

void Win32Window::OnCommand(int id, int code) {
  const auto all = fl::Controls();
  if (id < kFirstId || id >= kFirstId + static_cast<int>(all.size())) return;
  if (code != BN_CLICKED) return;
  const fl::Control& c = all[static_cast<std::size_t>(id - kFirstId)];
  // A disabled control takes no click, whoever sends it.
  if (!IsWindowEnabled(Control(c.Name))) return;
  if (c.Type == fl::Kind::RadioItem) {
    for (int i = 0; i < fl::TargetItemCount; ++i) {
      if (fl::TargetItemName(i) == c.Name) {
        form_.Controls.TargetSel.ItemIndex = i;
        shown_.TargetSel.ItemIndex = i;
      }
    }
    return;
  }
  if (c.Name == "ProgBtn") form_.ProgBtnClick();
  if (c.Name == "Button2") form_.Button2Click();
  if (c.Name == "LinkBtn") form_.LinkBtnClick();
  if (c.Name == "TntButton1") form_.TntButton1Click();
  if (c.Name == "Button1") form_.Button1Click();
  Render();
}

LRESULT CALLBACK Win32Window::LinkBtnProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                          UINT_PTR, DWORD_PTR self) {
  auto* window = reinterpret_cast<Win32Window*>(self);
  if (msg == WM_MOUSEMOVE && !window->linkHot_) {
    window->linkHot_ = true;
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, 0};
    TrackMouseEvent(&track);
    InvalidateRect(hwnd, nullptr, FALSE);
  } else if (msg == WM_MOUSELEAVE) {
    window->linkHot_ = false;
    InvalidateRect(hwnd, nullptr, FALSE);
  } else if (msg == WM_NCDESTROY) {
    RemoveWindowSubclass(hwnd, &Win32Window::LinkBtnProc, 1);
  }
  return DefSubclassProc(hwnd, msg, wParam, lParam);
}

void Win32Window::DrawItem(const DRAWITEMSTRUCT& item) {
  const HDC dc = item.hDC;
  RECT r = item.rcItem;
  if (item.hwndItem == Control("Image1")) {
    DrawLogo(dc, r);
    return;
  }
  // LinkBtn: a push button with a caption in its own colour, drawn in the system's current
  // style as Start is (the classic frame where no theme is active).
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  const HTHEME theme = IsAppThemed() ? OpenThemeData(item.hwndItem, L"BUTTON") : nullptr;
  if (theme) {
    const int part = 1;  // BP_PUSHBUTTON
    int state = 1;       // PBS_NORMAL
    if (disabled) {
      state = 4;  // PBS_DISABLED
    } else if (pressed) {
      state = 3;  // PBS_PRESSED
    } else if (linkHot_) {
      state = 2;  // PBS_HOT
    } else if (item.itemState & ODS_FOCUS) {
      state = 5;  // PBS_DEFAULTED: the focused button's look
    }
    if (IsThemeBackgroundPartiallyTransparent(theme, part, state)) {
      DrawThemeParentBackground(item.hwndItem, dc, &r);
    }
    DrawThemeBackground(theme, dc, part, state, &r, nullptr);
    CloseThemeData(theme);
  } else {
    UINT state = DFCS_BUTTONPUSH;
    if (pressed) state |= DFCS_PUSHED;
    if (disabled) state |= DFCS_INACTIVE;
    DrawFrameControl(dc, &r, DFC_BUTTON, state);
  }
  wchar_t text[64] = {};
  GetWindowTextW(item.hwndItem, text, 64);
  const fl::Control& layout = *fl::Find("LinkBtn");
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, disabled ? GetSysColor(COLOR_GRAYTEXT) : ToColorRef(layout.TextColour));
  const HGDIOBJ old = SelectObject(dc, font_);
  RECT textRect = r;
  if (pressed && !theme) OffsetRect(&textRect, 1, 1);
  DrawTextW(dc, text, -1, &textRect, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
  if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
    InflateRect(&r, -fl::Scaled(4, dpi_), -fl::Scaled(4, dpi_));
    DrawFocusRect(dc, &r);
  }
}

bool Win32Window::PreTranslate(MSG& msg) {
  if (!hwnd_ || closed_ || (msg.hwnd != hwnd_ && !IsChild(hwnd_, msg.hwnd))) return false;
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN) {
    // Return clicks a focused push button, as Space does; held down, it clicks once.
    const HWND focus = GetFocus();
    const fl::Control* c = fl::Find(NameOf(focus));
    if (c && c->Type == fl::Kind::PushButton) {
      const bool repeat = (msg.lParam & (1L << 30)) != 0;
      if (!repeat && IsWindowEnabled(focus)) SendMessageW(focus, BM_CLICK, 0, 0);
      return true;
    }
  }
  if (msg.message == WM_KEYDOWN && (msg.wParam == VK_LEFT || msg.wParam == VK_RIGHT ||
                                    msg.wParam == VK_UP || msg.wParam == VK_DOWN)) {
    // The arrows move the choice among the enabled targets, round the row.
    const auto at = std::find(targetItems_.begin(), targetItems_.end(), GetFocus());
    if (at != targetItems_.end()) {
      const int n = static_cast<int>(targetItems_.size());
      const int step = msg.wParam == VK_LEFT || msg.wParam == VK_UP ? n - 1 : 1;
      int i = static_cast<int>(at - targetItems_.begin());
      for (int k = 0; k < n; ++k) {
        i = (i + step) % n;
        if (IsWindowEnabled(targetItems_[i])) break;
      }
      SetFocus(targetItems_[i]);
      SendMessageW(targetItems_[i], BM_CLICK, 0, 0);
      return true;
    }
  }
  // A held key clicks nothing more (a button clicks when Space is let go).
  if (HeldKeysFilter::IsHeldClickKey(msg)) return true;
  return IsDialogMessageW(hwnd_, &msg) != FALSE;
}

int Win32Window::RunMessageLoop(Win32Window& window) {
  MSG msg{};
  while (IsWindow(window.Handle())) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) break;
    if (window.PreTranslate(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

LRESULT CALLBACK Win32Window::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  try {
    return self->OnMessage(msg, wParam, lParam);
  } catch (const std::exception& e) {
    // An error that escaped a handler: the general error box, then the next message.
    MessageBoxW(hwnd, W(WithFullStop(e.what())).c_str(), W(self->form_.AppTitle()).c_str(),
                MB_OK | MB_ICONERROR);
  } catch (...) {
    MessageBoxW(hwnd, L"", W(self->form_.AppTitle()).c_str(), MB_OK | MB_ICONERROR);
  }
  return 0;
}

LRESULT Win32Window::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case kDrainMessage: Drain(); return 0;
    case WM_TIMER:
      if (wParam == kTimer1Id) {
        KillTimer(hwnd_, kTimer1Id);
        timerArmed_ = false;
        // Hand-overs already queued first: an answer that has arrived is read before a
        // time-out is judged.
        queue_.Drain();
        form_.CheckTimers();
        Render();  // re-arms when the tick was not yet due
        return 0;
      }
      break;
    case WM_COMMAND: OnCommand(LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_DRAWITEM: DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return TRUE;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      // Every control on the button face, as the window; the read-only path box keeps an
      // edit's background.
      const HDC dc = reinterpret_cast<HDC>(wParam);
      const int face =
          reinterpret_cast<HWND>(lParam) == Control("FileLabel") ? COLOR_WINDOW : COLOR_BTNFACE;
      SetBkColor(dc, GetSysColor(face));
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(face));
    }
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        const HWND focus = GetFocus();
        if (focus == hwnd_ || IsChild(hwnd_, focus)) savedFocus_ = focus;
      } else if (!IsIconic(hwnd_)) {
        // Back from a box: the focus returns where it was, or to the first control Tab reaches.
        HWND to = savedFocus_;
        if (!to || !IsWindow(to) || (to != hwnd_ && !IsWindowEnabled(to))) {
          to = parked_ ? hwnd_ : GetNextDlgTabItem(hwnd_, nullptr, FALSE);
        }
        SetFocus(to ? to : hwnd_);
      }
      return 0;
    case WM_DPICHANGED: {
      Layout(HIWORD(wParam));
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      const SIZE frame = FrameSize(dpi_);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, frame.cx, frame.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      FitClient();
      return 0;
    }
    case WM_DROPFILES: {
      const auto drop = reinterpret_cast<HDROP>(wParam);
      std::wstring name;
      if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
        name.resize(DragQueryFileW(drop, 0, nullptr, 0) + 1);
        name.resize(DragQueryFileW(drop, 0, name.data(), static_cast<UINT>(name.size())));
      }
      DragFinish(drop);
      // After the drop has finished, so the source is not held while a box is open.
      // Several files: which one? Nothing is chosen.
      if (!name.empty()) ChooseFileSoon(Utf8FromWide(name));
      return 0;
    }
    case kDropMessage:
      if (!dropped_.empty()) ChooseFile(std::exchange(dropped_, std::string()));
      return 0;
    case WM_CLOSE:
      KillTimer(hwnd_, kTimer1Id);
      timerArmed_ = false;
      closed_ = true;
      form_.Close();  // the reader stops before its device is released
      awake_.Update(&form_, false);
      DestroyWindow(hwnd_);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd_, msg, wParam, lParam);
}

}  // namespace lumiset
