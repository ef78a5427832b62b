#include "gui/win32/logo.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lumiset {

namespace {

// The logo's design grid: 90 x 37 units, the size of the picture at 96 dpi.
constexpr double kWidth = 90;
constexpr double kHeight = 37;
// Drawn this many times larger, then reduced with averaging: GDI draws shapes without
// anti-aliasing.
constexpr int kOversample = 4;

struct Scale {
  double Factor;
  int At(double units) const { return static_cast<int>(std::lround(units * Factor)); }
};

void Fill(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
  const HBRUSH brush = CreateSolidBrush(colour);
  const RECT r{left, top, right, bottom};
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

int Mix(int a, int b, double t) {
  return static_cast<int>(std::lround(a + (b - a) * t));
}

// The program's icon, a chip with a download arrow dropping into it, in a square of `side`
// units from (x, y): the same drawing as the icon's 256-unit source.
void DrawChip(HDC dc, const Scale& s, double x, double y, double side) {
  const double u = side / 256.0;
  auto X = [&](double v) { return s.At(x + v * u); };
  auto Y = [&](double v) { return s.At(y + v * u); };
  for (const double top : {97.02, 144.64, 192.26}) {
    Fill(dc, X(10.24), Y(top), X(43.52), Y(top + 23.04), RGB(0xaa, 0xb0, 0xba));
    Fill(dc, X(212.48), Y(top), X(245.76), Y(top + 23.04), RGB(0xaa, 0xb0, 0xba));
  }
  const HPEN edge = CreatePen(PS_SOLID, std::max(1, s.At(8 * u)), RGB(0x16, 0x16, 0x1c));
  const HBRUSH body = CreateSolidBrush(RGB(0x36, 0x3b, 0x48));
  HGDIOBJ oldPen = SelectObject(dc, edge);
  HGDIOBJ oldBrush = SelectObject(dc, body);
  RoundRect(dc, X(43.52), Y(76.8), X(212.48), Y(235.52), s.At(30.72 * u), s.At(30.72 * u));
  const HBRUSH dot = CreateSolidBrush(RGB(0x78, 0x80, 0x90));
  SelectObject(dc, GetStockObject(NULL_PEN));
  SelectObject(dc, dot);
  Ellipse(dc, X(74.24 - 11.52), Y(204.8 - 11.52), X(74.24 + 11.52), Y(204.8 + 11.52));
  const HPEN arrowEdge = CreatePen(PS_SOLID, std::max(1, s.At(6.4 * u)), RGB(0x96, 0x46, 0x00));
  const HBRUSH arrow = CreateSolidBrush(RGB(0xff, 0x96, 0x14));
  SelectObject(dc, arrowEdge);
  SelectObject(dc, arrow);
  const std::array<POINT, 7> points{{{X(102.4), Y(7.68)},
                                     {X(153.6), Y(7.68)},
                                     {X(153.6), Y(107.52)},
                                     {X(189.44), Y(107.52)},
                                     {X(128), Y(189.44)},
                                     {X(66.56), Y(107.52)},
                                     {X(102.4), Y(107.52)}}};
  Polygon(dc, points.data(), static_cast<int>(points.size()));
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  for (HGDIOBJ o :
       {static_cast<HGDIOBJ>(edge), static_cast<HGDIOBJ>(body), static_cast<HGDIOBJ>(dot),
        static_cast<HGDIOBJ>(arrowEdge), static_cast<HGDIOBJ>(arrow)}) {
    DeleteObject(o);
  }
}

// Text in a box of `height` units from (x, y), made smaller where the system's font would be
// wider than `width` units.
void Words(HDC dc, const Scale& s, const wchar_t* text, double x, double y, double width,
           double height, int weight, COLORREF colour) {
  const int length = static_cast<int>(wcslen(text));
  auto make = [&](int pixels) {
    return CreateFontW(-pixels, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                       VARIABLE_PITCH | FF_SWISS, L"Tahoma");
  };
  int pixels = std::max(1, s.At(height));
  HFONT font = make(pixels);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE extent{};
  GetTextExtentPoint32W(dc, text, length, &extent);
  if (extent.cx > s.At(width)) {
    pixels = std::max(1, pixels * s.At(width) / static_cast<int>(extent.cx));
    SelectObject(dc, old);
    DeleteObject(font);
    font = make(pixels);
    old = SelectObject(dc, font);
  }
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colour);
  // Lowered by what the smaller font gave up, so the text keeps its line.
  TextOutW(dc, s.At(x), s.At(y) + (s.At(height) - pixels) * 3 / 4, text, length);
  SelectObject(dc, old);
  DeleteObject(font);
}

// The whole logo on a width x height bitmap at `factor` pixels per unit.
void DrawAt(HDC dc, int width, int height, double factor) {
  const Scale s{factor};
  // A light blue fading downwards, over the whole picture.
  for (int row = 0; row < height; ++row) {
    const double t = height > 1 ? static_cast<double>(row) / (height - 1) : 0;
    Fill(dc, 0, row, width, row + 1, RGB(Mix(235, 197, t), Mix(244, 218, t), Mix(252, 240, t)));
  }
  DrawChip(dc, s, -1.5, 1, 36);
  Words(dc, s, L"Lumiset", 34, 2.5, 53, 15, FW_BOLD, RGB(20, 60, 120));
  Words(dc, s, L"USB Updater", 34, 20, 52, 11, FW_NORMAL, RGB(70, 82, 100));
}

}  // namespace

void DrawLogo(HDC dc, const RECT& r) {
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return;
  // Its proportions kept, filling the picture's height; drawn large and reduced.
  const double factor = std::min(width / kWidth, height / kHeight);
  const int bigWidth = width * kOversample;
  const int bigHeight = height * kOversample;
  const HDC mem = CreateCompatibleDC(dc);
  const HBITMAP big = CreateCompatibleBitmap(dc, bigWidth, bigHeight);
  if (!mem || !big) {
    if (big) DeleteObject(big);
    if (mem) DeleteDC(mem);
    return;
  }
  const HGDIOBJ old = SelectObject(mem, big);
  DrawAt(mem, bigWidth, bigHeight, factor * kOversample);
  const int oldMode = SetStretchBltMode(dc, HALFTONE);
  SetBrushOrgEx(dc, r.left, r.top, nullptr);
  StretchBlt(dc, r.left, r.top, width, height, mem, 0, 0, bigWidth, bigHeight, SRCCOPY);
  SetStretchBltMode(dc, oldMode);
  SelectObject(mem, old);
  DeleteObject(big);
  DeleteDC(mem);
}

}  // namespace lumiset
