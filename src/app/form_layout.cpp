/*
 * Keeps the window's controls as one constant table and answers questions about it: lookup by
 * name, the tab order, a control's place in window coordinates, and that place at another density.
 * Find scans the table that Controls returns. InWindow climbs from a control through Find on each
 * Parent, adding offsets until a name matches no row, as "MainForm" does. The rectangle overload
 * of Scaled scales edges through the integer overload. All the data is static, so every returned
 * span or pointer stays valid for the program's life.
 */
#include "app/form_layout.h"

#include <array>

namespace lumiset::form_layout {

namespace {

// The Connect button's text colour.
constexpr Rgb kFuchsia{255, 0, 255};

// Five items in one row, spread over the group's width below its caption.
constexpr Rect Item(int i) {
  // Each item is 66 wide and starts 68 after the last, leaving a 2-pixel gap: Item(4) is {280, 15,
  // 66, 24}, whose right edge 346 fits inside the group's width of 354.
  return {8 + i * 68, 15, 66, 24};
}

// Find returns the first row with a name, so each Name appears once. A Parent that names no row
// ends InWindow's climb there.
constexpr auto kControls = std::to_array<Control>({
    // clang-format off
    {.Name = "GroupBox4", .Type = Kind::GroupBox, .Parent = "MainForm", .Place = {4, 114, 543, 43}},
    {.Name = "ProgBtn", .Type = Kind::PushButton, .Parent = "GroupBox4", .Place = {448, 10, 88, 28},
     .Text = "Start", .TabStop = true},
    {.Name = "ProgressBar1", .Type = Kind::ProgressBar, .Parent = "GroupBox4",
     .Place = {7, 13, 351, 23}},
    {.Name = "PLabel", .Type = Kind::StaticText, .Parent = "GroupBox4", .Place = {362, 13, 81, 23},
     .Text = "0 %", .Frame = Border::Sunken, .CellHeight = 22},
    {.Name = "GroupBox3", .Type = Kind::GroupBox, .Parent = "MainForm", .Place = {4, 43, 543, 73}},
    {.Name = "Label1", .Type = Kind::Label, .Parent = "GroupBox3", .Place = {231, 46, 0, 0},
     .Text = "Size"},
    {.Name = "Label2", .Type = Kind::Label, .Parent = "GroupBox3", .Place = {9, 21, 0, 0},
     .Text = "Name"},
    {.Name = "Label4", .Type = Kind::Label, .Parent = "GroupBox3", .Place = {12, 46, 0, 0},
     .Text = "Date"},
    {.Name = "Label5", .Type = Kind::Label, .Parent = "GroupBox3", .Place = {363, 46, 0, 0},
     .Text = "Check Sum"},
    {.Name = "FileLabel", .Type = Kind::ReadOnlyEdit, .Parent = "GroupBox3",
     .Place = {42, 18, 466, 19}, .Frame = Border::Single, .TabStop = true},
    {.Name = "Button2", .Type = Kind::PushButton, .Parent = "GroupBox3", .Place = {513, 17, 24, 20},
     .Text = "...", .CharHeight = 15, .Bold = true, .TabStop = true},
    {.Name = "SizeLabel", .Type = Kind::StaticText, .Parent = "GroupBox3",
     .Place = {260, 45, 98, 17}, .Frame = Border::Single},
    {.Name = "DateLabel", .Type = Kind::StaticText, .Parent = "GroupBox3",
     .Place = {42, 45, 186, 17}, .Frame = Border::Single},
    {.Name = "CksLabel", .Type = Kind::StaticText, .Parent = "GroupBox3",
     .Place = {424, 45, 112, 17}, .Frame = Border::Single},
    {.Name = "LinkBtn", .Type = Kind::PushButton, .Parent = "MainForm", .Place = {459, 4, 88, 40},
     .Text = "Connect", .HasTextColour = true, .TextColour = kFuchsia, .TabStop = true},
    {.Name = "TntMemo1", .Type = Kind::Memo, .Parent = "MainForm", .Place = {0, 216, 544, 153},
     .Text = "TntMemo1", .Frame = Border::Sunken, .Seen = false},
    {.Name = "TntButton1", .Type = Kind::PushButton, .Parent = "MainForm",
     .Place = {144, 392, 75, 25}, .Text = "TntButton1", .Seen = false},
    {.Name = "TargetSel", .Type = Kind::RadioGroup, .Parent = "MainForm", .Place = {102, 1, 354, 45},
     .Text = "Target Select"},
    {.Name = "TargetSel_0", .Type = Kind::RadioItem, .Parent = "TargetSel", .Place = Item(0),
     .Text = "CH 1", .TabStop = true},
    {.Name = "TargetSel_1", .Type = Kind::RadioItem, .Parent = "TargetSel", .Place = Item(1),
     .Text = "CH 2", .TabStop = true},
    {.Name = "TargetSel_2", .Type = Kind::RadioItem, .Parent = "TargetSel", .Place = Item(2),
     .Text = "CH 3", .TabStop = true},
    {.Name = "TargetSel_3", .Type = Kind::RadioItem, .Parent = "TargetSel", .Place = Item(3),
     .Text = "CH 4", .TabStop = true},
    {.Name = "TargetSel_4", .Type = Kind::RadioItem, .Parent = "TargetSel", .Place = Item(4),
     .Text = "MCU", .TabStop = true},
    {.Name = "CHSelGroup", .Type = Kind::GroupBox, .Parent = "MainForm", .Place = {4, 0, 96, 46}},
    {.Name = "Image1", .Type = Kind::Picture, .Parent = "CHSelGroup", .Place = {2, 8, 91, 36}},
    {.Name = "Button1", .Type = Kind::PushButton, .Parent = "MainForm", .Place = {48, 392, 75, 25},
     .Text = "Button1", .Seen = false},
    // clang-format on
});

// The window's tab order, then inside each group; labels and group boxes take no focus.
constexpr std::array<std::string_view, 17> kTabOrder{
    "LinkBtn",     "TntMemo1",    "TntButton1",   "TargetSel_0", "TargetSel_1", "TargetSel_2",
    "TargetSel_3", "TargetSel_4", "FileLabel",    "Button2",     "SizeLabel",   "DateLabel",
    "CksLabel",    "ProgBtn",     "ProgressBar1", "PLabel",      "Button1"};

}  // namespace

std::span<const Control> Controls() {
  // A view of the static table; nothing is copied.
  return kControls;
}

const Control* Find(std::string_view name) {
  for (const Control& c : Controls()) {
    // A linear scan; the table is small and each lookup from InWindow repeats it per parent level.
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::span<const std::string_view> TabOrder() {
  return kTabOrder;
}

Rect InWindow(const Control& control) {
  Rect r = control.Place;
  // ProgBtn at {448, 10} inside GroupBox4 at {4, 114} gives {452, 124}; GroupBox4's parent,
  // "MainForm", matches no row, so the loop stops there. Width and Height are never changed.
  for (const Control* parent = Find(control.Parent); parent; parent = Find(parent->Parent)) {
    r.Left += parent->Place.Left;
    r.Top += parent->Place.Top;
  }
  return r;
}

int Scaled(int pixels, int dpi) {
  // Rounded half away from zero, as the system's MulDiv does.
  const long long n = static_cast<long long>(pixels) * dpi;
  // The product is taken in 64 bits so a large pixels times dpi cannot overflow int. At 144 dpi,
  // 11 gives 1584, and (1584 + 48) / 96 = 17, since 16.5 rounds up; -11 gives -17 by the mirrored
  // branch.
  return static_cast<int>(n >= 0 ? (n + DesignDpi / 2) / DesignDpi
                                 : -((-n + DesignDpi / 2) / DesignDpi));
}

Rect Scaled(const Rect& r, int dpi) {
  // Edges, not sizes, are scaled, so neighbours that touch at 96 dpi still touch.
  const int left = Scaled(r.Left, dpi);
  const int top = Scaled(r.Top, dpi);
  // At 120 dpi, Left 7 and Width 351 give left (840 + 48) / 96 = 9 and right edge (42960 + 48) /
  // 96 = 448, so the width is 439.
  return {left, top, Scaled(r.Left + r.Width, dpi) - left, Scaled(r.Top + r.Height, dpi) - top};
}

std::string_view TargetItemName(int i) {
  static constexpr std::string_view kNames[TargetItemCount] = {
      "TargetSel_0", "TargetSel_1", "TargetSel_2", "TargetSel_3", "TargetSel_4"};
  // Any index outside 0 to TargetItemCount - 1 gives an empty view rather than reading past
  // kNames.
  return i >= 0 && i < TargetItemCount ? kNames[i] : std::string_view();
}

}  // namespace lumiset::form_layout
