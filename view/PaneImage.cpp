/*
 * Copies the visible part of a bottom-up BGR picture into a pane's top-down RGB area, and lays the
 * Detect checkerboard over it. Both functions write straight into the area's bytes and leave it
 * untouched unless it is RGB888.
 */
#include "view/PaneImage.h"

#include <algorithm>
#include <cstddef>

#include "watermark/DetectOverlay.h"

void DrawImageWindow(QImage& area, const DibImage& image, int x0, int y0, int w, int h) {
    if (image.IsEmpty() || area.format() != QImage::Format_RGB888) return;
    const LONG width = image.Width();
    const LONG height = image.Height();
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    // With a picture 300 wide, x0 = 200 and a 256-wide area, 100 columns remain. An origin past
    // the edge makes this negative, and nothing is drawn.
    w = std::min({w, area.width(), width - x0});
    h = std::min({h, area.height(), height - y0});
    if (w <= 0 || h <= 0) return;
    const std::size_t stride = static_cast<std::size_t>(DibRowStride(width));
    for (int j = 0; j < h; ++j) {
        // Row y from the top is stored row height - 1 - y, blue, green, red.
        const BYTE* src = image.pBits.get() + stride * static_cast<std::size_t>(height - 1 - (y0 + j)) +
                          3 * static_cast<std::size_t>(x0);
        // Fetched per row because QImage pads its scan lines to four bytes.
        uchar* dst = area.scanLine(j);
        for (int i = 0; i < w; ++i, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
    }
}

void DrawDetectChecker(QImage& area, int size) {
    if (area.format() != QImage::Format_RGB888) return;
    // Fixed to the area: its top-left pixel is an even square.
    ApplyDetectOverlay(area.bits(), std::min(size, area.width()), std::min(size, area.height()), area.bytesPerLine(),
                       0);
}
