// `lumiset-flash history`: questions to the record history (which boards, which image, when,
// where, what result; counts per day) from the station's file or a shared server.
#pragma once

#include <ostream>

namespace lumiset::cli {

// argv[0] is "history"; returns the exit code.
int RunHistoryCommand(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace lumiset::cli
