// On a dense screen each image pixel of a pane is one solid block of whole
// device pixels, without smoothing.

#include <QScreen>
#include <QWidget>

#include "tests/gui/GuiFixture.h"

class DenseScreenTest : public DialogTest {};

TEST_F(DenseScreenTest, PanesScaleByAWholeFactorWithoutSmoothing) {
    QWidget* frame = &CoverView();
    ASSERT_EQ(frame->devicePixelRatioF(), 2.0);
    LoadCover(Bmp("cover.bmp", 13, 17));
    Flush();
    const QImage shown = frame->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), QSize(520, 520));
    // Client pixel (1 + i, 1 + j) is frame pixel (2 + i, 2 + j): device pixels from 2 * (2 + i).
    for (int j = 0; j < 17; ++j)
        for (int i = 0; i < 13; ++i)
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    ASSERT_EQ(ToRgb(shown.pixel(2 * (2 + i) + dx, 2 * (2 + j) + dy)), Gradient(i, j))
                        << i << ", " << j << " +" << dx << "," << dy;
    // The black line, two device pixels wide, just inside the sunken edge.
    EXPECT_EQ(ToRgb(shown.pixel(2, 100)), (Rgb{0, 0, 0}));
    EXPECT_EQ(ToRgb(shown.pixel(3, 100)), (Rgb{0, 0, 0}));
    EXPECT_EQ(ToRgb(shown.pixel(4, 100)), Background());
}
