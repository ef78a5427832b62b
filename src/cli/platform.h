// What lumiset-flash needs of the operating system beyond standard C++: stop signals, whether
// standard error is a terminal and how wide it is. One implementation file per system.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace lumiset::cli {

// Installs handlers for Ctrl-C and termination requests. The first one sets the returned flag
// to its signal number; the run then ends cleanly. A repeat within kSameRequestSeconds counts as
// the same request (a supervisor such as `timeout` signals the process and its group at once);
// a later one ends the program at once.
const std::atomic<int>* InstallStopHandlers();
inline constexpr int kSameRequestSeconds = 2;

bool StderrIsTerminal();
// Columns of the terminal on standard error; 0 when unknown.
int StderrColumns();

#ifdef _WIN32
// The command line as UTF-8 (argv holds the ANSI code page's rendering), with standard output
// and error in binary mode and the console printing UTF-8.
std::vector<std::string> StartUtf8Console();
#endif

}  // namespace lumiset::cli
