// What both windows are built from: the layout table and the window program's command line.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/form_layout.h"
#include "app/window_arguments.h"

namespace lumiset {
namespace {

namespace fl = form_layout;

TEST(FormLayout, EveryControlIsInsideItsParentAndTheSeenOnesInsideTheClient) {
  const fl::Rect client{0, 0, fl::ClientWidth, fl::ClientHeight};
  auto inside = [](const fl::Rect& inner, const fl::Rect& outer) {
    return inner.Left >= outer.Left && inner.Top >= outer.Top &&
           inner.Left + inner.Width <= outer.Left + outer.Width &&
           inner.Top + inner.Height <= outer.Top + outer.Height;
  };
  for (const fl::Control& c : fl::Controls()) {
    SCOPED_TRACE(std::string(c.Name));
    const fl::Rect r = fl::InWindow(c);
    if (c.Parent != "MainForm") {
      const fl::Control* parent = fl::Find(c.Parent);
      ASSERT_NE(parent, nullptr);
      if (c.Type != fl::Kind::Label) {
        EXPECT_TRUE(inside(r, fl::InWindow(*parent)));
      }
    }
    if (c.Seen) {
      EXPECT_TRUE(inside(r, client));
    } else {
      EXPECT_GE(r.Top, fl::ClientHeight);  // below the client area, never seen
    }
  }
  EXPECT_EQ(fl::InWindow(*fl::Find("ProgBtn")), (fl::Rect{452, 124, 88, 28}));
  EXPECT_EQ(fl::InWindow(*fl::Find("Image1")), (fl::Rect{6, 8, 91, 36}));
}

TEST(FormLayout, TabOrderNamesEachControlOnceAndOnlyTabStopsAreReached) {
  std::set<std::string_view> seen;
  std::vector<std::string_view> reached;
  for (std::string_view name : fl::TabOrder()) {
    const fl::Control* c = fl::Find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
    if (c->TabStop) reached.push_back(name);
  }
  EXPECT_EQ(reached, (std::vector<std::string_view>{"LinkBtn", "TargetSel_0", "TargetSel_1",
                                                    "TargetSel_2", "TargetSel_3", "TargetSel_4",
                                                    "FileLabel", "Button2", "ProgBtn"}));
  // Every control that can hold the focus is in the order.
  for (const fl::Control& c : fl::Controls()) {
    const bool focusable = c.Type == fl::Kind::PushButton || c.Type == fl::Kind::RadioItem ||
                           c.Type == fl::Kind::ReadOnlyEdit || c.Type == fl::Kind::Memo;
    if (focusable) {
      EXPECT_TRUE(seen.count(c.Name)) << c.Name;
    }
  }
}

TEST(FormLayout, TargetItemsSitInOneRowInTheirGroup) {
  const fl::Control* group = fl::Find("TargetSel");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Text, "Target Select");
  const char* texts[] = {"CH 1", "CH 2", "CH 3", "CH 4", "MCU"};
  int right = 0;
  for (int i = 0; i < fl::TargetItemCount; ++i) {
    const fl::Control* item = fl::Find(fl::TargetItemName(i));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Parent, "TargetSel");
    EXPECT_EQ(item->Text, texts[i]);
    EXPECT_EQ(item->Place.Top, fl::Find("TargetSel_0")->Place.Top);
    EXPECT_GE(item->Place.Left, right);
    right = item->Place.Left + item->Place.Width;
  }
  EXPECT_TRUE(fl::TargetItemName(5).empty());
}

TEST(FormLayout, ScalingKeepsTouchingEdgesTogether) {
  struct Case {
    fl::Rect at96;
    int dpi;
    fl::Rect expected;
  } cases[] = {
      {{4, 114, 543, 43}, 96, {4, 114, 543, 43}},
      {{4, 114, 543, 43}, 144, {6, 171, 815, 65}},
      {{7, 13, 351, 23}, 120, {9, 16, 439, 29}},  // 8.75 -> 9, 358 * 1.25 = 447.5 -> 448
      {{0, 0, 550, 160}, 192, {0, 0, 1100, 320}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fl::Scaled(c.at96, c.dpi), c.expected) << c.dpi;
  }
  // Two neighbours at 120 dpi: ProgressBar1 ends where a box starting at its right edge begins.
  const fl::Rect a = fl::Scaled({7, 13, 351, 23}, 120);
  const fl::Rect b = fl::Scaled({358, 13, 4, 23}, 120);
  EXPECT_EQ(a.Left + a.Width, b.Left);
}

std::string Describe(const WindowArguments& a) {
  std::string s;
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  if (a.Help) add("help");
  if (a.Version) add("version");
  if (a.Simulate) add("sim " + std::to_string(a.Simulate->Variant));
  if (a.File) add("file " + *a.File);
  if (a.Error) add("error");
  return s;
}

TEST(WindowArguments, RulesOfTheWindowProgram) {
  const ToolkitOption toolkit[] = {{"platform", true}, {"style", true}, {"reverse", false}};
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{"--help"}, "help"},
      {{"-h"}, "help"},
      {{"--version"}, "version"},
      {{"-V"}, "version"},
      {{"fw.BIN"}, "file fw.BIN"},
      {{"--simulate", "1,mask=5", "fw.bin"}, "sim 1 file fw.bin"},
      {{"--simulate=2"}, "sim 2"},
      {{"--", "-x.BIN"}, "file -x.BIN"},
      {{"-"}, "file -"},
      {{"--simulate", "7"}, "error"},
      {{"--simulate"}, "error"},
      {{"a.BIN", "b.BIN"}, "file a.BIN error"},
      {{"--bogus"}, "error"},
      {{"--simulate", "x", "--help"}, "help error"},
      // The toolkit's own options, with one or two dashes, a value apart or after "=".
      {{"-platform", "offscreen", "fw.BIN"}, "file fw.BIN"},
      {{"--style=fusion", "-reverse"}, ""},
      {{"-style"}, "error"},      // its value is missing
      {{"-reverse=1"}, "error"},  // takes no value
      {{"-platformx", "y"}, "file y error"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(Describe(ParseWindowArguments(c.args, toolkit)), c.expected) << joined;
  }
  // Without a toolkit's list, its options are unknown.
  EXPECT_EQ(Describe(ParseWindowArguments({"-platform", "x"})), "file x error");
}

TEST(WindowArguments, UsageAndVersionTexts) {
  const std::string usage = WindowUsage("lumiset-updater", "Toolkit options are accepted too.");
  EXPECT_EQ(usage.rfind("Usage: lumiset-updater [--simulate SPEC] [FILE.BIN]\n", 0), 0u);
  EXPECT_NE(usage.find("-V, --version"), std::string::npos);
  EXPECT_NE(usage.find("same way. Toolkit options are accepted too.\n"), std::string::npos);
  EXPECT_EQ(WindowUsage("x").find("Toolkit"), std::string::npos);
  EXPECT_EQ(WindowVersion("lumiset-updater").rfind("lumiset-updater 1.", 0), 0u);
}

}  // namespace
}  // namespace lumiset
