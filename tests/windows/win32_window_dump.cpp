// Runs the scripted window run (tests/support/window_script.h) through the Win32 window and
// prints what it showed; window_qt_matches_win32 compares it with the Qt window's.
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "gui/win32/win32_window.h"
#include "image/file_name.h"
#include "support/window_script.h"

#ifndef PBM_GETBARCOLOR
// Headers that lack this progress bar message get its value here, so Bar() can still ask the bar
// for its colour.
#define PBM_GETBARCOLOR (WM_USER + 15)
#endif

namespace lumiset::testing {
namespace {

// Lets the shared window script drive the Win32 window: every value is read back from the system's
// controls, and the only thing taken from the form is the memo's expected text.
class Win32UnderTest final : public WindowUnderTest {
 public:
  Win32UnderTest(Win32Window& window, TMainForm& form) : window_(window), form_(form) {}

  ControlView Read(std::string_view name) override {
    ControlView v;
    const HWND w = window_.Control(name);
    if (!w) return v;
    v.Exists = true;
    RECT r{};
    GetWindowRect(w, &r);
    // The RECT's two corners are mapped together as two POINTs, from screen coordinates to the
    // main window's client area.
    MapWindowPoints(HWND_DESKTOP, window_.Handle(), reinterpret_cast<POINT*>(&r), 2);
    v.X = r.left;
    v.Y = r.top;
    v.Width = r.right - r.left;
    v.Height = r.bottom - r.top;
    // Text longer than 1023 characters is cut off here.
    wchar_t text[1024] = {};
    GetWindowTextW(w, text, 1024);
    v.Text = Utf8FromWide(text);
    v.Enabled = IsWindowEnabled(w) != FALSE;
    v.Checked = SendMessageW(w, BM_GETCHECK, 0, 0) == BST_CHECKED;
    return v;
  }

  BarView Bar() override {
    const HWND bar = window_.Control("ProgressBar1");
    PBRANGE range{};
    // With TRUE the bar returns its low limit, but it fills both limits into the PBRANGE.
    SendMessageW(bar, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    // COLORREF packs the colour as 0x00BBGGRR, so the Get?Value macros split it into channels.
    const auto colour = static_cast<COLORREF>(SendMessageW(bar, PBM_GETBARCOLOR, 0, 0));
    return {range.iLow, range.iHigh, static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)),
            Rgb{GetRValue(colour), GetGValue(colour), GetBValue(colour)}};
  }

  bool MemoMatchesForm() override {
    std::string want;
    // Joins the lines with CRLF, as the edit control holds them; the first line gets no separator.
    for (const std::string& line : form_.Controls.TntMemo1.Lines) {
      want += (want.empty() ? "" : "\r\n") + line;
    }
    const HWND memo = window_.Control("TntMemo1");
    // One extra slot for the terminator; the resize then keeps only the characters actually
    // copied.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(memo)) + 1, L'\0');
    text.resize(
        static_cast<std::size_t>(GetWindowTextW(memo, text.data(), static_cast<int>(text.size()))));
    return Utf8FromWide(text) == want;
  }

  void Click(std::string_view name) override {
    const HWND w = window_.Control(name);
    // A missing or disabled control is skipped, as the mouse could not click it.
    if (!w || !IsWindowEnabled(w)) return;
    SendMessageW(w, BM_CLICK, 0, 0);
    Pump();
  }

  bool RunUntil(const std::function<bool()>& pred) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      Pump();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Sleeps up to 50 ms or until input arrives, so the loop neither spins nor misses a wake.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  }

  // The client area as it is on the screen, bottom-up rows of 24-bit pixels.
  void Shot(const std::string& file) override {
    const HWND h = window_.Handle();
    // RDW_UPDATENOW paints the window and its children before the pixels are copied.
    RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Pump();
    RECT r{};
    GetClientRect(h, &r);
    // The client rectangle starts at 0,0, so right and bottom are the width and height.
    const int width = r.right;
    const int height = r.bottom;
    const HDC screen = GetDC(h);
    const HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A positive height makes the DIB bottom-up, matching the BMP file's row order.
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ old = SelectObject(mem, bitmap);
    BitBlt(mem, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    GdiFlush();
    // Each row is padded to 4 bytes: a width of 550 gives 1650 bytes, rounded up to 1652.
    const DWORD rowBytes = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD imageBytes = rowBytes * static_cast<DWORD>(height);
    BITMAPFILEHEADER head{};
    head.bfType = 0x4D42;  // "BM"
    // A 24-bit bitmap has no colour table, so the pixels start right after the 14 + 40 header
    // bytes.
    head.bfOffBits = sizeof head + sizeof info.bmiHeader;
    head.bfSize = head.bfOffBits + imageBytes;
    info.bmiHeader.biSizeImage = imageBytes;
    if (FILE* f = _wfopen(WideFromUtf8(file).c_str(), L"wb")) {
      std::fwrite(&head, sizeof head, 1, f);
      std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, f);
      std::fwrite(bits, 1, imageBytes, f);
      std::fclose(f);
    }
    // The DIB is put back out of the memory DC before it is deleted.
    SelectObject(mem, old);
    DeleteObject(bitmap);
    DeleteDC(mem);
    ReleaseDC(h, screen);
  }

 private:
  // PreTranslate sees each message first; a message it takes is never dispatched.
  void Pump() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (window_.PreTranslate(msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  Win32Window& window_;
  TMainForm& form_;
};

}  // namespace
}  // namespace lumiset::testing

// Builds the form and window on simulated devices: FormCreate before the first Render, and the
// devices start only once the window is shown. The dump goes to stdout.
int main() {
  using namespace lumiset;
  using namespace lumiset::testing;
  MainThreadQueue queue;
  SystemClock clock;
  RecordingDialogs dialogs;
  PresetFileDialogs files(dialogs);
  CLocaleDateTimeFormat dateFormat;
  SimController hid(queue);
  TMainForm form(hid, queue, clock, files, dateFormat, "lumiset-updater");
  Win32Window window(form, queue, &files, GetModuleHandleW(nullptr));
  form.FormCreate();
  window.Render();
  ShowWindow(window.Handle(), SW_SHOWNORMAL);
  hid.Start();
  Win32UnderTest under(window, form);
  ScriptWorld world{hid, dialogs, form};
  const std::string dump = RunWindowScript(under, world, "win32");
  std::fwrite(dump.data(), 1, dump.size(), stdout);
  return 0;
}
