// The window's record of each update, for the history: one JSON line per update ending with
// what the window knows of it, none for a box that ends no update, and every box still shown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/update_recorder.h"
#include "image/sha256.h"
#include "support/harness.h"
#include "update/texts.h"

namespace lumiset::testing {
namespace {

struct Recorded {
  Harness h;
  std::vector<std::string> lines;
  UpdateRecorder recorder{h.dialogs, [this](const std::string& json) { lines.push_back(json); },
                          "line-3", [] { return std::int64_t{1797499552345}; }};
  Recorded() {
    h.form.reset();  // the harness's own form lets go of the controller first
    h.form = std::make_unique<TMainForm>(h.hid, h.queue, h.clock, recorder, h.dateFormat,
                                         "lumiset-updater");
    recorder.Watch(*h.form);
    h.form->FormCreate();
    h.queue.Drain();
  }
  nlohmann::json Last() const { return nlohmann::json::parse(lines.back()); }
};

TEST(UpdateRecorder, AnUpdateThatEndsIsRecordedWithWhatTheWindowKnows) {
  Recorded r;
  r.h.Connect("1,serial=AB12,version-every=0");
  const auto image = Pattern(3000);
  const std::string path = r.h.ChooseImage(image);
  r.h.form->ProgBtnClick();
  ASSERT_TRUE(r.h.RunFlow());
  ASSERT_EQ(r.lines.size(), 1u);
  const auto j = r.Last();
  EXPECT_EQ(j["result"], "done");
  EXPECT_EQ(j["message"], r.h.dialogs.shown.back().text);  // and the box was shown
  EXPECT_EQ(j["serial"], "AB12");
  EXPECT_EQ(j["variant"], 1);
  EXPECT_EQ(j["image"], path);
  EXPECT_EQ(j["bytes"], 3000);
  EXPECT_EQ(j["image_sha256"], Sha256Hex(image.data(), image.size()));
  EXPECT_EQ(j["station"], "line-3");
  EXPECT_EQ(j["ended"], "2026-12-17T09:25:52.345Z");
  EXPECT_EQ(j["update"], 0);

  // Start again on the same link: the window's next update, in the same run.
  r.h.form->ProgBtnClick();
  ASSERT_TRUE(r.h.RunFlow());
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.Last()["update"], 1);
  EXPECT_EQ(r.Last()["run_id"], nlohmann::json::parse(r.lines[0])["run_id"]);

  // A checksum that differs: its own result.
  Recorded failing;
  failing.h.Connect("1,serial=CD34,version-every=0,bad-channel=1");
  failing.h.ChooseImage(Pattern(0x60000));
  failing.h.form->ProgBtnClick();
  failing.h.RunFlow();
  ASSERT_EQ(failing.lines.size(), 1u);
  EXPECT_EQ(failing.Last()["result"], "error");
  EXPECT_EQ(failing.Last()["serial"], "CD34");
}

TEST(UpdateRecorder, StartRefusedIsRecordedWithoutAnEarlierImage) {
  Recorded r;
  r.h.ChooseImage(Pattern(100));
  r.h.form->ProgBtnClick();  // no device linked
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.Last()["result"], "no-device");
  EXPECT_EQ(r.Last()["message"], text::DeviceNotLinked);
  EXPECT_TRUE(r.Last()["bytes"].is_null());
  EXPECT_TRUE(r.Last()["serial"].is_null());
  ASSERT_EQ(r.h.dialogs.shown.size(), 1u);
}

TEST(UpdateRecorder, EndingsAndBoxesThatEndNoUpdate) {
  const struct {
    EndingBox box;
    std::string text;
    const char* result;  // nullptr: no record
  } cases[] = {
      {EndingBox::Information, "Process Done!! [ 12s ]", "done"},
      {EndingBox::Information, "something else", nullptr},
      {EndingBox::Error, "Process Error!!0002", "error"},
      {EndingBox::Error, text::BoardNotFound, "board-not-found"},
      {EndingBox::Error, text::TimeOut, "timeout"},
      {EndingBox::Error, text::DeviceNotResponding, "not-responding"},
      {EndingBox::Error, text::DeviceLost, "no-device"},
      {EndingBox::Error, text::DeviceNotFound, nullptr},  // a link, not an update
      {EndingBox::Message, text::DeviceNotLinked, "no-device"},
      {EndingBox::Message, text::FileTooLarge, "refused"},
      {EndingBox::Message, text::FileFormatError, "refused"},
  };
  for (const auto& c : cases) {
    const auto result = UpdateResultOf(c.box, c.text);
    EXPECT_EQ(result.value_or("(none)"), c.result ? c.result : "(none)") << c.text;
  }
}

}  // namespace
}  // namespace lumiset::testing
