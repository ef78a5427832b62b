// TMainForm: the window's handlers and control state, without the window. The Qt layer
// paints Controls and forwards clicks here; the command line and the tests drive the same
// handlers. Every handler runs on the main thread; an error escaping one is shown in the
// general error box and the program goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image_summary.h"
#include "link/dev_in_thread.h"
#include "link/hid.h"
#include "link/main_thread_queue.h"
#include "update/controls.h"
#include "update/services.h"
#include "update/update_engine.h"

namespace lumiset {

struct MainFormControls : UpdateControls {
  ButtonState LinkBtn{"Connect", false};
  ButtonState Button2{"...", true};
  LabelState FileLabel;
  LabelState DateLabel;
  LabelState SizeLabel;
  LabelState CksLabel;
  // Below the client area, never seen and never enabled.
  ButtonState TntButton1{"TntButton1", false};
  ButtonState Button1{"Button1", false};
};

struct OpenDialogState {
  std::string FileName;  // the chosen image; the only copy of its path
  std::string Filter = "BIN|*.BIN";
};

// "lumiset-updater" from "/usr/bin/lumiset-updater": the program file's name up to its first
// dot, every letter after the first in lower case.
std::string AppTitleFromProgramPath(const std::string& path);
// The general error box's text: a full stop is added when the last character sorts after it.
std::string WithFullStop(const std::string& message);

class TMainForm final : private OutputPort {
 public:
  TMainForm(HidController& hidCtl, MainThreadQueue& queue, Clock& clock, Dialogs& dialogs,
            const DateTimeFormat& dateFormat, std::string appTitle);
  // Ends an open link: the reader is stopped before its device is released.
  ~TMainForm() override;

  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // ---- handlers
  void FormCreate();
  void Button1Click() {}
  void Button2Click();
  void ProgBtnClick();
  void LinkBtnClick();
  void TntButton1Click();
  void HidCtlDeviceChange();
  bool HidCtlEnumerate(HidDevice& device, int index);
  void Timer1Timer();

  // ---- for the host loop
  // Fires what is due: Timer1 once it has been enabled for its interval, a command that waited
  // (a fixed wait of flow B or D, or Start's first command held behind the device's idle
  // report), and the answer time-out of a running update. Also finishes ending a link that a
  // handler ended from inside its own reader's hand-over.
  void CheckTimers();
  // Milliseconds until the next of them is due (0: now), or -1 when none is armed.
  std::int64_t MsUntilTimer();
  // Closing the window: ends an open link cleanly.
  void Close();
  // Called after every handler and every hand-over that changed something, so a front end can
  // repaint.
  std::function<void()> OnChanged;

  void ShowImageSummary();
  // The summary of a chosen image that is not (yet) the one an update sends.
  void ShowImageSummary(const ImageStream& image);
  bool MatchProductId(std::uint16_t productId);

  // True while an update started on the current link runs (a DisConnect in the middle of a
  // flow leaves UpdateStep set; that flow no longer runs on any link).
  bool UpdateOnThisLink() const;

  // ---- state
  // How long a running update waits for each answer before it gives the device up. Flow D's
  // final check has Timer1 instead.
  std::uint32_t AnswerTimeoutMs = 30000;
  // Start holds the first command of flow C or D behind the device's next idle report only when
  // that report is due within this time (see HoldFirstCommandMs).
  static constexpr std::uint32_t kCheapHoldMs = 50;
  // Before a decisive answer of flow C or D is acted on, the run listens this long for a report
  // nobody asked for: kQuietFactor times the longest answer time of the run, kQuietMinMs to
  // kQuietMaxMs (see QuietMs).
  static constexpr std::uint32_t kQuietMinMs = 10;
  static constexpr std::uint32_t kQuietMaxMs = 250;
  static constexpr std::uint32_t kQuietFactor = 4;
  // Milliseconds until a decisive answer's quiet time is over (0: now), or -1 when none is
  // being listened for or the reader has been asked for its last look.
  std::int64_t MsUntilQuietEnds() const;
  // True while a time-out that is due waits for the reader's last look at the device.
  bool TimeOutLooking() const { return timeoutLook_.has_value(); }
  MainFormControls Controls;
  OpenDialogState OpenDialog1;
  UpdateEngine Engine;
  std::int32_t DeviceVariant = 0;
  bool IsLinked = false;
  std::shared_ptr<HidDevice> ActiveDevice;
  std::unique_ptr<TDevInThread> ReaderThread;

