// WebP input: lossless and lossy files, with and without alpha, read as the
// pictures they were made from (alpha over white), the same every way they
// can be read; damaged, animated and oversized files refused with a reason
// and the slot left as it was.

#include <gtest/gtest.h>

#include "image/WebpReader.h"
#include "tests/image/ScanTestUtil.h"

namespace {

using namespace testscan;

LoadError LoadWebpEveryWay(const Bytes& file, DibImage& image, const DibLoadLimits& limits = kCliLimits) {
    return LoadEveryWay(file, &LoadWebpSource, &LoadWebpSource, ImageFormat::Webp, image, limits);
}

Rgb OverWhite(const Rgb& p, unsigned a) {
    auto over = [a](unsigned c) { return static_cast<BYTE>((c * a + 255u * (255u - a) + 127u) / 255u); };
    return Rgb{over(p.r), over(p.g), over(p.b)};
}

class WebpForms : public ::testing::TestWithParam<WebpForm> {};

TEST_P(WebpForms, ReadAsThePicture) {
    const WebpForm& form = GetParam();
    const Picture picture = form.lossless ? Picture(&Busy) : Picture(&Gradient);
    DibImage image;
    const LoadError load = LoadWebpEveryWay(EncodeWebp(form, picture), image);
    ASSERT_EQ(load, DibLoaded) << load.detail;
    const Picture expected = [&](int x, int y) {
        return form.alpha ? OverWhite(picture(x, y), AlphaAt(x, y)) : picture(x, y);
    };
    // Lossy WebP keeps colour at half resolution even at full quality.
    ExpectPicture(image, form.width, form.height, expected, form.lossless ? 0 : 24);
}

INSTANTIATE_TEST_SUITE_P(
    LosslessLossyAlpha, WebpForms,
    ::testing::Values(WebpForm{"lossless", 13, 11}, WebpForm{"lossless_alpha", 13, 11, true, true},
                      WebpForm{"lossless_one_pixel", 1, 1}, WebpForm{"lossless_one_column", 1, 37},
                      WebpForm{"lossy", 37, 29, false}, WebpForm{"lossy_alpha", 21, 15, false, true}),
    [](const ::testing::TestParamInfo<WebpForm>& param) { return std::string(param.param.label); });

// A file that says it is an animation: a VP8X chunk with the animation flag.
Bytes AnimatedHeader() {
    Bytes file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
                  0x02, 0, 0, 0, 12, 0, 0, 10, 0, 0,  // animation; canvas 13 x 11
                  'A', 'N', 'I', 'M', 6, 0, 0, 0, 255, 255, 255, 255, 0, 0};
    const std::uint32_t riff = static_cast<std::uint32_t>(file.size() - 8);
    for (int k = 0; k < 4; ++k) file[4 + static_cast<std::size_t>(k)] = static_cast<BYTE>(riff >> (8 * k));
    return file;
}

TEST(WebpRefusals, DamagedAnimatedAndOversizedFiles) {
    const Bytes lossless = EncodeWebp(WebpForm{"", 37, 29}, &Busy);
    const Bytes lossy = EncodeWebp(WebpForm{"", 37, 29, false}, &Gradient);
    // Lossy data has no checksum: damage in it decodes to other pixels. Its
    // frame's start code (after RIFF, the VP8 chunk header and the frame tag)
    // is checked.
    Bytes damaged = lossy;
    if (damaged.size() > 25) damaged[23] = 0;
    Bytes notVp8 = lossless;
    if (notVp8.size() > 12) notVp8[12] = 'X';  // an unknown first chunk
    const RefusalCase cases[] = {
        {"lossless cut short", Bytes(lossless.begin(), lossless.begin() + static_cast<std::ptrdiff_t>(lossless.size() / 2)),
         DibTruncated, "ends before"},
        {"lossy cut short", Bytes(lossy.begin(), lossy.begin() + static_cast<std::ptrdiff_t>(lossy.size() - 20)),
         DibTruncated, "ends before"},
        {"only the riff header", Bytes(lossy.begin(), lossy.begin() + 12), DibTruncated, "ends before"},
        {"over the caller's limit", lossless, DibTooLarge, "limit of 1000", DibLoadLimits{true, 1000}},
        {"animated", AnimatedHeader(), DibInvalidImage, "animated"},
        {"damaged data", damaged, DibInvalidImage, ""},
        {"no image chunk", notVp8, DibInvalidImage, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectRefusedEveryWay(c, &LoadWebpSource, &LoadWebpSource, ImageFormat::Webp);
    }
}

TEST(WebpRefusals, AReadErrorGivesItsErrnoAndLeavesTheSlot) {
    const Bytes file = EncodeWebp(WebpForm{"", 37, 29}, &Busy);
    ExpectReadErrorsLeaveTheSlot(file, &LoadWebpSource, {0, 20, file.size() - 10});
}

}  // namespace
