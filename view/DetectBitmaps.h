#pragma once

// The two checkerboard bitmaps of the Detect overlay, made from their rule
// instead of being stored: 256 x 256, pixel (x, y) counted from the top-left.
//   IDB_DETECT_MASK (131):    black where x + y is even, white where odd.
//   IDB_DETECT_PATTERN (129): RGB(10, 36, 106) where x + y is even, black where odd.
// AND with the mask then OR with the pattern turns every even pixel blue and
// leaves every odd one alone.

#include <QImage>

inline constexpr int kDetectBitmapSize = 256;
inline constexpr QRgb kDetectBlue = 0xFF0A246Au;  // RGB(10, 36, 106)

QImage MakeDetectMask();
QImage MakeDetectPattern();

// Makes both pictures reachable through CBitmap::LoadBitmap by their ids.
void RegisterDetectBitmaps();
