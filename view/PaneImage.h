#pragma once

// What the panes draw into their image areas (RGB888 images, pixel (0, 0)
// at the top-left of the area).

#include <QImage>

#include "image/Dib.h"

// Area pixel (i, j) takes image pixel (x0 + i, y0 + j), counted from the
// top, for 0 <= i < w and 0 <= j < h, clipped to the area and the image.
// Only that window of the bottom-up rows is read.
void DrawImageWindow(QImage& area, const DibImage& image, int x0, int y0, int w, int h);

// The Detect overlay over the area's top-left size x size pixels (clipped to
// the area), with the core's rule: pixel (i, j) with i + j even becomes
// RGB(10, 36, 106), the others stay as they are.
void DrawDetectChecker(QImage& area, int size);
