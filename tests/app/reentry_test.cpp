// Handlers that run inside other handlers: a window's modal box runs the event loop, so a
// queued notice, a click or a close can come while a step or a link's ending is still on the
// stack. Ending a link there must neither run other handlers nor free what the outer frame
// still uses, and a notice for a link that has ended touches no later link.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/flow_checks.h"

namespace lumiset::testing {
namespace {

// The reader's failed read of the old link is handed over and posts its lost-link notice; a
// click (queued behind that hand-over, as a person's click would be) makes a new link before
// the notice runs. The notice then belongs to a link that has ended.
TEST(LostLinkNotice, QueuedForTheOldLinkLeavesTheNewLinkAlone) {
  Harness h;
  auto old = h.Connect("0");
  auto fresh = h.Attach("0");  // the device the new link takes
  std::atomic<int> posts{0};
  h.queue.SetWakeHandler([&] { ++posts; });
  h.hid.Detach(old);  // a device change (posted here) and the reader's failed read
  while (posts < 2) std::this_thread::yield();
  h.queue.SetWakeHandler(nullptr);
  // DisConnect and Connect, behind the hand-over that posts the notice.
  h.queue.Post([&] {
    if (h.form->IsLinked) h.form->LinkBtnClick();
    h.form->LinkBtnClick();
  });
  h.Drain();
  h.Drain();
  EXPECT_TRUE(h.form->IsLinked);
  EXPECT_EQ(h.form->ActiveDevice, fresh);
  ASSERT_TRUE(h.form->ReaderThread);
  EXPECT_FALSE(h.form->ReaderThread->Finished());
  EXPECT_TRUE(h.dialogs.shown.empty());

  // The new link works: an update runs on it to its verdict.
  h.ChooseImage(Pattern(300));
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunFlow());
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Process Done!! [ 0s ]"});
}

// A box open in a step's hand-over, and while it is open the link ends (DisConnect clicked,
// the window closed): the reader cannot end before that hand-over returns, so it is let go
// afterwards, and its device comes back for the next Connect.
TEST(EndingInsideAHandOver, NeitherBlocksNorFreesTheReaderInUse) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "DisConnect");
    Harness h;
    auto device = h.Connect("0");
    h.ChooseImage(Pattern(300));
    bool ended = false;
    h.dialogs.onShow = [&](const Shown&) {
      if (ended) return;
      ended = true;
      if (close) {
        h.form->Close();
      } else {
        h.form->LinkBtnClick();
      }
      EXPECT_EQ(h.form->ReaderThread, nullptr);
      EXPECT_EQ(h.form->ActiveDevice, nullptr);
    };
    h.form->ProgBtnClick();
    ASSERT_TRUE(h.RunUntil([&] { return ended; }));
    h.dialogs.onShow = nullptr;
    // Once the hand-over has returned, the host loop finishes the ending.
    ASSERT_TRUE(h.RunUntil([&] {
      h.form->CheckTimers();
      return h.form->MsUntilTimer() == -1;
    }));
    EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Process Done!! [ 0s ]"});
    EXPECT_TRUE(h.form->Controls.ProgBtn.Enabled);
    // The device was given back: it links again.
    if (h.form->IsLinked) h.form->LinkBtnClick();
    h.form->LinkBtnClick();
    EXPECT_EQ(h.form->ActiveDevice, device);
  }
}

// Every way of ending a link, each run from inside a box that another ending opened: the
// ending inside finds the link already ended and does nothing more; nothing is shown twice.
TEST(EndingInsideAHandOver, AnEndingInsideAnotherEndsNothingTwice) {
  Harness h;
  auto device = h.Connect("0,silent=0x84");
  h.ChooseImage(Pattern(300));
  h.form->AnswerTimeoutMs = 1000;
  int nested = 0;
  h.dialogs.onShow = [&](const Shown& s) {
    if (s.text != "Device not responding!!" || nested++ > 0) return;
    h.form->LinkBtnClick();  // Connect: the same device, linked again
    h.form->Close();
    h.form->CheckTimers();
  };
  h.form->ProgBtnClick();
  ASSERT_TRUE(h.RunUntil([&] { return h.form->Engine.UpdateStep == 5; }));
  h.clock.tick += 1000;
  h.CheckTimers();
  EXPECT_EQ(Texts(h.dialogs), std::vector<std::string>{"Device not responding!!"});
  EXPECT_EQ(h.form->ReaderThread, nullptr);
  EXPECT_EQ(h.form->ActiveDevice, nullptr);
  EXPECT_EQ(h.form->MsUntilTimer(), -1);
  if (h.form->IsLinked) h.form->LinkBtnClick();
  h.form->LinkBtnClick();
  EXPECT_EQ(h.form->ActiveDevice, device);
}

}  // namespace
}  // namespace lumiset::testing
