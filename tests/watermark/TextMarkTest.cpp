// Texts as QR marks: the symbol, how it fits a cover, the round trip through
// the embedder, the decoder and the reader on damaged copies, and no text
// from pictures that hold none.

#include <qrencode.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/watermark/AttackFixtures.h"
#include "tests/watermark/DecodeFixtures.h"
#include "watermark/Decode.h"
#include "watermark/MarkPeriod.h"
#include "watermark/Registration.h"
#include "watermark/TextMark.h"
#include "watermark/TextRead.h"

using namespace decodetest;

namespace {

const char* LevelName(QrLevel level) {
    switch (level) {
        case QrLevel::L: return "L";
        case QrLevel::M: return "M";
        case QrLevel::Q: return "Q";
        case QrLevel::H: return "H";
    }
    return "?";
}

constexpr QrLevel kLevels[] = {QrLevel::L, QrLevel::M, QrLevel::Q, QrLevel::H};

// Black and white pixels drawn independently, without the fixture mark's
// diagonal rhythm (which is itself a short period).
Picture RandomMark(LONG width, LONG height, unsigned seed) {
    std::mt19937 random(seed);
    return Make(width, height, [&](LONG, LONG) {
        const BYTE v = random() % 2 == 0 ? 255 : 0;
        return testbmp::Rgb{v, v, v};
    });
}

Picture MarkPicture(const QrMark& mark) {
    return Picture{mark.size, mark.size, QrMarkRaster(mark)};
}

// The embedding a command line run does: the default level for the cover.
Picture EmbedText(const Picture& cover, const std::string& text, QrLevel& level) {
    const std::optional<QrLevel> chosen =
        DefaultQrLevel(text.size(), BlockColumnsFor(cover.width), BlockRowsFor(cover.height));
    EXPECT_TRUE(chosen.has_value()) << text;
    level = chosen.value_or(QrLevel::L);
    const std::optional<QrMark> mark = MakeQrMark(text, level);
    EXPECT_TRUE(mark.has_value()) << text;
    if (!mark) return cover;
    return Embedded(cover, MarkPicture(*mark));
}

std::optional<TextMarkRead> ReadBack(const Picture& picture) {
    return ReadTextMark(DecodeBlocks(RgbView::Packed(picture.rgb.data(), picture.width, picture.height)));
}

// --- The symbol ---------------------------------------------------------

TEST(QrMark, CapacityIsWhatTheEncoderTakesAtEveryVersionAndLevel) {
    const std::string filler(3000, 'x');
    for (const QrLevel level : kLevels) {
        for (int version = kQrMinVersion; version <= kQrMaxVersion; ++version) {
            const int capacity = QrTextCapacity(version, level);
            const std::unique_ptr<QRcode, void (*)(QRcode*)> full(
                QRcode_encodeData(capacity, reinterpret_cast<const unsigned char*>(filler.data()), version,
                                  static_cast<QRecLevel>(level)),
                QRcode_free);
            ASSERT_TRUE(full) << LevelName(level) << version;
            EXPECT_EQ(full->version, version) << LevelName(level) << version;
            const std::unique_ptr<QRcode, void (*)(QRcode*)> over(
                QRcode_encodeData(capacity + 1, reinterpret_cast<const unsigned char*>(filler.data()), version,
                                  static_cast<QRecLevel>(level)),
                QRcode_free);
            if (over) {
                EXPECT_GT(over->version, version) << LevelName(level) << version;
            }
        }
    }
}

TEST(QrMark, SymbolHasItsQuietZoneFindersAndSmallestVersion) {
    struct Case {
        std::string text;
        QrLevel level;
        int version;
    };
    const Case cases[] = {
        {"A", QrLevel::H, 1},
        {std::string(17, 'a'), QrLevel::L, 1},
        {std::string(18, 'a'), QrLevel::L, 2},
        {std::string(2953, 'z'), QrLevel::L, 40},
        {"複製番号 0042", QrLevel::M, 2},  // 17 bytes of UTF-8
    };
    for (const Case& c : cases) {
        const std::optional<QrMark> mark = MakeQrMark(c.text, c.level);
        ASSERT_TRUE(mark.has_value()) << c.text.size();
        EXPECT_EQ(mark->version, c.version);
        EXPECT_EQ(mark->size, 21 + 4 * c.version);
        EXPECT_EQ(QrVersionOfMarkSize(mark->size), c.version);
        ASSERT_EQ(mark->plane.size(), static_cast<std::size_t>(mark->size * mark->size));
        const LONG n = mark->size;
        auto at = [&](LONG x, LONG y) { return mark->plane[static_cast<std::size_t>(y * n + x)]; };
        for (LONG k = 0; k < n; ++k) {
            for (LONG q = 0; q < 2; ++q) {
                EXPECT_EQ(at(k, q), 1);
                EXPECT_EQ(at(q, k), 1);
                EXPECT_EQ(at(k, n - 1 - q), 1);
                EXPECT_EQ(at(n - 1 - q, k), 1);
            }
        }
        // The top-left finder: dark corner, light ring, dark core; the separator light.
        EXPECT_EQ(at(2, 2), 0);
        EXPECT_EQ(at(3, 3), 1);
        EXPECT_EQ(at(5, 5), 0);
        EXPECT_EQ(at(9, 9), 1);
        EXPECT_EQ(at(n - 3, 2), 0);  // top-right finder's corner
        EXPECT_EQ(at(2, n - 3), 0);  // bottom-left finder's corner
    }
    EXPECT_FALSE(MakeQrMark("", QrLevel::M).has_value());
    EXPECT_FALSE(MakeQrMark(std::string(2954, 'z'), QrLevel::L).has_value());
    EXPECT_FALSE(MakeQrMark(std::string(1274, 'z'), QrLevel::H).has_value());
    // Bytes are taken as they are, a NUL included.
    EXPECT_TRUE(MakeQrMark(std::string("a\0b", 3), QrLevel::M).has_value());
}

TEST(QrMark, SizesAndVersionsOutsideTheRangeHaveNone) {
    EXPECT_EQ(QrMarkSize(0), 0);
    EXPECT_EQ(QrMarkSize(41), 0);
    EXPECT_EQ(QrMarkSize(40), 181);
    for (const LONG size : {0, 21, 24, 26, 185, -25}) EXPECT_EQ(QrVersionOfMarkSize(size), 0) << size;
    EXPECT_EQ(QrTextCapacity(0, QrLevel::L), 0);
    EXPECT_EQ(QrVersionFor(2954, QrLevel::L), 0);
}

// --- How a text fits a cover ---------------------------------------------

TEST(QrFit, DefaultLevelAimsAtFourTilesAndFallsBackToMThenL) {
    struct Case {
        LONG coverWidth;
        LONG coverHeight;
        std::size_t bytes;
        std::optional<QrLevel> level;
    };
    // 640 x 480 is 160 x 120 blocks: four tiles each way up to 30 modules
    // (version 2), two up to 60 (version 9).
    const Case cases[] = {
        {640, 480, 14, QrLevel::H},   // H at version 2
        {640, 480, 15, QrLevel::Q},   // H needs version 3 (33 > 30)
        {640, 480, 21, QrLevel::M},   // Q needs version 3
        {640, 480, 60, QrLevel::M},   // M at version 4: three tiles down, still at least M
        {640, 480, 180, QrLevel::M},  // M at version 9: two tiles
        {640, 480, 181, QrLevel::L},  // only L has two tiles (version 9 holds 230)
        {640, 480, 230, QrLevel::L},
        {640, 480, 231, std::nullopt},
        {99, 400, 1, std::nullopt},   // 25 blocks across: no two tiles of the smallest symbol
        {100, 100, 7, std::nullopt},  // 25 x 25 blocks: one tile of the smallest symbol
        {200, 200, 7, QrLevel::M},
        {400, 400, 7, QrLevel::H},
        {640, 480, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<QrLevel> level = DefaultQrLevel(c.bytes, BlockColumnsFor(c.coverWidth), BlockRowsFor(c.coverHeight));
        EXPECT_EQ(level.has_value(), c.level.has_value()) << c.coverWidth << "x" << c.coverHeight << " " << c.bytes;
        if (level && c.level) {
            EXPECT_EQ(*level, *c.level) << c.coverWidth << "x" << c.coverHeight << " " << c.bytes;
        }
    }
}

TEST(QrFit, LongestTextPerLevelOfTheSampleCoverSize) {
    // 160 x 120 blocks: version 9 (57 modules) is the largest with two tiles.
    EXPECT_EQ(LongestQrText(QrLevel::L, 160, 120), 230);
    EXPECT_EQ(LongestQrText(QrLevel::M, 160, 120), 180);
    EXPECT_EQ(LongestQrText(QrLevel::Q, 160, 120), 130);
    EXPECT_EQ(LongestQrText(QrLevel::H, 160, 120), 98);
    EXPECT_EQ(LongestQrText(QrLevel::L, 49, 400), 0);
    EXPECT_EQ(LongestQrText(QrLevel::L, 50, 50), 17);
    EXPECT_TRUE(QrTextFits(230, QrLevel::L, 160, 120));
    EXPECT_FALSE(QrTextFits(231, QrLevel::L, 160, 120));
    EXPECT_FALSE(QrTextFits(0, QrLevel::L, 160, 120));
}

// --- Round trips ------------------------------------------------------------

const std::string kAscii = "ID 0042 https://example.org/c/7";
const std::string kJapanese = "複製番号四十二・山田様";
const std::string kSixty = "Lot 2026-12-20 / copy 000137 of 000500 / for: R. Lindqvist";  // padded below

std::string Sixty() {
    std::string text = kSixty;
    while (text.size() < 60) text += '.';
    return text.substr(0, 60);
}

struct Attack {
    const char* name;
    std::function<std::optional<Picture>(const Picture&)> apply;
};

const Attack kAttacks[] = {
    {"none", [](const Picture& p) { return std::optional<Picture>(p); }},
    {"crop 37,21", [](const Picture& p) { return std::optional<Picture>(Crop(p, 37, 21)); }},
    {"crop 2,3 and 121,77 off the far sides", [](const Picture& p) { return std::optional<Picture>(Crop(p, 2, 3, 121, 77)); }},
    {"crop 203,150", [](const Picture& p) { return std::optional<Picture>(Crop(p, 203, 150, 1, 2)); }},
    {"JPEG q50", [](const Picture& p) { return JpegCopy(p, 50); }},
    {"crop 13,6 then JPEG q50", [](const Picture& p) { return JpegCopy(Crop(p, 13, 6), 50); }},
    {"noise sigma 16", [](const Picture& p) { return std::optional<Picture>(Noisy(p, 16.0, 5)); }},
    {"blur 0.6 then JPEG q50", [](const Picture& p) { return JpegCopy(Blurred(p, 0.6), 50); }},
    {"blur 0.6", [](const Picture& p) { return std::optional<Picture>(Blurred(p, 0.6)); }},
};

struct RoundTripCover {
    Scene scene;
    LONG width;
    LONG height;
};

const RoundTripCover kRoundTripCovers[] = {
    {Scene::Waves, 640, 480},
    {Scene::Edges, 803, 611},
    {Scene::Gradient, 1031, 777},
};

TEST(TextRoundTrip, TextsComeBackByteForByteFromDamagedCopies) {
    if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg and djpeg (libjpeg-turbo-progs) are not installed";
    const std::string texts[] = {kAscii, kJapanese, Sixty()};
    unsigned seed = 1;
    for (const RoundTripCover& c : kRoundTripCovers) {
        const Picture cover = Cover(c.scene, c.width, c.height, seed++);
        for (const std::string& text : texts) {
            QrLevel level = QrLevel::M;
            const Picture marked = EmbedText(cover, text, level);
            const int version = QrVersionFor(text.size(), level);
            for (const Attack& attack : kAttacks) {
                const std::optional<Picture> copy = attack.apply(marked);
                ASSERT_TRUE(copy.has_value()) << attack.name;
                const std::optional<TextMarkRead> read = ReadBack(*copy);
                const std::string where = std::string(SceneName(c.scene)) + " " + std::to_string(c.width) + "x" +
                                          std::to_string(c.height) + ", " + std::to_string(text.size()) +
                                          " bytes, " + attack.name;
                ASSERT_TRUE(read.has_value()) << where;
                EXPECT_EQ(read->text, text) << where;
                EXPECT_EQ(read->level, level) << where;
                EXPECT_EQ(read->version, version) << where;
                EXPECT_EQ(read->size, QrMarkSize(version)) << where;
            }
        }
    }
}

// A crop may start at any pixel: each of the 16 offsets within a block, at
// block shifts that move the symbol's start around the fold.
TEST(TextRoundTrip, CropsAtEveryOffsetWithinABlock) {
    const Picture cover = Cover(Scene::Waves, 643, 487, 21);
    QrLevel level = QrLevel::M;
    const Picture marked = EmbedText(cover, kJapanese, level);
    for (LONG dy = 0; dy < 4; ++dy) {
        for (LONG dx = 0; dx < 4; ++dx) {
            const LONG left = dx + 4 * (7 * dx + 3 * dy);
            const LONG top = dy + 4 * (5 * dy + dx);
            const std::optional<TextMarkRead> read = ReadBack(Crop(marked, left, top, 3 - dx, dy));
            ASSERT_TRUE(read.has_value()) << left << "," << top;
            EXPECT_EQ(read->text, kJapanese) << left << "," << top;
        }
    }
}

TEST(TextRoundTrip, EveryLevelReadsBackAsItsOwn) {
    const Picture cover = Cover(Scene::Waves, 700, 500, 9);
    for (const QrLevel level : kLevels) {
        const std::optional<QrMark> mark = MakeQrMark("level check", level);
        ASSERT_TRUE(mark.has_value());
        const std::optional<TextMarkRead> read = ReadBack(Embedded(cover, MarkPicture(*mark)));
        ASSERT_TRUE(read.has_value()) << LevelName(level);
        EXPECT_EQ(read->text, "level check");
        EXPECT_EQ(read->level, level);
        EXPECT_EQ(read->version, mark->version);
    }
}

// What extract --text does with a copy whose plane as it is gives no text:
// registered, and the first candidate whose plane reads.
std::optional<TextMarkRead> ReadRegistered(const Picture& copy) {
    if (std::optional<TextMarkRead> read = ReadBack(copy)) return read;
    const RegisterDecodeResult r = RegisterAndDecode(RgbView::Packed(copy.rgb.data(), copy.width, copy.height), RegisterTarget{});
    for (const RegisteredDecode& candidate : r.candidates) {
        if (std::optional<TextMarkRead> read = ReadTextMark(candidate.plane)) return read;
    }
    return std::nullopt;
}

TEST(TextRoundTrip, TextsComeBackFromRotatedRescaledAndScannedCopies) {
    using attacktest::Interpolation;
    if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg and djpeg (libjpeg-turbo-progs) are not installed";
    const Attack attacks[] = {
        {"rotate 2 degrees", [](const Picture& p) { return std::optional<Picture>(attacktest::Rotated(p, 2.0, Interpolation::Bilinear)); }},
        {"rotate -2 degrees, bicubic", [](const Picture& p) { return std::optional<Picture>(attacktest::Rotated(p, -2.0, Interpolation::Bicubic)); }},
        {"rescale 1.5", [](const Picture& p) { return std::optional<Picture>(attacktest::Rescaled(p, 1.5, Interpolation::Bicubic)); }},
        {"print and scan at 2 scan pixels a pixel", [](const Picture& p) { return attacktest::PrintedAndScanned(p, attacktest::PrintScan{}); }},
    };
    // On the edges cover, registration without the mark takes the copy for
    // a turned one: the reader finds the symbol in the turned fold.
    for (const RoundTripCover& c : {RoundTripCover{Scene::Waves, 640, 480}, RoundTripCover{Scene::Edges, 803, 611}}) {
        const Picture cover = Cover(c.scene, c.width, c.height, 31);
        for (const std::string& text : {kAscii, kJapanese, Sixty()}) {
            QrLevel level = QrLevel::M;
            const Picture marked = EmbedText(cover, text, level);
            for (const Attack& attack : attacks) {
                const std::optional<Picture> copy = attack.apply(marked);
                ASSERT_TRUE(copy.has_value()) << attack.name;
                const std::optional<TextMarkRead> read = ReadRegistered(*copy);
                ASSERT_TRUE(read.has_value()) << SceneName(c.scene) << ", " << text.size() << " bytes, " << attack.name;
                EXPECT_EQ(read->text, text) << attack.name;
                EXPECT_EQ(read->level, level) << attack.name;
            }
        }
    }
}

// The evidence of a clean copy, tiled from a mark's plane: +100 for 1, -100 for 0.
DecodedPlane TiledPlane(const QrMark& mark, LONG columns, LONG rows, LONG shiftX, LONG shiftY) {
    DecodedPlane plane;
    plane.blockColumns = columns;
    plane.blockRows = rows;
    plane.evidence.resize(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
    for (LONG j = 0; j < rows; ++j) {
        for (LONG i = 0; i < columns; ++i) {
            const std::size_t m = static_cast<std::size_t>(((j + shiftY) % mark.size) * mark.size + (i + shiftX) % mark.size);
            plane.evidence[static_cast<std::size_t>(j * columns + i)] = mark.plane[m] != 0 ? 100 : -100;
        }
    }
    return plane;
}

// Wrong modules where the reader looks for the symbol's fixed parts (a
// finder's diagonal, the separator's corner, a timing row, the quiet zone)
// are set right before the read; data modules are the error correction's.
TEST(TextRoundTrip, WrongFixedModulesDoNotStopTheRead) {
    const std::optional<QrMark> mark = MakeQrMark("fixed parts", QrLevel::H);
    ASSERT_TRUE(mark.has_value());
    const LONG n = mark->size;
    DecodedPlane plane = TiledPlane(*mark, 3 * n + 5, 2 * n + 9, 7, 3);
    // Module (x, y) of the mark, in every tile.
    const auto flip = [&](LONG x, LONG y) {
        for (LONG j = 0; j < plane.blockRows; ++j) {
            for (LONG i = 0; i < plane.blockColumns; ++i) {
                if ((i + 7) % n == x && (j + 3) % n == y) plane.evidence[static_cast<std::size_t>(j * plane.blockColumns + i)] *= -1;
            }
        }
    };
    flip(9, 9);      // the separator's corner, on the finder's diagonal
    flip(4, 4);      // the finder's light ring
    flip(12, 8);     // the timing row
    flip(0, 20);     // the quiet zone
    flip(n - 6, 5);  // the top-right finder's core
    const std::optional<TextMarkRead> read = ReadTextMark(plane);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->text, "fixed parts");
    EXPECT_EQ(read->shiftX, n - 7);
    EXPECT_EQ(read->shiftY, n - 3);
    EXPECT_LT(read->moduleAgreement, 1.0);
}

// A plane that holds the symbol turned, mirrored or inverted reads too, and
// says which form it was in.
TEST(TextRoundTrip, TurnedMirroredAndInvertedFoldsRead) {
    const std::optional<QrMark> mark = MakeQrMark("any way up", QrLevel::Q);
    ASSERT_TRUE(mark.has_value());
    const LONG n = mark->size;
    struct Case {
        const char* name;
        std::function<std::pair<LONG, LONG>(LONG, LONG)> from;  // fold pixel -> mark pixel
        bool inverted;
    };
    const Case cases[] = {
        {"as embedded", [](LONG x, LONG y) { return std::pair<LONG, LONG>{x, y}; }, false},
        {"a quarter turn", [&](LONG x, LONG y) { return std::pair<LONG, LONG>{y, n - 1 - x}; }, false},
        {"half a turn", [&](LONG x, LONG y) { return std::pair<LONG, LONG>{n - 1 - x, n - 1 - y}; }, false},
        {"mirrored and inverted", [&](LONG x, LONG y) { return std::pair<LONG, LONG>{n - 1 - x, y}; }, true},
        {"inverted", [](LONG x, LONG y) { return std::pair<LONG, LONG>{x, y}; }, true},
    };
    for (const Case& c : cases) {
        DecodedPlane plane;
        plane.blockColumns = 2 * n + 11;
        plane.blockRows = 2 * n + 3;
        for (LONG j = 0; j < plane.blockRows; ++j) {
            for (LONG i = 0; i < plane.blockColumns; ++i) {
                const auto [mx, my] = c.from((i + 5) % n, (j + 9) % n);
                const bool one = (mark->plane[static_cast<std::size_t>(my * n + mx)] != 0) != c.inverted;
                plane.evidence.push_back(one ? 80 : -80);
            }
        }
        const std::optional<TextMarkRead> read = ReadTextMark(plane);
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(read->text, "any way up") << c.name;
        EXPECT_EQ(read->form == 0, std::string(c.name) == "as embedded") << c.name << ": form " << read->form;
    }
}

// --- No text where there is none -------------------------------------------

// Over a few hundred pictures of several kinds, clean and damaged: unmarked
// covers (plain and halftoned with an all-zero or all-one plane), covers
// marked with pictures, and crops that keep less than one symbol. A wrong
// text is a failure; so is any text at all.
TEST(TextFalseReads, PicturesWithoutATextGiveNone) {
    const Scene scenes[] = {Scene::Gradient, Scene::Waves, Scene::Dark, Scene::Bright, Scene::Saturated, Scene::Edges};
    int cases = 0;
    int reads = 0;
    unsigned seed = 100;
    // The sanitizer run (DOTVEIL_TEST_QUICK) reads a fifth of the pictures.
    const char* quick = std::getenv("DOTVEIL_TEST_QUICK");
    const int rounds = quick != nullptr && *quick != '\0' && *quick != '0' ? 1 : 5;
    for (int round = 0; round < rounds; ++round) {
        for (const Scene scene : scenes) {
            const LONG width = 320 + 37 * round;
            const LONG height = 240 + 23 * round;
            const Picture cover = Cover(scene, width, height, seed++);
            std::vector<Picture> pictures;
            pictures.push_back(cover);
            pictures.push_back(Embedded(cover, Make(1, 1, [](LONG, LONG) { return testbmp::Rgb{0, 0, 0}; })));
            pictures.push_back(Embedded(cover, Make(1, 1, [](LONG, LONG) { return testbmp::Rgb{255, 255, 255}; })));
            // Picture marks of QR-like sizes, busy and smooth.
            for (const LONG size : {25, 29, 33, 37}) pictures.push_back(Embedded(cover, Mark(size, size, seed++)));
            pictures.push_back(Embedded(cover, Make(33, 33, [](LONG x, LONG y) {
                const BYTE v = (x / 6 + y / 5) % 2 == 0 ? 255 : 0;
                return testbmp::Rgb{v, v, v};
            })));
            pictures.push_back(Embedded(cover, Mark(64, 48, seed++)));
            // A text mark cut down to less than one symbol each way.
            const std::optional<QrMark> qr = MakeQrMark("cut away", QrLevel::M);
            const Picture marked = Embedded(cover, MarkPicture(*qr));
            pictures.push_back(Crop(marked, 0, 0, width - 4 * (qr->size - 6), height - 4 * (qr->size - 6)));
            for (const Picture& picture : pictures) {
                for (const bool damaged : {false, true}) {
                    const Picture copy = damaged ? Noisy(Blurred(picture, 0.5), 8.0, seed++) : picture;
                    ++cases;
                    const std::optional<TextMarkRead> read = ReadBack(copy);
                    if (read) {
                        ++reads;
                        ADD_FAILURE() << SceneName(scene) << " round " << round << ": read '" << read->text << "'";
                    }
                }
            }
        }
    }
    EXPECT_EQ(reads, 0) << "of " << cases;
    RecordProperty("cases", cases);
}

// Registration makes more planes to read: a rotated or rescaled copy of a
// picture without a text gives none from any of its candidates either.
TEST(TextFalseReads, RegisteredCopiesWithoutATextGiveNone) {
    using attacktest::Interpolation;
    int cases = 0;
    unsigned seed = 500;
    for (const Scene scene : {Scene::Gradient, Scene::Waves, Scene::Edges, Scene::Saturated}) {
        const Picture cover = Cover(scene, 480, 360, seed++);
        for (const Picture& picture : {cover, Embedded(cover, Mark(64, 48, seed++)), Embedded(cover, Mark(33, 33, seed++))}) {
            for (const Picture& copy : {attacktest::Rotated(picture, 2.0, Interpolation::Bilinear),
                                        attacktest::Rescaled(picture, 1.5, Interpolation::Bicubic)}) {
                ++cases;
                const std::optional<TextMarkRead> read = ReadRegistered(copy);
                EXPECT_FALSE(read.has_value()) << SceneName(scene) << ": read '" << read->text << "'";
            }
        }
    }
    RecordProperty("cases", cases);
}

TEST(TextFalseReads, TinyAndEmptyPlanesGiveNone) {
    DecodedPlane empty;
    EXPECT_FALSE(ReadTextMark(empty).has_value());
    EXPECT_FALSE(ReadTextMarkAt(empty, 25).has_value());
    const Picture cover = Cover(Scene::Waves, 90, 70, 3);
    EXPECT_FALSE(ReadBack(cover).has_value());
    const DecodedPlane plane = DecodeBlocks(RgbView::Packed(cover.rgb.data(), cover.width, cover.height));
    EXPECT_FALSE(ReadTextMarkAt(plane, 24).has_value());  // no QR size
    EXPECT_FALSE(ReadTextMarkAt(plane, 25).has_value());
}

// --- The blind tile period of picture marks ------------------------------------

TEST(MarkPeriod, FoundForPictureMarksOfManySizesAndDamage) {
    struct Case {
        Scene scene;
        LONG width;
        LONG height;
        LONG markWidth;
        LONG markHeight;
        bool smooth;
        bool jpeg;
    };
    const Case cases[] = {
        {Scene::Waves, 640, 480, 64, 64, false, false},  {Scene::Edges, 641, 479, 37, 23, false, false},
        {Scene::Gradient, 500, 333, 5, 7, false, false}, {Scene::Waves, 640, 480, 64, 48, true, false},
        {Scene::Saturated, 603, 397, 40, 30, true, false}, {Scene::Waves, 640, 480, 64, 64, false, true},
        {Scene::Edges, 777, 555, 48, 40, true, true},
        {Scene::Edges, 803, 611, 37, 37, false, true},  // an odd period under JPEG's even 8 x 8 grid
    };
    for (const Case& c : cases) {
        const Picture mark = c.smooth ? Make(c.markWidth, c.markHeight, [&](LONG x, LONG y) {
            // A logo-like mark: a disc and a bar on light ground.
            const double dx = x - c.markWidth / 3.0;
            const double dy = y - c.markHeight / 2.0;
            const bool dark = dx * dx + dy * dy < c.markHeight * c.markHeight / 9.0 || (x > 2 * c.markWidth / 3 && y % 12 < 5);
            const BYTE v = dark ? 0 : 255;
            return testbmp::Rgb{v, v, v};
        })
                                      : RandomMark(c.markWidth, c.markHeight, static_cast<unsigned>(c.markWidth));
        Picture copy = Embedded(Cover(c.scene, c.width, c.height, 7), mark);
        if (c.jpeg) {
            if (!HaveJpegTools()) continue;
            copy = JpegCopy(Blurred(Crop(copy, 9, 14), 0.6), 50).value();
        }
        const DecodedPlane plane = DecodeBlocks(RgbView::Packed(copy.rgb.data(), copy.width, copy.height));
        const std::optional<MarkPeriod> period = FindMarkPeriod(plane);
        ASSERT_TRUE(period.has_value()) << c.markWidth << "x" << c.markHeight;
        EXPECT_EQ(period->width, c.markWidth) << c.markWidth << "x" << c.markHeight << (c.jpeg ? " jpeg" : "");
        EXPECT_EQ(period->height, c.markHeight) << c.markWidth << "x" << c.markHeight << (c.jpeg ? " jpeg" : "");
    }
}

// A JPEG copy's errors keep to its 8 x 8 pixel grid, 2 x 2 blocks, so even
// lags agree a little better than odd ones: the period 37 must still win
// over 74.
TEST(MarkPeriod, AnOddPeriodUnderJpegIsNotTakenForItsDouble) {
    if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg and djpeg (libjpeg-turbo-progs) are not installed";
    const std::optional<QrMark> mark = MakeQrMark(kJapanese, QrLevel::H);
    ASSERT_TRUE(mark.has_value());
    ASSERT_EQ(mark->size, 37);
    const Picture marked = Embedded(Cover(Scene::Edges, 803, 611, 1), MarkPicture(*mark));
    const std::optional<Picture> copy = JpegCopy(Blurred(marked, 0.6), 50);
    ASSERT_TRUE(copy.has_value());
    const std::optional<MarkPeriod> period = FindMarkPeriod(DecodeBlocks(RgbView::Packed(copy->rgb.data(), copy->width, copy->height)));
    ASSERT_TRUE(period.has_value());
    EXPECT_EQ(period->width, 37);
    EXPECT_EQ(period->height, 37);
}

TEST(MarkPeriod, NoneOnUnmarkedPicturesOrMarksTooLargeToRepeat) {
    // Smooth and noisy, plain and halftoned without a mark (every block bit 0).
    for (const Scene scene : {Scene::Gradient, Scene::Waves, Scene::Edges, Scene::Dark}) {
        for (const double noise : {0.0, 3.0}) {
            const Picture cover = Cover(scene, 401, 305, 4, noise);
            for (const Picture& picture : {cover, Embedded(cover, Make(1, 1, [](LONG, LONG) { return testbmp::Rgb{}; }))}) {
                const DecodedPlane plane = DecodeBlocks(RgbView::Packed(picture.rgb.data(), picture.width, picture.height));
                const std::optional<MarkPeriod> period = FindMarkPeriod(plane);
                EXPECT_FALSE(period.has_value()) << SceneName(scene) << " noise " << noise << ": " << period->width << "x"
                                                 << period->height << " " << period->agreementAcross << " "
                                                 << period->agreementDown;
            }
        }
    }
    // 101 x 77 blocks: an 80-wide mark does not repeat over a quarter of the plane.
    const Picture marked = Embedded(Cover(Scene::Waves, 401, 305, 4), RandomMark(80, 20, 3));
    const DecodedPlane plane = DecodeBlocks(RgbView::Packed(marked.rgb.data(), marked.width, marked.height));
    EXPECT_FALSE(FindMarkPeriod(plane).has_value());
    EXPECT_FALSE(FindMarkPeriod(DecodedPlane{}).has_value());
}

}  // namespace
