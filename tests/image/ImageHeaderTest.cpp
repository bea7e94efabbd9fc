// What a file's first bytes declare: the size the readers will take, and
// bounds on the file's length that every complete file our writers and
// libpng's make (of any form, stored or compressed, interlaced or not) stays
// within.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/ByteSource.h"
#include "image/ImageHeader.h"
#include "tests/image/BmpBuilder.h"
#include "tests/image/PngAttacks.h"
#include "tests/image/PngBuilder.h"
#include "tests/image/ScanBuilders.h"

namespace {

using testpng::Bytes;
using testpng::PngForm;

struct Case {
    std::string label;
    Bytes file;
    ImageFormat format;
    std::int64_t width;
    std::int64_t height;
};

std::vector<Case> RealFiles() {
    std::vector<Case> cases;
    for (const PngForm& form :
         {PngForm{"grey1", 33, 7, PNG_COLOR_TYPE_GRAY, 1},
          PngForm{"palette4", 9, 30, PNG_COLOR_TYPE_PALETTE, 4, false, true},
          PngForm{"rgb8", 13, 17, PNG_COLOR_TYPE_RGB, 8}, PngForm{"rgba16", 5, 3, PNG_COLOR_TYPE_RGB_ALPHA, 16},
          PngForm{"interlaced_grey_alpha8", 11, 13, PNG_COLOR_TYPE_GRAY_ALPHA, 8, true},
          PngForm{"interlaced_1x1", 1, 1, PNG_COLOR_TYPE_RGB, 16, true}}) {
        cases.push_back({form.label, testpng::BuildPng(form), ImageFormat::Png, form.width, form.height});
    }
    // The worst an encoder can do: stored blocks in 1 KiB chunks, interlaced rows.
    const Bytes stored = testpng::DeflateZeroRows(300, 300 * 8, 0);
    cases.push_back({"stored_in_small_chunks",
                     testpng::AssemblePng(testpng::Ihdr(300, 300, 16, PNG_COLOR_TYPE_RGB_ALPHA), {}, stored, 1024),
                     ImageFormat::Png, 300, 300});
    cases.push_back({"bitmap24", testbmp::Pattern24(13, 17), ImageFormat::Bitmap, 13, 17});
    cases.push_back({"bitmap8", testbmp::Pattern8(21, 6), ImageFormat::Bitmap, 21, 6});
    testbmp::BmpFields topDown;
    topDown.width = 7;
    topDown.height = -5;
    topDown.pixels = testbmp::Rows24(7, 5, testbmp::Pattern, true);
    cases.push_back({"top_down", testbmp::BuildBmp(topDown), ImageFormat::Bitmap, 7, 5});
    // Run-length data at its worst: every pixel its own run.
    testbmp::BmpFields rle;
    rle.width = 6;
    rle.height = 2;
    rle.bitCount = 8;
    rle.compression = 1;  // BI_RLE8
    rle.colourTable = testbmp::Palette256();
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 6; ++x) rle.pixels.insert(rle.pixels.end(), {1, static_cast<BYTE>(x)});
        rle.pixels.insert(rle.pixels.end(), {0, static_cast<BYTE>(y == 1 ? 1 : 0)});  // end of line, of bitmap
    }
    cases.push_back({"rle8_worst", testbmp::BuildBmp(rle), ImageFormat::Bitmap, 6, 2});
    return cases;
}

TEST(ImageHeader, DeclaresTheSizeAndBoundsEveryRealFile) {
    for (const Case& c : RealFiles()) {
        SCOPED_TRACE(c.label);
        ImageHeader header;
        ASSERT_TRUE(ReadImageHeader(c.file.data(), std::min(c.file.size(), kImageHeaderBytes), header));
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
        // These files carry no chunk but the image's own: their bound without the room for others.
        const std::uint64_t room = c.format == ImageFormat::Png ? kPngAncillaryAllowance : 0;
        EXPECT_GE(header.maxFileBytes - room, c.file.size());
        EXPECT_LE(header.minFileBytes, c.file.size());
    }
}

TEST(ImageHeader, NothingToGoOnGivesFalse) {
    const Bytes png = testpng::BuildPng(PngForm{"rgb8", 13, 17, PNG_COLOR_TYPE_RGB, 8});
    const Bytes text = {'h', 'e', 'l', 'l', 'o'};
    ImageHeader header;
    EXPECT_FALSE(ReadImageHeader(text.data(), text.size(), header));
    EXPECT_FALSE(ReadImageHeader(png.data(), 20, header)) << "no IHDR yet";
    EXPECT_FALSE(ReadImageHeader(png.data(), 0, header));
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    for (const Size& size : {Size{0, 5}, Size{5, 0}, Size{0x80000000u, 1}, Size{1, 0xFFFFFFFFu}}) {
        const Bytes odd = testpng::WithDeclaredSize(png, size.first, size.second);
        EXPECT_FALSE(ReadImageHeader(odd.data(), odd.size(), header)) << size.first << " x " << size.second;
    }
}