  const std::string& AppTitle() const { return appTitle_; }

 private:
  std::uint16_t OutputReportByteLength() override;
  std::uint32_t WriteReport(const std::uint8_t* report, std::size_t length) override;

  template <class F>
  void Guarded(F&& handler);
  void Changed();
  void ConnectBranch();
  void DisconnectBranch();
  void StopReader();
  void ReleaseDevice();
  void EndLink();
  bool ShowFileEntry();
  void OnReport(bool stale);
  void OnReadFailed();
  void OnQuiet(std::uint64_t probe);
  void RunStep();
  void NoteIdleReport();
  void BeginQuiet();
  std::uint32_t QuietMs() const;
  void EndOutOfStep();
  void TimeOutDue(bool timer1);
  void JudgeTimeOut();
  // Milliseconds until a span that began at `since` has passed, right across a tick wrap.
  static std::int64_t MsLeft(std::uint32_t now, std::uint32_t since, std::uint32_t span);
  void LostLink(std::uint64_t link);
  void ArmAnswerTimeout();
  void AnswerTimedOut();
  void SendWaiting();
  std::uint32_t HoldFirstCommandMs();
  void ReapRetired();

  HidController& hidCtl_;
  MainThreadQueue& queue_;
  Clock& clock_;
  Dialogs& dialogs_;
  const DateTimeFormat& dateFormat_;
  const std::string appTitle_;

  std::uint64_t linkId_ = 0;      // raised by every connect
  std::uint64_t updateLink_ = 0;  // the link the last Start began its update on
  int linkVariant_ = 0;           // DeviceVariant when the current link was made
  // Tick count when the awaited answer's command went out; empty while none is awaited.
  std::optional<std::uint32_t> answerSince_;
  std::uint32_t linkedAt_ = 0;  // tick count of the current link's connect
  // Tick count of the last report of the current link that answered nothing (a variant 1 or
  // 2 device's idle version report); empty while none came since the link or the last Start.
  std::optional<std::uint32_t> lastIdleReport_;
  // The time between the last two such reports; empty until two came.
  std::optional<std::uint32_t> idlePeriod_;
  // Tick count of the latest output report, and the longest time from an output report to the
  // report taken as its answer since Start.
  std::uint32_t lastWrite_ = 0;
  std::uint32_t longestAnswer_ = 0;
  // A decisive answer held back while the run listens for a report nobody asked for. Once its
  // time is over the reader is asked for a last look (Probe); when it finds nothing, the
  // answer is acted on. Any report before then ends the run out of step.
  struct Quiet {
    std::uint32_t Since = 0;
    std::uint32_t Ms = 0;
    std::optional<std::uint64_t> Probe;
    ReportBuffer Report{};
  };
  std::optional<Quiet> quiet_;
  // A time-out (the answer time-out, or Timer1 when timer1OnLook_) found due: it is judged only
  // after the reader's look asked for with this probe has found no answer waiting.
  std::optional<std::uint64_t> timeoutLook_;
  bool timer1OnLook_ = false;
  // Readers stopped from inside their own hand-over, which they still wait in; each is joined
  // (and its device given back, once released) as soon as it has ended.
  struct Retired {
    std::unique_ptr<TDevInThread> Reader;
    bool CheckIn = false;
  };
  std::vector<Retired> retired_;
  // Posted routines check it, so none runs after the form is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumiset
