// The logo in the window's top left corner, drawn from shapes and text at whatever size the
// picture has, so it stays sharp at every monitor density.
#pragma once

#include <windows.h>

namespace lumiset {

// Fills r with the logo, its proportions kept, from r's top left corner.
void DrawLogo(HDC dc, const RECT& r);

}  // namespace lumiset