// JPEG, TIFF and WebP: the size the reader takes (upright, the orientation
// applied), however far into the file it lies; and no bound that would cut
// off or refuse a whole file.
std::vector<Case> ScanFiles() {
    using namespace testscan;
    std::vector<Case> cases;
    cases.push_back({"jpeg_rgb", EncodeJpeg(JpegForm{"", 13, 11}, Gradient), ImageFormat::Jpeg, 13, 11});
    cases.push_back({"jpeg_progressive_grey", EncodeJpeg(JpegForm{"", 17, 9, JpegKind::Grey, true}, Gradient),
                     ImageFormat::Jpeg, 17, 9});
    JpegForm turned{"", 13, 11};
    turned.orientation = 6;
    cases.push_back({"jpeg_exif6", EncodeJpeg(turned, Gradient), ImageFormat::Jpeg, 11, 13});
    // The frame some 60 KiB in, after a large metadata segment.
    const Bytes metadata(60000, 'x');
    cases.push_back({"jpeg_frame_far_in", EncodeJpeg(JpegForm{"", 9, 7}, Gradient, metadata), ImageFormat::Jpeg, 9, 7});
    TiffForm rgb{"", 13, 11};
    cases.push_back({"tiff_rgb", EncodeTiff(rgb, Busy), ImageFormat::Tiff, 13, 11});
    TiffForm big{"", 37, 29};
    big.bigEndian = true;
    big.tile = 16;
    big.compression = COMPRESSION_LZW;
    cases.push_back({"tiff_tiled_big_endian", EncodeTiff(big, Busy), ImageFormat::Tiff, 37, 29});
    TiffForm upright{"", 13, 11};
    upright.orientation = 6;
    cases.push_back({"tiff_orientation6", EncodeTiff(upright, Busy), ImageFormat::Tiff, 11, 13});
    TiffForm pages{"", 13, 11};
    pages.pages = 2;
    cases.push_back({"tiff_two_pages", EncodeTiff(pages, Busy), ImageFormat::Tiff, 13, 11});
    cases.push_back({"webp_lossless", EncodeWebp(WebpForm{"", 13, 11, true}, Busy), ImageFormat::Webp, 13, 11});
    cases.push_back({"webp_lossy", EncodeWebp(WebpForm{"", 13, 11, false}, Gradient), ImageFormat::Webp, 13, 11});
    cases.push_back({"webp_lossy_alpha", EncodeWebp(WebpForm{"", 9, 7, false, true}, Gradient), ImageFormat::Webp, 9, 7});
    cases.push_back({"webp_lossless_alpha", EncodeWebp(WebpForm{"", 9, 7, true, true}, Busy), ImageFormat::Webp, 9, 7});
    return cases;
}

TEST(ImageHeader, ScanFormatsDeclareTheirSizeFromWhereverItLies) {
    for (const Case& c : ScanFiles()) {
        SCOPED_TRACE(c.label);
        for (const bool fromSource : {true, false}) {
            SCOPED_TRACE(fromSource ? "from a source" : "from bytes");
            ImageHeader header;
            const MemorySource source(c.file.data(), c.file.size());
            ASSERT_TRUE(fromSource ? ReadImageHeader(source, header)
                                   : ReadImageHeader(c.file.data(), c.file.size(), header));
            EXPECT_EQ(header.format, c.format);
            EXPECT_EQ(header.width, c.width);
            EXPECT_EQ(header.height, c.height);
            EXPECT_GE(header.maxFileBytes, c.file.size());
            EXPECT_LE(header.minFileBytes, c.file.size());
        }
    }
}

