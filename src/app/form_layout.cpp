#include "app/form_layout.h"

#include <array>

namespace lumiset::form_layout {

namespace {

constexpr Rgb kFuchsia{255, 0, 255};

// Five items in one row, spread over the group's width below its caption.
constexpr Rect Item(int i) {
  return {8 + i * 68, 15, 66, 24};
}

constexpr auto kControls = std::to_array<Control>({
    {"GroupBox4", Kind::GroupBox, "MainForm", {4, 114, 543, 43}, ""},
    {"ProgBtn",
     Kind::PushButton,
     "GroupBox4",
     {448, 10, 88, 28},
     "Start",
     Border::None,
     0,
     0,
     false,
     false,
     {},
     true},
    {"ProgressBar1", Kind::ProgressBar, "GroupBox4", {7, 13, 351, 23}, ""},
    {"PLabel", Kind::StaticText, "GroupBox4", {362, 13, 81, 23}, "0 %", Border::Sunken, 22},
    {"GroupBox3", Kind::GroupBox, "MainForm", {4, 43, 543, 73}, ""},
    {"Label1", Kind::Label, "GroupBox3", {231, 46, 0, 0}, "Size"},
    {"Label2", Kind::Label, "GroupBox3", {9, 21, 0, 0}, "Name"},
    {"Label4", Kind::Label, "GroupBox3", {12, 46, 0, 0}, "Date"},
    {"Label5", Kind::Label, "GroupBox3", {363, 46, 0, 0}, "Check Sum"},
    {"FileLabel",
     Kind::ReadOnlyEdit,
     "GroupBox3",
     {42, 18, 466, 19},
     "",
     Border::Single,
     0,
     0,
     false,
     false,
     {},
     true},
    {"Button2",
     Kind::PushButton,
     "GroupBox3",
     {513, 17, 24, 20},
     "...",
     Border::None,
     0,
     15,
     true,
     false,
     {},
     true},
    {"SizeLabel", Kind::StaticText, "GroupBox3", {260, 45, 98, 17}, "", Border::Single},
    {"DateLabel", Kind::StaticText, "GroupBox3", {42, 45, 186, 17}, "", Border::Single},
    {"CksLabel", Kind::StaticText, "GroupBox3", {424, 45, 112, 17}, "", Border::Single},
    {"LinkBtn",
     Kind::PushButton,
     "MainForm",
     {459, 4, 88, 40},
     "Connect",
     Border::None,
     0,
     0,
     false,
     true,
     kFuchsia,
     true},
    {"TntMemo1",
     Kind::Memo,
     "MainForm",
     {0, 216, 544, 153},
     "TntMemo1",
     Border::Sunken,
     0,
     0,
     false,
     false,
     {},
     false,
     false},
    {"TntButton1",
     Kind::PushButton,
     "MainForm",
     {144, 392, 75, 25},
     "TntButton1",
     Border::None,
     0,
     0,
     false,
     false,
     {},
     false,
     false},
    {"TargetSel", Kind::RadioGroup, "MainForm", {102, 1, 354, 45}, "Target Select"},
    {"TargetSel_0",
     Kind::RadioItem,
     "TargetSel",
     Item(0),
     "CH 1",
     Border::None,
     0,
     0,
     false,
     false,
     {},
     true},
    {"TargetSel_1",
     Kind::RadioItem,
     "TargetSel",
     Item(1),
     "CH 2",
     Border::None,
     0,
     0,
     false,
     false,
     {},
     true},
    {"TargetSel_2",
     Kind::RadioItem,
     "TargetSel",
     Item(2),
     "CH 3",
     Border::None,
     0,
     0,
     false,
     false,
     {},
     true},
    {"TargetSel_3",
     Kind::RadioItem,
     "TargetSel",
     Item(3),
     "CH 4",
     Border::None,
     0,
     0,
     false,
     false,
     {},
     true},
    {"TargetSel_4",
     Kind::RadioItem,
     "TargetSel",
     Item(4),
     "MCU",
     Border::None,
     0,
     0,
     false,
     false,
     {},
     true},
    {"CHSelGroup", Kind::GroupBox, "MainForm", {4, 0, 96, 46}, ""},
    {"Image1", Kind::Picture, "CHSelGroup", {2, 8, 91, 36}, ""},
    {"Button1",
     Kind::PushButton,
     "MainForm",
     {48, 392, 75, 25},
     "Button1",
     Border::None,
     0,
     0,
     false,
     false,
     {},
     false,
     false},
});

// The window's tab order, then inside each group; labels and group boxes take no focus.
constexpr std::array<std::string_view, 17> kTabOrder{
    "LinkBtn",     "TntMemo1",    "TntButton1",   "TargetSel_0", "TargetSel_1", "TargetSel_2",
    "TargetSel_3", "TargetSel_4", "FileLabel",    "Button2",     "SizeLabel",   "DateLabel",
    "CksLabel",    "ProgBtn",     "ProgressBar1", "PLabel",      "Button1"};

}  // namespace

std::span<const Control> Controls() {
  return kControls;
}

const Control* Find(std::string_view name) {
  for (const Control& c : Controls()) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::span<const std::string_view> TabOrder() {
  return kTabOrder;
}

Rect InWindow(const Control& control) {
  Rect r = control.Place;
  for (const Control* parent = Find(control.Parent); parent; parent = Find(parent->Parent)) {
    r.Left += parent->Place.Left;
    r.Top += parent->Place.Top;
  }
  return r;
}

int Scaled(int pixels, int dpi) {
  // Rounded half away from zero, as the system's MulDiv does.
  const long long n = static_cast<long long>(pixels) * dpi;
  return static_cast<int>(n >= 0 ? (n + DesignDpi / 2) / DesignDpi
                                 : -((-n + DesignDpi / 2) / DesignDpi));
}

Rect Scaled(const Rect& r, int dpi) {
  // Edges, not sizes, are scaled, so neighbours that touch at 96 dpi still touch.
  const int left = Scaled(r.Left, dpi);
  const int top = Scaled(r.Top, dpi);
  return {left, top, Scaled(r.Left + r.Width, dpi) - left, Scaled(r.Top + r.Height, dpi) - top};
}

std::string_view TargetItemName(int i) {
  static constexpr std::string_view kNames[TargetItemCount] = {
      "TargetSel_0", "TargetSel_1", "TargetSel_2", "TargetSel_3", "TargetSel_4"};
  return i >= 0 && i < TargetItemCount ? kNames[i] : std::string_view();
}

}  // namespace lumiset::form_layout
