// The window's controls as data: each control's place, size, parent, caption, font, border and
// tab position, written once for every toolkit. The Qt window and the Win32 window both build
// themselves from this table, so they cannot drift apart; what a control shows after that
// comes from TMainForm's Controls.
//
// Places are in pixels at 96 dots per inch, relative to the parent (a group box or the window).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "update/controls.h"

namespace lumiset::form_layout {

inline constexpr int ClientWidth = 550;
inline constexpr int ClientHeight = 160;
inline constexpr int DesignDpi = 96;
// "MS Sans Serif", 8 points: the window's font and that of every control naming none.
inline constexpr int FontPoints = 8;
inline constexpr int FontCharHeight = 11;

enum class Kind {
  GroupBox,
  PushButton,
  ProgressBar,
  StaticText,  // a centred text in a box
  Label,       // a caption whose size follows its text
  ReadOnlyEdit,
  Memo,
  RadioGroup,  // a captioned group holding RadioItem controls
  RadioItem,
  Picture,
};

enum class Border { None, Single, Sunken };

struct Rect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

struct Control {
  std::string_view Name{};
  Kind Type = Kind::Label;
  std::string_view Parent{};  // "MainForm" or a group's name
  Rect Place{};               // a Label's Width and Height are 0: they follow its text
  std::string_view Text{};    // the caption the window is built with
  Border Frame = Border::None;
  // Font: 0 keeps the window's. CellHeight is a whole line's height, CharHeight the letters'.
  int CellHeight = 0;
  int CharHeight = 0;
  bool Bold = false;
  bool HasTextColour = false;
  Rgb TextColour{};
  // The Tab key reaches it while it is enabled (and, for the target items, the chosen one).
  bool TabStop = false;
  // Lies inside the client area; the rest (the memo, the debug buttons) is never seen.
  bool Seen = true;
};

// The window's controls in the order of its description, the target items after their group.
std::span<const Control> Controls();
// Null when there is no control of that name.
const Control* Find(std::string_view name);
// The tab order, flattened over the groups, every control named once: Tab goes through it
// passing over what it cannot reach.
std::span<const std::string_view> TabOrder();
// A control's place relative to the window (its parents' places added up).
Rect InWindow(const Control& control);
// A place at another density: every edge scaled in proportion, rounded to the nearest pixel.
Rect Scaled(const Rect& r, int dpi);
int Scaled(int pixels, int dpi);

// The name of target item i ("TargetSel_0" .. "TargetSel_4").
inline constexpr int TargetItemCount = 5;
std::string_view TargetItemName(int i);

}  // namespace lumiset::form_layout
