// How every handler of TMainForm runs, for the files of src/app that define them: an error
// escaping the handler is shown in the general error box, and the front end is told to repaint.
#pragma once

#include <exception>

#include "app/main_form.h"

namespace lumiset {

template <class F>
void TMainForm::Guarded(F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    dialogs_.ShowGeneralError(appTitle_, WithFullStop(e.what()));
  } catch (...) {
    dialogs_.ShowGeneralError(appTitle_, "");
  }
  Changed();
}

}  // namespace lumiset
