// TMainForm: construction, the writes to the device, the image and its summary, the hidden
// test button. The link is in form_link.cpp, Start and the run's answers in form_start.cpp,
// the timers and the endings they bring in form_timers.cpp.
#include "app/main_form.h"

#include <cctype>
#include <new>
#include <utility>

#include "app/form_guarded.h"
#include "image/image_stream.h"
#include "update/texts.h"

namespace lumiset {

std::string AppTitleFromProgramPath(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  for (std::size_t i = 1; i < name.size(); ++i) {
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return name;
}

std::string WithFullStop(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

TMainForm::TMainForm(HidController& hidCtl, MainThreadQueue& queue, Clock& clock, Dialogs& dialogs,
                     const DateTimeFormat& dateFormat, std::string appTitle)
    : Engine(Controls, *this, clock, dialogs, dateFormat),
      hidCtl_(hidCtl),
      queue_(queue),
      clock_(clock),
      dialogs_(dialogs),
      dateFormat_(dateFormat),
      appTitle_(std::move(appTitle)) {
  hidCtl_.SetDeviceChangeHandler([this] { HidCtlDeviceChange(); });
}

TMainForm::~TMainForm() {
  *alive_ = false;
  hidCtl_.SetDeviceChangeHandler(nullptr);
  EndLink();
  for (Retired& r : retired_) {
    r.Reader->Stop();
    if (r.CheckIn) hidCtl_.CheckIn(r.Reader->Device());
  }
}

void TMainForm::Changed() {
  if (OnChanged) OnChanged();
}

std::uint16_t TMainForm::OutputReportByteLength() {
  return ActiveDevice ? ActiveDevice->Caps().OutputReportByteLength : 0;
}

std::uint32_t TMainForm::WriteReport(const std::uint8_t* report, std::size_t length) {
  if (!ActiveDevice) return 0;
  // Counted before the write starts: a report read from now on may be its answer.
  if (ReaderThread) ReaderThread->NoteWrite();
  lastWrite_ = clock_.TickCount();
  return static_cast<std::uint32_t>(ActiveDevice->Write(report, length));
}

void TMainForm::FormCreate() {
  Guarded([&] {
    Engine.Image.Clear();
    Engine.SetBarColour(0);
  });
}

void TMainForm::Button2Click() {
  Guarded([&] {
    const auto name = dialogs_.ChooseFile(OpenDialog1.Filter, OpenDialog1.FileName);
    if (!name) return;
    OpenDialog1.FileName = *name;
    // A running update keeps sending the image Start loaded: the choice is for the next Start,
    // which loads the file again anyway. Only the summary shows the new file now.
    const bool running = Engine.UpdateRunning();
    ImageStream chosen;
    ImageStream& image = running ? chosen : Engine.Image;
    image.Clear();
    try {
      image.LoadFromFile(*name);
    } catch (const std::bad_alloc&) {
      image.Clear();
      throw ImageLoadError("Not enough memory to load " + *name);
    }
    Controls.FileLabel.Caption = *name;
    if (running) {
      ShowImageSummary(chosen);
    } else {
      ShowImageSummary();
    }
  });
}

void TMainForm::ShowImageSummary() {
  if (!ShowFileEntry()) return;
  Engine.ImageChecksum = ImageChecksumOf(Engine.Image);
  Controls.CksLabel.Caption = ChecksumText(Engine.ImageChecksum);
}

void TMainForm::ShowImageSummary(const ImageStream& image) {
  if (!ShowFileEntry()) return;
  Controls.CksLabel.Caption = ChecksumText(ImageChecksumOf(image));
}

bool TMainForm::ShowFileEntry() {
  const auto entry = FindFileEntry(OpenDialog1.FileName);
  if (!entry) {
    Controls.DateLabel.Caption.clear();
    Controls.SizeLabel.Caption.clear();
    return false;
  }
  if ((entry->Attributes & ~attr::SummaryMask) == 0) {
    Controls.DateLabel.Caption = EntryDateText(entry->LastWrite, dateFormat_);
    Controls.SizeLabel.Caption = EntrySizeText(entry->Size);
  }
  return true;
}

void TMainForm::TntButton1Click() {
  Guarded([&] {
    if (ActiveDevice) Engine.SendTestReport();
  });
}

}  // namespace lumiset