TEST(ImageHeader, ScanFormatsWhoseSizeLiesPastTheBytesGiven) {
    using namespace testscan;
    const Bytes jpeg = EncodeJpeg(JpegForm{"", 9, 7}, Gradient, Bytes(60000, 'x'));
    const Bytes tiff = EncodeTiff(TiffForm{"", 13, 11}, Busy);
    for (const Bytes* file : {&jpeg, &tiff}) {
        ImageHeader header;
        EXPECT_FALSE(ReadImageHeader(file->data(), kImageHeaderBytes, header));
        // The kind is told all the same, so that standard input can be read on.
        EXPECT_EQ(header.format, file == &jpeg ? ImageFormat::Jpeg : ImageFormat::Tiff);
    }
    // Sizes no reader takes, in each format's own fields.
    ImageHeader header;
    const Bytes noRows = WithJpegSize(EncodeJpeg(JpegForm{"", 9, 7}, Gradient), 9, 0);
    EXPECT_FALSE(ReadImageHeader(noRows.data(), noRows.size(), header));
    const Bytes noWidth = WithTiffValue(tiff, TIFFTAG_IMAGEWIDTH, 0);
    EXPECT_FALSE(ReadImageHeader(noWidth.data(), noWidth.size(), header));
    // A WebP's header in its first bytes (an extended one's canvas in its
    // first 30, read from no further), a lossy one's start code checked.
    Bytes lossy = EncodeWebp(WebpForm{"", 13, 11, false}, Gradient);
    EXPECT_TRUE(ReadImageHeader(lossy.data(), 30, header));
    Bytes extended = EncodeWebp(WebpForm{"", 9, 7, false, true}, Gradient);
    ASSERT_EQ(std::string(extended.begin() + 12, extended.begin() + 16), "VP8X");
    const Bytes canvasOnly(extended.begin(), extended.begin() + 30);  // exactly that long, for the sanitizer
    EXPECT_FALSE(ReadImageHeader(canvasOnly.data(), canvasOnly.size(), header)) << "its image chunk lies past them";
    EXPECT_EQ(header.format, ImageFormat::Webp);
    lossy[23] = 0;
    EXPECT_FALSE(ReadImageHeader(lossy.data(), lossy.size(), header));
}

// What a reader and its library hold while they load, besides the image:
// the buffers that grow with the picture, each form against a plain one.
TEST(ImageHeader, CountsWhatTheReadersHoldBesidesThePicture) {
    using namespace testscan;
    constexpr std::int64_t kW = 64;
    constexpr std::int64_t kH = 48;
    constexpr std::int64_t kPixels = kW * kH;
    const auto held = [](const Bytes& file) {
        ImageHeader header;
        const MemorySource source(file.data(), file.size());
        EXPECT_TRUE(ReadImageHeader(source, header));
        return header.readerBytes;
    };
    JpegForm progressive{"", kW, kH, JpegKind::Rgb, true};
    JpegForm separate{"", kW, kH};
    separate.separateScans = true;
    JpegForm turned{"", kW, kH};
    turned.orientation = 6;
    TiffForm oneStrip{"", kW, kH};
    oneStrip.bits = 16;
    oneStrip.compression = COMPRESSION_ADOBE_DEFLATE;
    TiffForm manyStrips = oneStrip;
    manyStrips.rowsPerStrip = 1;
    PngForm interlaced{"", kW, kH, PNG_COLOR_TYPE_RGB, 8, true};
    PngForm plainPng{"", kW, kH, PNG_COLOR_TYPE_RGB, 8};
    struct HeldCase {
        const char* label;
        Bytes file;
        Bytes plain;            // the same picture in the form that holds least
        std::int64_t atLeast;   // bytes more than the plain form holds
    };
    const Bytes baseline = EncodeJpeg(JpegForm{"", kW, kH}, Gradient);
    const HeldCase cases[] = {
        // 64 coefficients of two bytes for each 8 x 8 block of each component.
        {"jpeg_progressive", EncodeJpeg(progressive, Gradient), baseline, 3 * 2 * kPixels},
        {"jpeg_a_scan_a_component", EncodeJpeg(separate, Gradient), baseline, 3 * 2 * kPixels},
        {"jpeg_turned", EncodeJpeg(turned, Gradient), baseline, 3 * kPixels},
        // A strip of 16-bit RGB decoded whole, against one row at a time.
        {"tiff_one_deflate_strip", EncodeTiff(oneStrip, Busy), EncodeTiff(manyStrips, Busy), 5 * kW * kH},
        {"webp_lossless_alpha", EncodeWebp(WebpForm{"", kW, kH, true, true}, Busy),
         EncodeWebp(WebpForm{"", kW, kH, false}, Gradient), 8 * kPixels},
        {"webp_lossy_alpha", EncodeWebp(WebpForm{"", kW, kH, false, true}, Gradient),
         EncodeWebp(WebpForm{"", kW, kH, false}, Gradient), 4 * kPixels + kPixels},
        {"webp_lossless", EncodeWebp(WebpForm{"", kW, kH, true}, Busy), EncodeWebp(WebpForm{"", kW, kH, false}, Gradient),
         4 * kPixels},
        {"png_interlaced", testpng::BuildPng(interlaced), testpng::BuildPng(plainPng), 4 * kPixels},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_GE(held(c.file) - held(c.plain), c.atLeast) << held(c.file) << " against " << held(c.plain);
    }
    // The plain forms hold rows, not pictures.
    for (const Bytes* plain : {&baseline, &cases[3].plain, &cases[4].plain}) {
        EXPECT_LT(held(*plain), std::int64_t{4} << 20);
    }
}

}  // namespace
