// lumiset-flash's run: the window's own sequence, headless, for one device or several at once.
// Each device gets its own form (its own link, reader, dialogs and trace) on one main thread:
// the image is chosen through the "..." button, the target set, the device connected, Start
// pressed, and the main loop runs until every flow has ended; then each link is closed.
// Everything the window would show in a box is printed instead; the texts decide the exit code.
#pragma once

#include "cli/options.h"

namespace lumiset::cli {

// Runs the update(s); returns the exit code.
int RunFlash(const FlashOptions& options, const FlashEnv& env);
// --list: prints the attached supported devices; returns the exit code.
int ListDevices(const FlashOptions& options, const FlashEnv& env);

}  // namespace lumiset::cli
