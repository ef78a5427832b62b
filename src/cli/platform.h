// What lumiset-flash needs of the operating system beyond standard C++: stop signals, whether
// standard error is a terminal and how wide it is. One implementation file per system.
#pragma once

#include <csignal>

namespace lumiset::cli {

// Installs handlers for Ctrl-C and termination requests. The first one sets the returned flag
// to its signal number; the run then ends cleanly. A repeat within kSameRequestSeconds counts as
// the same request (a supervisor such as `timeout` signals the process and its group at once);
// a later one ends the program at once.
const volatile std::sig_atomic_t* InstallStopHandlers();
inline constexpr int kSameRequestSeconds = 2;

bool StderrIsTerminal();
// Columns of the terminal on standard error; 0 when unknown.
int StderrColumns();

}  // namespace lumiset::cli
