// Text for the user of a window program started from a console or a script: --help, --version
// and usage errors. A window program has no console of its own, so the text goes to standard
// output or error when they lead somewhere (a pipe, a file), else to the console of the
// program that started it, else into a message box.
#pragma once

#include <string>

namespace lumiset {

enum class ConsoleStream { Output, Error };

// False when the text could not be written anywhere it was meant to go.
bool WriteConsoleText(ConsoleStream stream, const std::string& utf8, const std::string& title);

}  // namespace lumiset
