// The options QApplication takes out of the command line itself, so the window's own parse
// (which runs before any display is touched) can pass over them.
#pragma once

#include <array>

#include "app/window_arguments.h"

namespace lumiset {

inline constexpr std::array<ToolkitOption, 21> kQtOptions{{
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},
    {"qwindowtitle", true},    {"session", true},
    {"display", true},         {"geometry", true},
    {"style", true},           {"stylesheet", true},
    {"qmljsdebugger", true},   {"dialogs", true},
    {"fontengine", true},      {"title", true},
    {"reverse", false},        {"widgetcount", false},
    {"nograb", false},         {"dograb", false},
    {"sync", false},
}};

inline constexpr const char* kQtOptionsNote =
    "Qt's own options (-platform, -style ...) are accepted too.";

}  // namespace lumiset
