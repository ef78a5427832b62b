#include "support/window_script.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/form_layout.h"

namespace lumiset::testing {

namespace {

namespace fl = form_layout;

// "Process Done!! [ 3s ]" took a time that varies: the digits are written as N.
std::string WithoutSeconds(std::string text) {
  const auto open = text.find("[ ");
  if (open == std::string::npos) return text;
  std::string out = text.substr(0, open);
  bool digits = false;
  for (char c : text.substr(open)) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (!digits) out += 'N';
      digits = true;
    } else {
      out += c;
      digits = false;
    }
  }
  return out;
}

class Recorder {
 public:
  Recorder(WindowUnderTest& w, ScriptWorld& world, std::string_view toolkit)
      : w_(w), world_(world), toolkit_(toolkit) {}

  void Snapshot(const std::string& step) {
    out_ << "== " << step << '\n';
    const std::string shot = ShotName(++steps_, toolkit_);
    if (!shot.empty()) w_.Shot(shot);
    for (std::size_t i = seenBoxes_; i < world_.Dialogs.shown.size(); ++i) {
      const Shown& s = world_.Dialogs.shown[i];
      static const char* const kinds[] = {"message", "information", "error", "general"};
      out_ << "box " << kinds[s.kind] << ": " << WithoutSeconds(s.text) << '\n';
    }
    seenBoxes_ = world_.Dialogs.shown.size();
    for (const fl::Control& c : fl::Controls()) {
      const ControlView v = w_.Read(c.Name);
      out_ << c.Name;
      if (!v.Exists) {
        out_ << " missing\n";
        continue;
      }
      out_ << " @" << v.X << ',' << v.Y;
      if (c.Type != fl::Kind::Label) out_ << ' ' << v.Width << 'x' << v.Height;
      if (c.Type == fl::Kind::Memo) {
        out_ << (w_.MemoMatchesForm() ? " memo=form" : " memo!=form");
      } else if (c.Name == "FileLabel" && !v.Text.empty()) {
        // Each system has its own temporary folder and separator: the file's name is compared.
        out_ << " \"<temp>/" << v.Text.substr(v.Text.find_last_of("/\\") + 1) << '"';
      } else if (c.Name == "DateLabel") {
        out_ << (v.Text.empty() ? " \"\"" : " \"<date>\"");  // each toolkit's locale
      } else {
        out_ << " \"" << v.Text << '"';
      }
      out_ << (v.Enabled ? " enabled" : " disabled");
      if (c.Type == fl::Kind::RadioItem) out_ << (v.Checked ? " checked" : " unchecked");
      out_ << '\n';
    }
    const BarView bar = w_.Bar();
    char colour[8];
    std::snprintf(colour, sizeof colour, "%02X%02X%02X", bar.Colour.R, bar.Colour.G, bar.Colour.B);
    out_ << "bar " << bar.Min << ".." << bar.Max << " at " << bar.Position << " #" << colour
         << '\n';
  }

  // Waits for a box that the last snapshot has not shown. Counting from the last snapshot, not
  // from now: a short flow may have ended, box and all, while the click that started it was
  // being handled.
  bool RunUntilBox() {
    return w_.RunUntil([&] { return world_.Dialogs.shown.size() > seenBoxes_; });
  }

  std::string Text() const { return out_.str(); }

 private:
  WindowUnderTest& w_;
  ScriptWorld& world_;
  std::ostringstream out_;
  std::size_t seenBoxes_ = 0;
  std::string toolkit_;
  int steps_ = 0;
};

}  // namespace

std::string ShotName(int step, std::string_view toolkit) {
  const char* dir = std::getenv("LUMISET_WINDOW_SHOTS");
  if (dir == nullptr || *dir == '\0') return {};
  char name[16];
  std::snprintf(name, sizeof name, "%02d-", step);
  return std::string(dir) + "/" + name + std::string(toolkit) + ".bmp";
}

