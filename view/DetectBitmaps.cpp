/*
 * Generates the Detect checkerboards in code and registers the functions that make them under
 * their resource ids. Both come from one parity rule and differ only in their two colours.
 */
#include "view/DetectBitmaps.h"

#include "platform/qt/Gdi.h"
#include "res/resource.h"

namespace {

QImage Checkerboard(QRgb even, QRgb odd) {
    QImage image(kDetectBitmapSize, kDetectBitmapSize, QImage::Format_RGB32);
    for (int y = 0; y < kDetectBitmapSize; ++y) {
        // Format_RGB32 holds one 32-bit QRgb per pixel, so a row can be written as QRgb values.
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < kDetectBitmapSize; ++x) row[x] = (x + y) % 2 == 0 ? even : odd;
    }
    return image;
}

constexpr QRgb kBlack = 0xFF000000u;
constexpr QRgb kWhite = 0xFFFFFFFFu;

}  // namespace

QImage MakeDetectMask() { return Checkerboard(kBlack, kWhite); }
QImage MakeDetectPattern() { return Checkerboard(kDetectBlue, kBlack); }

void RegisterDetectBitmaps() {
    RegisterBitmapResource(IDB_DETECT_MASK, &MakeDetectMask);
    RegisterBitmapResource(IDB_DETECT_PATTERN, &MakeDetectPattern);
}
