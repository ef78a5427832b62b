// The native window's side of the core's services: the system's message boxes and Open
// dialog, and the user's regional date and time formats.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "image/image_summary.h"
#include "update/services.h"

namespace lumiset {

class Win32Dialogs final : public Dialogs {
 public:
  explicit Win32Dialogs(std::string appTitle) : appTitle_(std::move(appTitle)) {}

  // The window the boxes belong to (disabled while one is open, and the one the result boxes
  // are centred on), and what runs before any of them opens (the window repaints, so a box
  // never hides a stale bar or caption).
  void SetOwner(HWND owner) { owner_ = owner; }
  void SetBeforeShow(std::function<void()> hook) { beforeShow_ = std::move(hook); }

  void ShowMessage(const std::string& text) override;
  void ShowInformation(const std::string& text) override;
  void ShowError(const std::string& text) override;
  void ShowGeneralError(const std::string& caption, const std::string& text) override;
  std::optional<std::string> ChooseFile(const std::string& filter,
                                        const std::string& currentName) override;

 private:
  void BeforeShow();
  void Box(BoxKind kind, const std::string& caption, const std::string& text, UINT icon);

  std::string appTitle_;
  HWND owner_ = nullptr;
  std::function<void()> beforeShow_;
};

// "BIN|*.BIN" (name, pattern, name, pattern...) as the Open dialog's filter: the pairs
// separated by zero characters, ending in two.
std::wstring OpenDialogFilter(const std::string& filter);

// The user's regional short date and long time.
class Win32DateTimeFormat final : public DateTimeFormat {
 public:
  std::string ShortDate(const LocalDateTime& t) const override;
  std::string LongTime(const LocalDateTime& t) const override;
};

// While it lives, a key held down never reaches a dialog or message box of this thread again
// (only its first press does): a key whose press started an update cannot close the box that
// tells its verdict.
class HeldKeysFilter {
 public:
  HeldKeysFilter();
  ~HeldKeysFilter();
  HeldKeysFilter(const HeldKeysFilter&) = delete;
  HeldKeysFilter& operator=(const HeldKeysFilter&) = delete;

  // True for a repeat of a key that clicks (Return, Space): bit 30 of a key message says the
  // key was already down.
  static bool IsHeldClickKey(const MSG& msg);

 private:
  HHOOK hook_;
};

}  // namespace lumiset