std::string RunWindowScript(WindowUnderTest& w, ScriptWorld& world, std::string_view toolkit) {
  Recorder r(w, world, toolkit);
  TempDir dir;
  r.Snapshot("start");

  w.Click("ProgBtn");
  r.Snapshot("Start without an image");

  const std::string small = dir.Write("fw.BIN", std::vector<std::uint8_t>(70000, 0xFF));
  world.Dialogs.choices.push_back(small);
  w.Click("Button2");
  r.Snapshot("image chosen");

  auto first = world.Hid.Attach(ParseSimSpec("0"));
  w.RunUntil([&] { return w.Read("LinkBtn").Enabled; });
  r.Snapshot("variant 0 attached");

  w.Click("LinkBtn");
  r.Snapshot("connected");

  w.Click("TargetSel_2");
  w.Click("ProgBtn");
  if (!r.RunUntilBox()) return r.Text() + "flow A never ended\n";
  w.RunUntil([&] { return w.Read("ProgBtn").Enabled; });
  r.Snapshot("flow A ended");

  w.Click("LinkBtn");
  r.Snapshot("disconnected");

  world.Hid.Detach(first);
  w.RunUntil([&] { return !w.Read("LinkBtn").Enabled; });
  auto second = world.Hid.Attach(ParseSimSpec("1,mask=5"));
  w.RunUntil([&] { return w.Read("LinkBtn").Enabled; });
  world.Dialogs.choices.push_back(dir.Write("large.BIN", Pattern(393216, 11)));
  w.Click("Button2");
  w.Click("LinkBtn");
  r.Snapshot("variant 1 connected, large image");

  w.Click("ProgBtn");
  if (!r.RunUntilBox()) return r.Text() + "flow D never ended\n";
  w.RunUntil([&] { return w.Read("ProgBtn").Enabled; });
  r.Snapshot("flow D ended");

  w.Click("LinkBtn");
  r.Snapshot("disconnected again");

  // The other verdicts: a checksum error, and a device that goes away in the middle.
  world.Hid.Detach(second);
  w.RunUntil([&] { return !w.Read("LinkBtn").Enabled; });
  auto third = world.Hid.Attach(ParseSimSpec("0,bad-channel=1"));
  w.RunUntil([&] { return w.Read("LinkBtn").Enabled; });
  world.Dialogs.choices.push_back(small);
  w.Click("Button2");
  w.Click("LinkBtn");
  w.Click("TargetSel_0");
  w.Click("ProgBtn");
  if (!r.RunUntilBox()) return r.Text() + "the flow with a checksum error never ended\n";
  w.RunUntil([&] { return w.Read("ProgBtn").Enabled; });
  r.Snapshot("checksum error");

  w.Click("LinkBtn");
  world.Hid.Detach(third);
  w.RunUntil([&] { return !w.Read("LinkBtn").Enabled; });
  // Lost once linked, before Start: the link ends quietly and Start finds none.
  world.Hid.Attach(ParseSimSpec("0,drop-after=0"));
  w.RunUntil([&] { return w.Read("LinkBtn").Enabled; });
  w.Click("LinkBtn");
  // The device change and the failed read arrive apart: Start waits for both.
  w.RunUntil([&] { return !w.Read("LinkBtn").Enabled && !world.Form.ActiveDevice; });
  w.Click("ProgBtn");
  r.Snapshot("device lost before Start");

  // Lost early in the update, after its third answer: the flow may end while Start's click
  // is still being handled.
  world.Hid.Attach(ParseSimSpec("0,drop-after=3"));
  w.RunUntil([&] { return w.Read("LinkBtn").Enabled; });
  w.Click("LinkBtn");
  w.Click("ProgBtn");
  if (!r.RunUntilBox()) return r.Text() + "the lost device's flow never ended\n";
  w.RunUntil([&] { return w.Read("ProgBtn").Enabled; });
  r.Snapshot("device lost");
  return r.Text();
}

}  // namespace lumiset::testing
