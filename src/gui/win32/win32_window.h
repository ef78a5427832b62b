// The updater's window on Windows: standard Windows controls, built from the shared layout,
// that paint TMainForm's control state and forward the user's clicks to its handlers. No
// logic of its own lives here: what a click does, and what the controls show, is decided by
// TMainForm.
//
// Every control is a child of the window itself (a group box is drawn behind its controls),
// created in tab order, so the dialog manager's Tab and arrow keys follow the layout's order.
#pragma once

#include <windows.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/main_form.h"
#include "app/preset_file_dialogs.h"
#include "power/update_sleep_guard.h"

namespace lumiset {

class Win32Window {
 public:
  // The queue is the form's hand-over queue; the window drains it when the reader's posted
  // wake arrives. `files`, when given, must be the dialogs the form was built with: through it
  // a file named on the command line or dropped on the window is chosen as "..." chooses it.
  Win32Window(TMainForm& form, MainThreadQueue& queue, PresetFileDialogs* files,
              HINSTANCE instance);
  ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  HWND Handle() const { return hwnd_; }
  // A control by its layout name ("ProgBtn", "TargetSel_2"); null when there is none.
  HWND Control(std::string_view name) const;
  // The layout name of a control window; empty for none of ours.
  std::string NameOf(HWND control) const;

  // Copies the form's control state to the controls; only what changed is touched. Also keeps
  // Timer1 armed while it is enabled.
  void Render();

  // Chooses an image as if it had been picked with "..."; false when the window takes no
  // file now ("..." disabled, or no preset dialogs given).
  bool ChooseFile(const std::string& fileName);
  // The same, from the message loop (after a drop has ended, or once the window is shown).
  void ChooseFileSoon(std::string fileName);

  // For the message loop: the window's own keys (Return clicks a focused button once, a held
  // key clicks nothing more) and the dialog manager's (Tab, arrows). True when handled.
  bool PreTranslate(MSG& msg);
  // Runs the message loop until the window is closed.
  static int RunMessageLoop(Win32Window& window);

  int Dpi() const { return dpi_; }
  bool SleepLockHeld() const { return awake_.Held(); }

  // The colour the bar is drawn in now (as the bar itself reports it).
  COLORREF BarColour() const;

  // Posted by any thread to drain the hand-over queue on the main thread.
  static constexpr UINT kDrainMessage = WM_APP + 1;

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // Follows the mouse over LinkBtn, which draws itself, so it lights up as Start does.
  static LRESULT CALLBACK LinkBtnProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                      UINT_PTR id, DWORD_PTR self);
  LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  void Create(HINSTANCE instance);
  void Layout(int dpi);
  void FitClient();
  void MakeFonts(int dpi);
  void OnCommand(int id, int code);
  void DrawItem(const DRAWITEMSTRUCT& item);
  void SetControlEnabled(HWND control, bool enabled);
  void SetTargetEnabled(bool enabled);
  void ArmTimer1();
  void Drain();

  TMainForm& form_;
  MainThreadQueue& queue_;
  PresetFileDialogs* files_;
  // No sleep while an update runs.
  UpdateSleepGuard awake_;
  HWND hwnd_ = nullptr;
  int dpi_ = 96;
  std::map<std::string, HWND, std::less<>> controls_;
  std::vector<HWND> targetItems_;
  HFONT font_ = nullptr;
  HFONT bigFont_ = nullptr;   // PLabel
  HFONT boldFont_ = nullptr;  // Button2
  HBRUSH editBrush_ = nullptr;

  // What the controls show now, so Render() can skip what did not change.
  MainFormControls shown_;
  std::size_t memoLinesShown_ = 0;
  bool rendered_ = false;
  // The control that had the focus when it was disabled; the focus waits on the window itself
  // until the control is enabled again.
  HWND parked_ = nullptr;
  // The focus when the window was last deactivated (a box opened), given back on return.
  HWND savedFocus_ = nullptr;
  bool closed_ = false;
  bool linkHot_ = false;
  bool timerArmed_ = false;
  ULONGLONG timerDue_ = 0;  // system tick count when the armed timer fires
  std::string dropped_;     // a file dropped on the window, chosen once the drop has ended
};

}  // namespace lumiset
