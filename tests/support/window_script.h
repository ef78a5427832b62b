// One scripted run of the window, the same for every toolkit: refusal, image choice, device
// arrival, connect, flow A, DisConnect, a second device, flow D, a checksum error, a device lost
// in the middle. After each step every control of the layout is written down as the toolkit
// shows it (place, text, enabled, checked, the bar's range, position and colour), so the Qt
// window and the Win32 window can be compared line by line, and their pictures put side by
// side. Each toolkit's test program implements WindowUnderTest.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/harness.h"

namespace lumiset::testing {

struct ControlView {
  bool Exists = false;
  int X = 0, Y = 0, Width = 0, Height = 0;  // relative to the client area
  std::string Text;
  bool Enabled = false;
  bool Checked = false;
};

struct BarView {
  int Min = 0, Max = 0, Position = 0;
  Rgb Colour;
};

class WindowUnderTest {
 public:
  virtual ~WindowUnderTest() = default;
  virtual ControlView Read(std::string_view name) = 0;
  virtual BarView Bar() = 0;
  // The memo's lines equal the form's (the idle reports of a device make their number vary
  // from run to run, so the lines themselves are not compared across toolkits).
  virtual bool MemoMatchesForm() = 0;
  // A click as the mouse gives it: nothing on a disabled control.
  virtual void Click(std::string_view name) = 0;
  // Runs the toolkit's event loop until pred holds; false after a long time (a hung run).
  virtual bool RunUntil(const std::function<bool()>& pred) = 0;
  // Where the environment names a folder (LUMISET_WINDOW_SHOTS): the client area as drawn
  // after a step, written to `file` (named by ShotName) as a 24-bit BMP.
  virtual void Shot(const std::string& /*file*/) {}
};

// "03-win32.bmp": the file a toolkit writes for step 3; empty when no folder is named.
std::string ShotName(int step, std::string_view toolkit);

// What the script acts on besides the window: the form's simulated devices and dialogs.
struct ScriptWorld {
  SimController& Hid;
  RecordingDialogs& Dialogs;
  TMainForm& Form;
};

// Runs the script and returns what the window showed after each step; toolkit names its
// pictures ("qt", "win32").
std::string RunWindowScript(WindowUnderTest& window, ScriptWorld& world, std::string_view toolkit);

}  // namespace lumiset::testing
