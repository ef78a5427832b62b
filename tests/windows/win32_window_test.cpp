// The native window under Wine: built in this process on simulated devices and driven through
// its window messages (clicks, keys, dropped files, the reader's posted wake, Timer1) as the
// user's mouse and keyboard would drive it. The controls are read back from the system
// (GetWindowText, IsWindowEnabled, the bar's own position and colour), never from the form.
//
// Wine delivers a click to a disabled button, so Click() checks IsWindowEnabled first; the
// window itself also refuses it.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>
#include <shlobj.h>
#include <uxtheme.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/form_layout.h"
#include "gui/win32/win32_services.h"
#include "gui/win32/win32_window.h"
#include "image/file_name.h"
#include "support/harness.h"
#include "update/texts.h"

#ifndef PBM_GETBARCOLOR
#define PBM_GETBARCOLOR (WM_USER + 15)
#endif

namespace lumiset {
namespace {

namespace fl = form_layout;
using testing::Pattern;
using testing::RecordingDialogs;
using testing::Shown;
using testing::TempDir;

// The system's clock, which a test can move forward (Timer1's three minutes cost nothing).
class JumpClock final : public Clock {
 public:
  std::uint32_t TickCount() override { return system.TickCount() + offset; }
  void Sleep(std::uint32_t ms) override { system.Sleep(ms); }
  std::time_t Now() override { return 1700000000; }
  SystemClock system;
  std::uint32_t offset = 0;
};

std::string TextOf(HWND w) {
  wchar_t buf[512] = {};
  GetWindowTextW(w, buf, 512);
  return Utf8FromWide(buf);
}

RECT ClientRectOf(HWND parent, HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

struct Window {
  MainThreadQueue queue;
  JumpClock clock;
  RecordingDialogs recorded;
  Win32Dialogs real{"lumiset-updater"};
  PresetFileDialogs files;
  CLocaleDateTimeFormat dateFormat;
  SimController hid{queue};
  TMainForm form;
  Win32Window window;

  explicit Window(bool realBoxes = false)
      : files(realBoxes ? static_cast<Dialogs&>(real) : recorded),
        form(hid, queue, clock, files, dateFormat, "lumiset-updater"),
        window(form, queue, &files, GetModuleHandleW(nullptr)) {
    real.SetOwner(window.Handle());
    real.SetBeforeShow([this] { window.Render(); });
    form.FormCreate();
    window.Render();
    ShowWindow(window.Handle(), SW_SHOWNORMAL);
    SetForegroundWindow(window.Handle());
    hid.Start();
    Pump();
  }
  ~Window() { real.SetOwner(nullptr); }

  HWND operator[](std::string_view name) const {
    const HWND w = window.Control(name);
    if (!w) ADD_FAILURE() << "no control " << name;
    return w;
  }
  std::string Text(std::string_view name) const { return TextOf((*this)[name]); }
  bool Enabled(std::string_view name) const { return IsWindowEnabled((*this)[name]) != FALSE; }
  bool Checked(int item) const {
    return SendMessageW((*this)[fl::TargetItemName(item)], BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  std::string Focus() const { return window.NameOf(GetFocus()); }
  int BarPos() const {
    return static_cast<int>(SendMessageW((*this)["ProgressBar1"], PBM_GETPOS, 0, 0));
  }
  int BarMax() const {
    return static_cast<int>(SendMessageW((*this)["ProgressBar1"], PBM_GETRANGE, FALSE, 0));
  }

  // Delivers what is queued, as the program's message loop does.
  void Pump() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (window.PreTranslate(msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Runs the message loop until pred holds; false after 300 s of real time (a hung flow; a
  // flow B of 8,192 round trips takes 15-30 s under Wine, minutes on a loaded machine).
  bool PumpUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    for (;;) {
      Pump();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  }

  // A click as the mouse gives it: only on an enabled control.
  void Click(std::string_view name) {
    ASSERT_TRUE(Enabled(name)) << name << " is disabled";
    SendMessageW((*this)[name], BM_CLICK, 0, 0);
    Pump();
  }
  // A key press and release where the focus is; `held` marks the press as a repeat.
  void Key(WPARAM vk, bool held = false) {
    const HWND to = GetFocus();
    ASSERT_NE(to, nullptr);
    PostMessageW(to, WM_KEYDOWN, vk, held ? (1L << 30) | 1 : 1);
    if (!held) PostMessageW(to, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
    Pump();
  }

  std::shared_ptr<SimDevice> Attach(const std::string& setup) {
    auto device = hid.Attach(ParseSimSpec(setup));
    EXPECT_TRUE(PumpUntil([&] { return Enabled("LinkBtn"); }));
    return device;
  }
  std::shared_ptr<SimDevice> Connect(const std::string& setup) {
    auto device = Attach(setup);
    Click("LinkBtn");
    EXPECT_EQ(Text("LinkBtn"), "DisConnect");
    return device;
  }
  void Choose(const std::string& path) {
    recorded.choices.push_back(path);
    Click("Button2");
  }
};

TEST(Win32Window, FrameIsFixedWithItsCaptionIconAndClientSize) {
  Window w;
  const HWND h = w.window.Handle();
  EXPECT_EQ(TextOf(h), "Talmor Lumiset USB Updater  V1.25");
  RECT client{};
  GetClientRect(h, &client);
  EXPECT_EQ(client.right, 550);
  EXPECT_EQ(client.bottom, 160);
  const LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & (WS_HSCROLL | WS_VSCROLL));
  EXPECT_EQ(GetMenu(h), nullptr);
  EXPECT_NE(GetClassLongPtrW(h, GCLP_HICON), 0);
  EXPECT_NE(GetClassLongPtrW(h, GCLP_HICONSM), 0);
  EXPECT_EQ(GetClassLongPtrW(h, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
  // The program file's icon holds five sizes: its directory lists them (a size it lacks would
  // be scaled by LoadImage from another), 256 written as 0.
  const HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, group)));
  ASSERT_NE(dir, nullptr);
  std::vector<int> sizes;
  const int count = dir[4] | dir[5] << 8;
  for (int i = 0; i < count; ++i) {
    const int width = dir[6 + 14 * i];  // GRPICONDIRENTRY: 14 bytes, the width first
    sizes.push_back(width == 0 ? 256 : width);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 256}));
  for (int size : {16, 24, 32, 48, 256}) {
    const HANDLE icon =
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
    ICONINFO info{};
    ASSERT_TRUE(icon && GetIconInfo(static_cast<HICON>(icon), &info)) << size;
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    EXPECT_EQ(bm.bmBitsPixel, 32) << size;
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(static_cast<HICON>(icon));
  }
}

TEST(Win32Window, EveryControlStandsWhereTheLayoutPutsIt) {
  Window w;
  const HWND h = w.window.Handle();
  for (const fl::Control& c : fl::Controls()) {
    SCOPED_TRACE(std::string(c.Name));
    const HWND control = w[c.Name];
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(GetParent(control), h);
    const RECT r = ClientRectOf(h, control);
    const fl::Rect want = fl::InWindow(c);
    EXPECT_EQ(r.left, want.Left);
    EXPECT_EQ(r.top, want.Top);
    if (c.Type != fl::Kind::Label) {
      EXPECT_EQ(r.right - r.left, want.Width);
      EXPECT_EQ(r.bottom - r.top, want.Height);
    } else {
      EXPECT_GT(r.right - r.left, 0);
    }
    if (c.Type != fl::Kind::Memo && c.Type != fl::Kind::Picture && c.Type != fl::Kind::StaticText) {
      EXPECT_EQ(TextOf(control), c.Text);
    }
    EXPECT_EQ(r.top < 160, c.Seen);
  }
  // The captions end before the boxes to their right begin.
  EXPECT_LE(ClientRectOf(h, w["Label5"]).right, ClientRectOf(h, w["CksLabel"]).left);
  EXPECT_LE(ClientRectOf(h, w["Label1"]).right, ClientRectOf(h, w["SizeLabel"]).left);

  auto fontOf = [](HWND control) {
    TEXTMETRICW tm{};
    const HDC dc = GetDC(control);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return tm;
  };
  EXPECT_EQ(fontOf(w["PLabel"]).tmHeight, 22);
  EXPECT_EQ(fontOf(w["Button2"]).tmHeight - fontOf(w["Button2"]).tmInternalLeading, 15);
  EXPECT_GE(fontOf(w["Button2"]).tmWeight, FW_BOLD);
  EXPECT_EQ(fontOf(w["ProgBtn"]).tmHeight - fontOf(w["ProgBtn"]).tmInternalLeading, 11);

  auto style = [&](std::string_view name) { return GetWindowLongPtrW(w[name], GWL_STYLE); };
  EXPECT_TRUE(style("FileLabel") & ES_READONLY);
  EXPECT_FALSE(GetWindowLongPtrW(w["FileLabel"], GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  EXPECT_TRUE(style("PLabel") & SS_SUNKEN);
  EXPECT_EQ(style("CksLabel") & SS_TYPEMASK, SS_CENTER);
  EXPECT_TRUE(style("CksLabel") & WS_BORDER);
  EXPECT_EQ(style("ProgressBar1") & PBS_SMOOTH, PBS_SMOOTH);
}

// The colour is the one drawn: the bar is read back from the screen.
TEST(Win32Window, TheBarIsDrawnInItsColour) {
  Window w;
  const HWND bar = w["ProgressBar1"];
  for (std::uint32_t mask : {8u, 5u}) {
    w.form.Engine.SetBarColour(mask);
    w.form.Controls.ProgressBar1.SetPosition(60);
    w.window.Render();
    RedrawWindow(bar, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    w.Pump();
    RECT r{};
    GetClientRect(bar, &r);
    const HDC dc = GetDC(bar);
    const COLORREF filled = GetPixel(dc, r.right * 3 / 10, r.bottom / 2);
    const COLORREF empty = GetPixel(dc, r.right * 9 / 10, r.bottom / 2);
    ReleaseDC(bar, dc);
    EXPECT_EQ(filled, w.window.BarColour()) << mask;
    EXPECT_NE(empty, w.window.BarColour()) << mask;
  }
}

// Read back from the screen: each group box's frame is whole along its bottom edge, also where
// the next box's top lies over it, and Connect is drawn in the same style as Start.
TEST(Win32Window, GroupBoxEdgesAndButtonsAsDrawn) {
  Window w;
  RedrawWindow(w.window.Handle(), nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  w.Pump();
  const HDC dc = GetDC(w.window.Handle());
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  for (const char* name : {"CHSelGroup", "TargetSel", "GroupBox3", "GroupBox4"}) {
    const RECT r = ClientRectOf(w.window.Handle(), w[name]);
    // The frame's bottom line is one of the last two rows; most of its length is drawn.
    int best = 0;
    for (int y : {r.bottom - 1, r.bottom - 2}) {
      int drawn = 0;
      for (int x = r.left + 6; x < r.right - 6; ++x) drawn += GetPixel(dc, x, y) != face;
      best = std::max(best, drawn);
    }
    EXPECT_GE(best, (r.right - r.left - 12) * 9 / 10) << name << ": the bottom edge is cut off";
  }
  // The buttons' faces, away from caption and border, are the same colour.
  auto middleOfFace = [&](std::string_view name) {
    const RECT r = ClientRectOf(w.window.Handle(), w[name]);
    return GetPixel(dc, r.left + 5, (r.top + r.bottom) / 2);
  };
  EXPECT_EQ(middleOfFace("LinkBtn"), middleOfFace("ProgBtn"));
  ReleaseDC(w.window.Handle(), dc);
}

TEST(Win32Window, StartsIdle) {
  Window w;
  EXPECT_EQ(w.Text("LinkBtn"), "Connect");
  EXPECT_FALSE(w.Enabled("LinkBtn"));
  EXPECT_EQ(w.Text("ProgBtn"), "Start");
  EXPECT_TRUE(w.Enabled("ProgBtn"));
  EXPECT_TRUE(w.Enabled("Button2"));
  EXPECT_TRUE(w.Checked(0));
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(w.Checked(i));
  EXPECT_TRUE(w.Enabled("TargetSel_0"));
  EXPECT_EQ(w.Text("PLabel"), "0 %");
  EXPECT_EQ(w.BarPos(), 0);
  EXPECT_EQ(w.BarMax(), 100);
  EXPECT_EQ(w.window.BarColour(), 0x00D77800u);
  for (const char* name : {"FileLabel", "SizeLabel", "DateLabel", "CksLabel"}) {
    EXPECT_EQ(w.Text(name), "") << name;
  }
  EXPECT_EQ(w.Text("TntMemo1"), "TntMemo1");
  for (const char* name : {"TntMemo1", "TntButton1", "Button1"}) EXPECT_FALSE(w.Enabled(name));
  EXPECT_FALSE(w.window.SleepLockHeld());
}

TEST(Win32Window, TheBarTakesTheColourOfTheChannelCount) {
  Window w;
  const struct {
    std::uint32_t mask;
    COLORREF colour;
  } cases[] = {{0, 0x00D77800},  {8, 0x000000FF},  {5, 0x00008000},
               {14, 0x00FFFF00}, {15, 0x0000FFFF}, {0, 0x00D77800}};
  for (const auto& c : cases) {
    w.form.Engine.SetBarColour(c.mask);
    w.window.Render();
    EXPECT_EQ(w.window.BarColour(), c.colour) << c.mask;
  }
}

TEST(Win32Window, RenderCopiesTheFormStateAndAddsMemoLinesOnce) {
  Window w;
  MainFormControls& c = w.form.Controls;
  c.ProgressBar1.SetMax(110);
  c.ProgressBar1.SetPosition(42);
  c.PLabel.Caption = "42 %";
  c.ProgBtn = {"Downloading", false};
  c.LinkBtn = {"DisConnect", true};
  c.TargetSel.ItemIndex = 4;
  c.TargetSel.Enabled = false;
  c.FileLabel.Caption = "C:\\fw\\Übung 1.BIN";
  c.DateLabel.Caption = "1/2/25 3:04:06 AM";
  c.SizeLabel.Caption = "70000";
  c.CksLabel.Caption = "0110 5E90";
  c.TntMemo1.Add("VID:0416 PID:0277");
  w.window.Render();
  w.window.Render();  // nothing changed: nothing is added twice
  EXPECT_EQ(w.BarMax(), 110);
  EXPECT_EQ(w.BarPos(), 42);
  EXPECT_EQ(w.Text("PLabel"), "42 %");
  EXPECT_EQ(w.Text("ProgBtn"), "Downloading");
  EXPECT_FALSE(w.Enabled("ProgBtn"));
  EXPECT_EQ(w.Text("LinkBtn"), "DisConnect");
  EXPECT_TRUE(w.Enabled("LinkBtn"));
  EXPECT_TRUE(w.Checked(4));
  EXPECT_FALSE(w.Checked(0));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(w.Enabled(fl::TargetItemName(i)));
  EXPECT_FALSE(w.Enabled("TargetSel"));
  EXPECT_EQ(w.Text("FileLabel"), "C:\\fw\\Übung 1.BIN");
  EXPECT_EQ(w.Text("DateLabel"), "1/2/25 3:04:06 AM");
  EXPECT_EQ(w.Text("SizeLabel"), "70000");
  EXPECT_EQ(w.Text("CksLabel"), "0110 5E90");
  EXPECT_EQ(w.Text("TntMemo1"), "TntMemo1\r\nVID:0416 PID:0277");
}

TEST(Win32Window, TabReachesOnlyTheUsableControlsInTheLayoutsOrder) {
  Window w;
  w.Attach("0");
  SetFocus(w["LinkBtn"]);
  std::vector<std::string> visited;
  for (int i = 0; i < 6; ++i) {
    visited.push_back(w.Focus());
    w.Key(VK_TAB);
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"LinkBtn", "TargetSel_0", "FileLabel", "Button2",
                                               "ProgBtn", "LinkBtn"}));
  // The arrows move the choice inside the group; Tab then comes back to the chosen item.
  SetFocus(w["TargetSel_0"]);
  w.Key(VK_RIGHT);
  w.Key(VK_RIGHT);
  EXPECT_EQ(w.Focus(), "TargetSel_2");
  EXPECT_TRUE(w.Checked(2));
  EXPECT_EQ(w.form.Controls.TargetSel.ItemIndex, 2);
  for (int i = 0; i < 5; ++i) w.Key(VK_TAB);  // round the window once
  EXPECT_EQ(w.Focus(), "TargetSel_2");
}

TEST(Win32Window, RefusalsOfStartAndTheImageSummary) {
  Window w;
  w.Click("ProgBtn");
  ASSERT_EQ(w.recorded.shown.size(), 1u);
  EXPECT_EQ(w.recorded.shown[0].kind, Shown::Message);
  EXPECT_EQ(w.recorded.shown[0].text, "File Format error !!!");

  TempDir dir;
  w.Choose(dir.Write("fw.BIN", std::vector<std::uint8_t>(70000, 0xFF)));
  EXPECT_EQ(w.recorded.lastFilter, "BIN|*.BIN");
  EXPECT_EQ(w.Text("FileLabel"), (dir.path / "fw.BIN").string());
  EXPECT_EQ(w.Text("SizeLabel"), "70000");
  EXPECT_EQ(w.Text("CksLabel"), "0110 5E90");
  EXPECT_FALSE(w.Text("DateLabel").empty());
  w.Click("ProgBtn");
  ASSERT_EQ(w.recorded.shown.size(), 2u);
  EXPECT_EQ(w.recorded.shown[1].text, "Device not link yet !!!");

  // Cancelling the dialog keeps the image; a missing name gets the error box.
  w.recorded.choices.push_back(std::nullopt);
  w.Click("Button2");
  EXPECT_EQ(w.Text("CksLabel"), "0110 5E90");
  w.Choose((dir.path / "gone.BIN").string());
  ASSERT_EQ(w.recorded.shown.size(), 3u);
  EXPECT_EQ(w.recorded.shown[2].kind, Shown::General);
  EXPECT_EQ(w.Text("CksLabel"), "0110 5E90");
}

struct FlowCase {
  const char* name;
  const char* setup;
  std::size_t size;
  int target;
  Shown::Kind kind;
  const char* text;  // what the verdict begins with
  COLORREF colour;
  int targetAfter;
};

class Win32Flows : public ::testing::TestWithParam<FlowCase> {};

TEST_P(Win32Flows, RunThroughTheWindowFromClickToVerdict) {
  const FlowCase& c = GetParam();
  Window w;
  TempDir dir;
  // A variant 1 or 2 device locks the targets while it is linked: choose first.
  w.Click(fl::TargetItemName(c.target));
  ASSERT_TRUE(w.Checked(c.target));
  w.Connect(c.setup);
  EXPECT_FALSE(w.window.SleepLockHeld());
  w.Choose(dir.Write("fw.BIN", Pattern(c.size, 7)));
  w.Click("ProgBtn");

  // Busy: Start and the targets are locked, the machine kept awake.
  if (w.recorded.shown.empty()) {
    EXPECT_FALSE(w.Enabled("ProgBtn"));
    EXPECT_FALSE(w.Enabled(fl::TargetItemName(c.target)));
    EXPECT_TRUE(w.window.SleepLockHeld());
  }
  ASSERT_TRUE(w.PumpUntil([&] { return !w.recorded.shown.empty(); }));
  const Shown& verdict = w.recorded.shown.front();
  EXPECT_EQ(verdict.kind, c.kind);
  EXPECT_EQ(verdict.text.rfind(c.text, 0), 0u) << verdict.text;
  w.Pump();
  EXPECT_EQ(w.recorded.shown.size(), 1u);
  EXPECT_EQ(w.window.BarColour(), c.colour);
  EXPECT_EQ(w.Text("ProgBtn"), "Start");
  EXPECT_TRUE(w.Enabled("ProgBtn"));
  EXPECT_TRUE(w.Checked(c.targetAfter));
  EXPECT_FALSE(w.window.SleepLockHeld());
  if (c.kind == Shown::Information) {
    EXPECT_EQ(w.BarPos(), w.BarMax());
    EXPECT_EQ(w.Text("PLabel"), "100 %");
  }
  EXPECT_EQ(w.Text("LinkBtn"), "DisConnect");
}

INSTANTIATE_TEST_SUITE_P(
    AtoD, Win32Flows,
    ::testing::Values(
        FlowCase{"A", "0", 5000, 0, Shown::Information, "Process Done!! [ ", 0x00D77800, 4},
        FlowCase{"AChecksum", "0,bad-channel=1", 5000, 4, Shown::Error, "Process Error!!",
                 0x00D77800, 4},
        FlowCase{"BFromMcuToCh1", "0", 393216, 4, Shown::Information, "Process Done!! [ ",
                 0x00D77800, 0},
        FlowCase{"C", "1", 5000, 2, Shown::Information, "Process Done!! [ ", 0x00D77800, 4},
        FlowCase{"DTwoChannels", "1,mask=5", 393216, 0, Shown::Information, "Process Done!! [ ",
                 0x00008000, 0},
        FlowCase{"DFourOnVariant2", "2,mask=15", 393216, 3, Shown::Information, "Process Done!! [ ",
                 0x0000FFFF, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Win32Window, StartKeepsTheFocusFromDisConnectAndAHeldKeyClicksOnce) {
  Window w;
  TempDir dir;
  w.hid.SetRecording(true);
  // The device never answers the last command, so the update waits until its time-out.
  auto device = w.Connect("0,silent=0x84");
  w.Choose(dir.Write("fw.BIN", Pattern(5000, 3)));
  SetFocus(w["ProgBtn"]);
  // Return on Start: one update. The focus waits on the window, never on DisConnect.
  w.Key(VK_RETURN);
  EXPECT_FALSE(w.Enabled("ProgBtn"));
  EXPECT_EQ(GetFocus(), w.window.Handle());
  for (int i = 0; i < 5; ++i) w.Key(VK_RETURN, true);  // the key is held: repeats do nothing
  w.Key(VK_SPACE);
  ASSERT_TRUE(w.PumpUntil([&] {
    const auto sent = device->Received();
    return !sent.empty() && sent.back()[1] == 0x84;
  }));
  EXPECT_EQ(w.Text("LinkBtn"), "DisConnect");
  const auto sent = device->Received();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r[1] == 0x80; }),
            1);  // one update began
  w.clock.offset += w.form.AnswerTimeoutMs;
  w.window.Render();
  ASSERT_TRUE(w.PumpUntil([&] { return !w.recorded.shown.empty(); }));
  w.Pump();
  EXPECT_EQ(w.recorded.shown.size(), 1u);
  EXPECT_EQ(w.recorded.shown[0].text, text::DeviceNotResponding);
  // Start is back and takes the focus it had.
  EXPECT_TRUE(w.Enabled("ProgBtn"));
  EXPECT_EQ(w.Focus(), "ProgBtn");

  // A held Return on a focused button clicks nothing; Space clicks when let go.
  SetFocus(w["Button2"]);
  w.recorded.lastFilter.clear();
  w.recorded.choices.push_back(std::nullopt);
  w.Key(VK_RETURN, true);
  EXPECT_TRUE(w.recorded.lastFilter.empty());
  w.Key(VK_SPACE);
  EXPECT_EQ(w.recorded.lastFilter, "BIN|*.BIN");
}

TEST(Win32Window, DisConnectDuringAnUpdateGivesTheSleepLockBack) {
  Window w;
  TempDir dir;
  // The device never answers the final check, so the update is still running when DisConnect
  // comes, however fast the rest went.
  w.Connect("1,mask=3,silent=0x93");
  w.Choose(dir.Write("fw.BIN", Pattern(393216, 5)));
  w.Click("ProgBtn");
  ASSERT_TRUE(w.PumpUntil([&] { return w.BarPos() > 10 || !w.recorded.shown.empty(); }));
  ASSERT_TRUE(w.recorded.shown.empty());
  EXPECT_TRUE(w.window.SleepLockHeld());
  w.Click("LinkBtn");
  EXPECT_EQ(w.Text("LinkBtn"), "Connect");
  EXPECT_TRUE(w.Enabled("ProgBtn"));
  EXPECT_FALSE(w.window.SleepLockHeld());
}

TEST(Win32Window, ClosingDuringAnUpdateEndsTheLinkCleanly) {
  Window w;
  TempDir dir;
  w.hid.SetRecording(true);
  auto device = w.Connect("0,silent=0x8E");  // the update never ends by itself
  w.Choose(dir.Write("fw.BIN", Pattern(393216, 9)));
  w.Click("ProgBtn");
  ASSERT_TRUE(w.PumpUntil([&] { return w.BarPos() > 5 || !w.recorded.shown.empty(); }));
  ASSERT_TRUE(w.recorded.shown.empty());
  const std::size_t received = device->Received().size();
  SendMessageW(w.window.Handle(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(w.window.Handle()));
  EXPECT_EQ(w.form.ReaderThread, nullptr);
  EXPECT_EQ(w.form.ActiveDevice, nullptr);
  EXPECT_FALSE(w.window.SleepLockHeld());
  w.Pump();
  EXPECT_TRUE(w.recorded.shown.empty());
  EXPECT_LE(device->Received().size(), received + 1);  // at most the write in flight
}

TEST(Win32Window, Timer1FiresFromAWindowTimer) {
  Window w;
  w.Connect("0");
  TimerState& timer = w.form.Controls.Timer1;
  timer.Enabled = true;
  timer.EnabledAt = w.clock.TickCount();
  w.window.Render();
  w.Pump();
  EXPECT_TRUE(w.recorded.shown.empty());  // not due yet
  w.clock.offset += timer.Interval;
  w.window.Render();
  ASSERT_TRUE(w.PumpUntil([&] { return !w.recorded.shown.empty(); }));
  EXPECT_EQ(w.recorded.shown[0].kind, Shown::Error);
  EXPECT_EQ(w.recorded.shown[0].text, text::TimeOut);
  EXPECT_EQ(w.Text("LinkBtn"), "Connect");
}

TEST(Win32Window, DeviceArrivalAndRemovalReachTheWindowFromOtherThreads) {
  Window w;
  std::shared_ptr<SimDevice> device;
  std::thread([&] { device = w.hid.Attach(ParseSimSpec("1")); }).join();
  ASSERT_TRUE(w.PumpUntil([&] { return w.Enabled("LinkBtn"); }));
  w.Click("LinkBtn");
  // A variant 1 device's idle reports reach the memo through the posted wake.
  ASSERT_TRUE(w.PumpUntil([&] { return w.Text("TntMemo1").find("VER:") != std::string::npos; }));
  std::thread([&] { w.hid.Detach(device); }).join();
  ASSERT_TRUE(w.PumpUntil([&] { return !w.Enabled("LinkBtn"); }));
  EXPECT_EQ(w.Text("LinkBtn"), "Connect");
}

// A file named on the command line or dropped on the window is chosen as "..." chooses it.
TEST(Win32Window, NamedAndDroppedFilesAreChosenAsWithTheDialog) {
  Window w;
  TempDir dir;
  const std::string image = dir.Write("Übung 2.bin", std::vector<std::uint8_t>(70000, 0xFF));
  wchar_t cwd[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, cwd);
  SetCurrentDirectoryW(WideFromUtf8(dir.path.string()).c_str());
  w.window.ChooseFileSoon("Übung 2.bin");  // relative: shown as the full path
  w.Pump();
  SetCurrentDirectoryW(cwd);
  EXPECT_EQ(w.Text("FileLabel"), image);
  EXPECT_EQ(w.Text("CksLabel"), "0110 5E90");
  EXPECT_TRUE(w.recorded.lastFilter.empty());  // no dialog opened

  auto drop = [&](const std::vector<std::wstring>& names) {
    std::wstring list;
    for (const auto& n : names) list += n + L'\0';
    list += L'\0';
    const HGLOBAL mem = GlobalAlloc(GHND, sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
    auto* files = static_cast<DROPFILES*>(GlobalLock(mem));
    files->pFiles = sizeof(DROPFILES);
    files->fWide = TRUE;
    std::copy(list.begin(), list.end(), reinterpret_cast<wchar_t*>(files + 1));
    GlobalUnlock(mem);
    PostMessageW(w.window.Handle(), WM_DROPFILES, reinterpret_cast<WPARAM>(mem), 0);
    w.Pump();
  };
  const std::string other = dir.Write("other.BIN", std::vector<std::uint8_t>(6, 1));
  drop({WideFromUtf8(other), WideFromUtf8(image)});  // which one? neither
  EXPECT_EQ(w.Text("FileLabel"), image);
  drop({WideFromUtf8(other)});
  EXPECT_EQ(w.Text("FileLabel"), other);
  EXPECT_EQ(w.Text("CksLabel"), "0000 0006");
  EXPECT_TRUE(w.recorded.shown.empty());
  EXPECT_TRUE(GetWindowLongPtrW(w.window.Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
}

// Pixels of the logo's arrow (orange) in the picture as drawn.
int ArrowPixels(HWND picture) {
  RedrawWindow(picture, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  RECT r{};
  GetClientRect(picture, &r);
  const HDC dc = GetDC(picture);
  int n = 0;
  for (int y = 0; y < r.bottom; ++y) {
    for (int x = 0; x < r.right; ++x) {
      const COLORREF c = GetPixel(dc, x, y);
      n += GetRValue(c) > 220 && GetGValue(c) > 110 && GetGValue(c) < 190 && GetBValue(c) < 80;
    }
  }
  ReleaseDC(picture, dc);
  return n;
}

TEST(Win32Window, ScalesWithTheMonitorsDensity) {
  Window w;
  const HWND h = w.window.Handle();
  const int arrowAt96 = ArrowPixels(w["Image1"]);
  EXPECT_GT(arrowAt96, 60);
  RECT suggested{};
  GetWindowRect(h, &suggested);
  SendMessageW(h, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(144, 144),
               reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(w.window.Dpi(), 144);
  RECT client{};
  GetClientRect(h, &client);
  EXPECT_EQ(client.right, 825);
  EXPECT_EQ(client.bottom, 240);
  const RECT start = ClientRectOf(h, w["ProgBtn"]);
  const fl::Rect want = fl::Scaled(fl::InWindow(*fl::Find("ProgBtn")), 144);
  EXPECT_EQ(start.left, want.Left);
  EXPECT_EQ(start.top, want.Top);
  EXPECT_EQ(start.right - start.left, want.Width);
  EXPECT_EQ(start.bottom - start.top, want.Height);
  // The logo fills the larger picture: 2.25 times the area.
  w.Pump();
  const int arrowAt144 = ArrowPixels(w["Image1"]);
  EXPECT_NEAR(arrowAt144, arrowAt96 * 2.25, arrowAt96 * 0.3) << arrowAt96;
  SendMessageW(h, 0x02E0, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&suggested));
  GetClientRect(h, &client);
  EXPECT_EQ(client.right, 550);
}

TEST(HeldKeysFilter, OnlyARepeatOfAClickingKeyIsHeld) {
  const struct {
    UINT message;
    WPARAM key;
    bool repeat;
    bool held;
  } cases[] = {
      {WM_KEYDOWN, VK_RETURN, false, false}, {WM_KEYDOWN, VK_RETURN, true, true},
      {WM_KEYDOWN, VK_SPACE, true, true},    {WM_CHAR, L'\r', true, true},
      {WM_CHAR, L' ', false, false},         {WM_KEYDOWN, VK_TAB, true, false},
      {WM_KEYDOWN, 'A', true, false},        {WM_KEYUP, VK_RETURN, true, false},
  };
  for (const auto& c : cases) {
    MSG msg{};
    msg.message = c.message;
    msg.wParam = c.key;
    msg.lParam = c.repeat ? (1L << 30) | 1 : 1;
    EXPECT_EQ(HeldKeysFilter::IsHeldClickKey(msg), c.held) << c.message << " " << c.key;
  }
}

// The system's own boxes and Open dialog, answered from a helper thread while the window's
// thread waits inside them.
class Answerer {
 public:
  // Waits for a dialog of the window's thread, hands it to `act` and lets it go on.
  explicit Answerer(std::function<void(HWND)> act) : act_(std::move(act)) {
    const DWORD thread = GetCurrentThreadId();
    worker_ = std::thread([this, thread] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline && !stop_) {
        HWND found = nullptr;
        EnumThreadWindows(
            thread,
            [](HWND w, LPARAM p) {
              wchar_t cls[16] = {};
              GetClassNameW(w, cls, 16);
              if (std::wstring(cls) == L"#32770" && IsWindowVisible(w)) {
                *reinterpret_cast<HWND*>(p) = w;
                return FALSE;
              }
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        if (found) {
          act_(found);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Answerer() {
    stop_ = true;
    worker_.join();
  }

 private:
  std::function<void(HWND)> act_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

std::string BoxText(HWND box) {
  return TextOf(GetDlgItem(box, 0xFFFF));  // the message box's text
}

TEST(Win32Boxes, RefusalIsAPlainBoxCentredOnTheScreen) {
  Window w(true);
  std::string caption, text;
  bool icon = true;
  RECT at{};
  {
    Answerer answer([&](HWND box) {
      caption = TextOf(box);
      text = BoxText(box);
      icon = SendMessageW(GetDlgItem(box, 0x0440 /* the icon */), STM_GETICON, 0, 0) != 0;
      GetWindowRect(box, &at);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    w.Click("ProgBtn");
  }
  EXPECT_EQ(caption, "lumiset-updater");
  EXPECT_EQ(text, "File Format error !!!");
  EXPECT_FALSE(icon);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(w.window.Handle(), MONITOR_DEFAULTTOPRIMARY), &monitor);
  EXPECT_NEAR((at.left + at.right) / 2, (monitor.rcWork.left + monitor.rcWork.right) / 2, 1);
  EXPECT_NEAR((at.top + at.bottom) / 2, (monitor.rcWork.top + monitor.rcWork.bottom) / 2, 1);
}

// The verdicts open on the middle of the screen, as the refusals do; an error that escaped a
// handler opens on the window.
TEST(Win32Boxes, VerdictBoxesAreCentredOnTheScreenErrorsOnTheWindow) {
  Window w(true);
  SetWindowPos(w.window.Handle(), nullptr, 30, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  const struct {
    std::function<void(Dialogs&)> show;
    const char* caption;
    const char* text;
    bool onScreen;
  } cases[] = {
      {[](Dialogs& d) { d.ShowInformation("Process Done!! [ 3s ]"); }, "Information",
       "Process Done!! [ 3s ]", true},
      {[](Dialogs& d) { d.ShowError("Process Error!!1234"); }, "Error", "Process Error!!1234",
       true},
      {[](Dialogs& d) { d.ShowGeneralError("lumiset-updater", "Cannot open x.BIN."); },
       "lumiset-updater", "Cannot open x.BIN.", false},
  };
  RECT window{};
  GetWindowRect(w.window.Handle(), &window);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(w.window.Handle(), MONITOR_DEFAULTTOPRIMARY), &monitor);
  for (const auto& c : cases) {
    std::string caption, text;
    RECT at{};
    bool ownerDisabled = false;
    {
      Answerer answer([&](HWND box) {
        caption = TextOf(box);
        text = BoxText(box);
        GetWindowRect(box, &at);
        ownerDisabled = !IsWindowEnabled(w.window.Handle());
        PostMessageW(box, WM_COMMAND, IDOK, 0);
      });
      c.show(w.real);
    }
    EXPECT_EQ(caption, c.caption);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(ownerDisabled);  // modal to the window
    const RECT& on = c.onScreen ? monitor.rcWork : window;
    EXPECT_NEAR((at.left + at.right) / 2, (on.left + on.right) / 2, 1) << c.caption;
    EXPECT_NEAR((at.top + at.bottom) / 2, (on.top + on.bottom) / 2, 1) << c.caption;
  }
}

TEST(Win32Boxes, AKeyHeldWhenABoxOpensDoesNotCloseIt) {
  Window w(true);
  HeldKeysFilter filter;
  // Messages posted after the key reach this window while the box is still open, or only
  // after it has closed: posted messages of one thread arrive in order.
  static std::vector<bool> boxOpenAtMarker;
  static HWND box = nullptr;
  boxOpenAtMarker.clear();
  const HWND marker =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  SetWindowLongPtrW(marker, GWLP_WNDPROC,
                    reinterpret_cast<LONG_PTR>(+[](HWND hwnd, UINT m, WPARAM wp, LPARAM lp) {
                      if (m == WM_APP) boxOpenAtMarker.push_back(IsWindow(box) != FALSE);
                      return DefWindowProcW(hwnd, m, wp, lp);
                    }));
  {
    Answerer answer([&](HWND found) {
      box = found;
      const HWND ok = GetDlgItem(found, IDOK);
      PostMessageW(ok, WM_KEYDOWN, VK_RETURN, (1L << 30) | 1);  // held since before
      PostMessageW(marker, WM_APP, 0, 0);
      PostMessageW(ok, WM_KEYDOWN, VK_RETURN, 1);  // a new press
      PostMessageW(ok, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC0000001u));
      PostMessageW(marker, WM_APP, 0, 0);
    });
    w.real.ShowMessage("File Format error !!!");
  }
  w.Pump();
  DestroyWindow(marker);
  EXPECT_EQ(boxOpenAtMarker, (std::vector<bool>{true, false}));
}

TEST(Win32Boxes, OpenDialogTakesATypedNameWithSpacesAndAccents) {
  Window w(true);
  TempDir dir;
  const std::string image = dir.Write("Fw Übung.BIN", std::vector<std::uint8_t>(70000, 0xFF));
  {
    Answerer answer([&](HWND dialog) {
      const HWND name = GetDlgItem(dialog, 0x47c);
      SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(WideFromUtf8(image).c_str()));
      PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    w.Click("Button2");
  }
  EXPECT_EQ(w.Text("FileLabel"), image);
  EXPECT_EQ(w.Text("CksLabel"), "0110 5E90");
  {
    Answerer answer([](HWND dialog) { PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0); });
    w.Click("Button2");
  }
  EXPECT_EQ(w.Text("FileLabel"), image);  // cancelled: nothing changes
}

TEST(Win32Boxes, OpenDialogFilterIsOneEntryForBinFiles) {
  const std::wstring filter = OpenDialogFilter("BIN|*.BIN");
  EXPECT_EQ(filter, std::wstring(L"BIN\0*.BIN\0\0", 11));
}

}  // namespace
}  // namespace lumiset
