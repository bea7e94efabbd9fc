// The public library: the same bytes and figures as the core's own entries
// (so as the command line's), views of any stride read in place, and every
// failure as one dotveil::Error of the right kind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dotveil/dotveil.h"
#include "image/Dib.h"
#include "image/RgbRaster.h"
#include "tests/watermark/DecodeFixtures.h"
#include "watermark/Combine.h"
#include "watermark/Detection.h"
#include "watermark/Embed.h"

using namespace decodetest;

namespace {

// The view borrows the picture's pixels, so the picture must outlive it. A temporary is fine only
// within the full expression that uses the view. Rows are packed at 3 bytes a pixel, and the width
// is widened before it is multiplied.
dotveil::ImageView ViewOf(const Picture& p) { return {p.rgb.data(), p.width, p.height, 3 * std::ptrdiff_t{p.width}}; }

// The core's embedding through the window's bitmap records.
Bytes CoreEmbedded(const Picture& cover, const Picture& mark) {
    // The core works on bitmap records, whose rows are padded to 4 bytes and stored as blue,
    // green, red. Both pictures are therefore converted on the way in, and the cover is converted
    // back on the way out.
    DibImage c = MakeDib24(cover.width, cover.height);
    DibImage m = MakeDib24(mark.width, mark.height);
    RgbToDib(cover.rgb.data(), cover.width, cover.height, c.pBits.get());
    RgbToDib(mark.rgb.data(), mark.width, mark.height, m.pBits.get());
    // The cover record is changed in place, which is why the result is read from c afterwards.
    EmbedWatermarkIntoCover(c, m);
    Bytes rgb(cover.rgb.size());
    DibToRgb(c.pBits.get(), cover.width, cover.height, rgb.data());
    return rgb;
}

// The process id in the folder name keeps test processes that run at the same time apart. The
// folder is created on each call, so a path can still be asked for after an earlier test has
// removed the folder. Only the folder is made, not the file.
std::filesystem::path Scratch(const char* name) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dotveil-lib-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
}

TEST(Library, EmbedSaveLoadExtractAsTheCoreDoes) {
    const Picture mark = Mark(37, 29, 5);
    const Picture cover = Cover(Scene::Waves, 401, 347, 2);
    const dotveil::Image marked = dotveil::Embed(ViewOf(cover), ViewOf(mark));
    // The reference comes from the core's own call on the same pictures, so a single differing
    // byte fails the test.
    EXPECT_EQ(marked.pixels, CoreEmbedded(cover, mark));

    // Both formats are lossless, so the loaded pixels must equal the saved ones exactly.
    for (const dotveil::Format format : {dotveil::Format::Png, dotveil::Format::Bmp}) {
        const std::filesystem::path path = Scratch(format == dotveil::Format::Png ? "m.png" : "m.bmp");
        dotveil::SaveOptions save;
        save.format = format;
        dotveil::Save(path, marked, save);
        const dotveil::Image back = dotveil::Load(path);
        EXPECT_EQ(back.pixels, marked.pixels);
        std::filesystem::remove(path);
    }

    // The same marked pixels now go through the library and through the core's Detect. The options
    // on the two sides must describe the same search, or the figures could differ without either
    // being wrong.
    dotveil::ExtractOptions options;
    options.mark = ViewOf(mark);
    const dotveil::Extraction e = dotveil::Extract(marked, options);
    // The core takes the mark as a raw pointer, so this buffer has to stay alive until Detect has
    // returned.
    const Bytes plane = MarkPlane(mark);
    DetectOptions detect;
    detect.target = DetectTarget::Mark;
    detect.markPlane = plane.data();
    detect.markWidth = mark.width;
    detect.markHeight = mark.height;
    const Detection d = Detect(RgbView::Packed(marked.pixels.data(), marked.width, marked.height), detect);
    // Guards the optional values that are dereferenced below.
    ASSERT_TRUE(e.decision && d.statistic);
    EXPECT_EQ(*e.decision, dotveil::Decision::Found);
    // Floating-point figures are compared exactly and without a tolerance: both sides should run
    // the same calculation on the same input.
    EXPECT_EQ(*e.bitErrorRate, d.errors->bitErrorRate);
    EXPECT_EQ(*e.falseAlarmProbability, d.statistic->falseAlarmProbability);
    EXPECT_EQ(e.alignments, d.alignments);
    // The form of std::equal with both end iterators also compares the lengths, so a shorter plane
    // cannot pass as a matching beginning.
    EXPECT_TRUE(std::equal(e.plane.begin(), e.plane.end(), d.plane.evidence.begin(), d.plane.evidence.end()));
    EXPECT_TRUE(std::equal(e.folded.begin(), e.folded.end(), d.folded->evidence.begin(), d.folded->evidence.end()));
    ASSERT_TRUE(e.markSize);
    EXPECT_EQ(e.markSize->first, mark.width);
    EXPECT_FALSE(e.registration);
    EXPECT_EQ(dotveil::EvidencePicture(e.folded, e.foldWidth, e.foldHeight).pixels, FoldPicture(*d.folded));
}

// A view whose rows lie further apart than their pixels reads as packed rows do.
TEST(Library, StridedViewsReadInPlace) {
    const Picture cover = Cover(Scene::Edges, 103, 97, 6);
    const Picture mark = Mark(13, 11, 4);
    const std::size_t row = 3 * static_cast<std::size_t>(cover.width);
    // A row of 103 pixels takes 309 bytes, so the stride is 314. The 5 spare bytes hold 0xCD and
    // would show up as wrong pixels if any code stepped by the width instead of the stride.
    const std::size_t stride = row + 5;
    Bytes wide(stride * static_cast<std::size_t>(cover.height), 0xCD);
    for (LONG y = 0; y < cover.height; ++y) {
        // Copies the pixels only and leaves the filler at the end of each row in place.
        std::copy_n(cover.At(0, y), row, wide.data() + stride * static_cast<std::size_t>(y));
    }
    const dotveil::ImageView strided{wide.data(), cover.width, cover.height, static_cast<std::ptrdiff_t>(stride)};
    const dotveil::Image a = dotveil::Embed(ViewOf(cover), ViewOf(mark));
    // Embedding, revealing and capacity are checked one by one, each against the packed view of
    // the same cover.
    EXPECT_EQ(dotveil::Embed(strided, ViewOf(mark)).pixels, a.pixels);
    EXPECT_EQ(dotveil::Reveal(strided).pixels, dotveil::Reveal(ViewOf(cover)).pixels);
    EXPECT_EQ(dotveil::Capacity(strided).counts, dotveil::Capacity(ViewOf(cover)).counts);
}

TEST(Library, TextRoundTripAndCapacity) {
    const Picture cover = Cover(Scene::Waves, 480, 400, 9);
    // Blocks are 4 pixels wide, so 480 pixels make 120 columns, and the heat map has one pixel for
    // each column.
    const dotveil::CapacityReport capacity = dotveil::Capacity(ViewOf(cover));
    EXPECT_EQ(capacity.blockColumns, 120);
    EXPECT_EQ(capacity.heatMap.width, 120);
    // Stops the test early if the cover has little room, since the rest embeds a text and builds
    // an oversized one from this figure.
    ASSERT_GT(capacity.texts[0].longest, 10);
    // The last three characters take three bytes each in UTF-8, so the round trip also covers text
    // beyond ASCII.
    const std::string text = "Dotveil テスト";
    const dotveil::Image marked = dotveil::EmbedText(ViewOf(cover), text);
    dotveil::ExtractOptions options;
    options.text = true;
    const dotveil::Extraction e = dotveil::Extract(marked, options);
    ASSERT_TRUE(e.text);
    EXPECT_EQ(*e.text, text);
    // A decision belongs to a search for a known mark. Reading a text leaves it empty.
    EXPECT_FALSE(e.decision);
    // One character beyond the longest text reported, so the capacity report and the check in
    // EmbedText must agree exactly on the limit for level L.
    const std::string tooLong(static_cast<std::size_t>(capacity.texts[0].longest) + 1, 'x');
    try {
        dotveil::EmbedText(ViewOf(cover), tooLong, dotveil::Ecc::L);
        ADD_FAILURE() << "a text too long was embedded";
    } catch (const dotveil::Error& error) {
        EXPECT_EQ(error.kind(), dotveil::Error::Kind::Usage);
        // The message must name the same limit as the report, so that the caller learns how much
        // would fit.
        EXPECT_NE(std::string(error.what()).find("at most " + std::to_string(capacity.texts[0].longest)),
                  std::string::npos)
            << error.what();
    }
}

// Copies combined: the core's figures, copy for copy; with a text, the text
// of copies framed apart.
TEST(Library, CopiesCombinedAsTheCoreDoes) {
    const Picture mark = Mark(37, 29, 5);
    const Picture print = Embedded(Cover(Scene::Edges, 301, 233, 4), mark);
    // Three noisy copies of one print, two of them cropped by different amounts. Their blocks no
    // longer line up, so combining them requires finding the position of each.
    const Picture shots[] = {Noisy(print, 150, 1), Noisy(Crop(print, 3, 5), 150, 2), Noisy(Crop(print, 0, 2, 7), 150, 3)};
    dotveil::ExtractOptions options;
    options.mark = ViewOf(mark);
    // The core's options below must carry the same threshold, because the decision depends on it.
    options.maxFalseAlarm = 1e-4;
    const dotveil::CombinedExtraction e = dotveil::ExtractCombined({ViewOf(shots[0]), ViewOf(shots[1]), ViewOf(shots[2])}, options);

    const Bytes plane = MarkPlane(mark);
    DetectOptions detect;
    detect.target = DetectTarget::Mark;
    detect.markPlane = plane.data();
    detect.markWidth = mark.width;
    detect.markHeight = mark.height;
    detect.maxFalseAlarm = 1e-4;
    // The order must match the list given to the library: the results for single copies are
    // compared by position.
    const std::vector<RgbView> views = {RgbView::Packed(shots[0].rgb.data(), shots[0].width, shots[0].height),
                                        RgbView::Packed(shots[1].rgb.data(), shots[1].width, shots[1].height),
                                        RgbView::Packed(shots[2].rgb.data(), shots[2].width, shots[2].height)};
    const CombinedDetection core = DetectCombined(views, detect);
    // Checks in one place the optional values that the following lines dereference.
    ASSERT_TRUE(core.errors && core.statistic && e.bitErrorRate && e.falseAlarmProbability && e.decision);
    EXPECT_EQ(*e.bitErrorRate, core.errors->bitErrorRate);
    EXPECT_EQ(*e.blockErrorRate, core.errors->blockErrorRate);
    EXPECT_EQ(*e.falseAlarmProbability, core.statistic->falseAlarmProbability);
    EXPECT_EQ(e.log10FalseAlarm, core.statistic->log10FalseAlarm);
    // The library reports a decision and the core a yes or no, so the test compares whether both
    // say found.
    EXPECT_EQ(*e.decision == dotveil::Decision::Found, core.Found());
    EXPECT_EQ(e.alignments, core.alignments);
    EXPECT_EQ(e.log10Alignments, core.log10Alignments);
    EXPECT_EQ(e.markSize, std::make_pair(mark.width, mark.height));
    // Must hold before the loop indexes the copies.
    ASSERT_EQ(e.copies.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // The cast gives both sides of the comparison a plain bool, whatever type the core stores
        // its flags in.
        EXPECT_EQ(e.copies[k].combined, static_cast<bool>(core.joined[k])) << k;
        EXPECT_EQ(*e.copies[k].alone.bitErrorRate, core.copies[k].errors->bitErrorRate) << k;
        EXPECT_EQ(e.copies[k].alone.alignments, core.copies[k].alignments) << k;
    }
    // The comparison that follows takes only one end iterator and would read past the core's data
    // if that were shorter, so the lengths are asserted first.
    ASSERT_EQ(e.folded.size(), core.folded->evidence.size());
    EXPECT_TRUE(std::equal(e.folded.begin(), e.folded.end(), core.folded->evidence.begin()));
    EXPECT_FALSE(e.text);

    const std::string text = "Dotveil, two copies";
    const dotveil::Image marked = dotveil::EmbedText(ViewOf(Cover(Scene::Waves, 400, 320, 9)), text);
    // Copies the marked pixels into a Picture so that the fixtures' Crop can be used on them. The
    // second copy then starts at another place in the block grid than the first.
    const Picture whole{marked.width, marked.height, Bytes(marked.pixels.begin(), marked.pixels.end())};
    const Picture cropped = Crop(whole, 9, 6, 2, 11);
    dotveil::ExtractOptions asText;
    asText.text = true;
    const dotveil::CombinedExtraction t = dotveil::ExtractCombined({ViewOf(whole), ViewOf(cropped)}, asText);
    ASSERT_TRUE(t.text);
    EXPECT_EQ(*t.text, text);
    EXPECT_FALSE(t.conflict);
    EXPECT_FALSE(t.decision);
    ASSERT_EQ(t.copies.size(), 2u);
    EXPECT_TRUE(t.copies[0].combined && t.copies[1].combined);
    EXPECT_GT(t.copies[1].support, 0);
    // Comparing the optional directly with the text fails cleanly when it is empty, so no separate
    // guard is needed.
    EXPECT_EQ(t.copies[1].alone.text, text);
    // The version counts from 0 here: version 0 has 21 modules a side, and version 3 has 21 + 12 =
    // 33.
    EXPECT_EQ(t.markSize, std::make_pair(21 + 4 * t.version, 21 + 4 * t.version));
    EXPECT_EQ(t.folded.size(), static_cast<std::size_t>(t.foldWidth) * static_cast<std::size_t>(t.foldHeight));
}

TEST(Library, FailuresAreErrorsOfTheirKind) {
    const Picture cover = Cover(Scene::Waves, 64, 64, 1);
    const dotveil::ImageView good = ViewOf(cover);
    const dotveil::ImageView empty{};
    // Scratch creates its own folder but not the one named none, so this path can neither be read
    // nor written.
    const std::string missing = (Scratch("x") / "none" / "y.png").string();
    using Kind = dotveil::Error::Kind;
    struct Case {
        const char* name;
        std::function<void()> call;
        Kind kind;
    };
    // Returns a call to be made later, in the loop. The options are copied into it, while the good
    // view is taken by reference and outlives the loop.
    const auto extract = [&](const dotveil::ExtractOptions& o) { return [&, o] { dotveil::Extract(good, o); }; };
    // Each of these option sets has a single fault: two targets at once, a rate above 1, a NaN,
    // which passes plain comparisons with a bound unless it is tested for, and a width of 0.
    dotveil::ExtractOptions both;
    both.mark = good;
    both.text = true;
    dotveil::ExtractOptions rate;
    rate.maxErrors = 1.5;
    dotveil::ExtractOptions nan;
    nan.maxFalseAlarm = std::nan("");
    dotveil::ExtractOptions size;
    size.markSize = std::make_pair(0, 4);
    const std::string small = Scratch("small.bmp").string();
    dotveil::SaveOptions bmp;
    bmp.format = dotveil::Format::Bmp;
    // The file has to exist before the loop runs, so that loading it can fail only because of the
    // pixel limit.
    dotveil::Save(small, good, bmp);
    dotveil::LoadOptions few;
    // The picture has 4096 pixels and the limit is 4095, so it is exceeded by one.
    few.maxPixels = 64 * 64 - 1;
    // The list of copies is often a temporary in the table below, so the closure keeps its own
    // copy of it.
    const auto combine = [&](std::vector<dotveil::ImageView> copies, const dotveil::ExtractOptions& o) {
        return [copies, o] { dotveil::ExtractCombined(copies, o); };
    };
    dotveil::ExtractOptions asText;
    asText.text = true;
    dotveil::ExtractOptions blind;
    // The empty picture is saved to the unreachable path yet must give Usage, not Save: the
    // arguments are checked before the file is touched. In the last case a row of 64 pixels needs
    // 192 bytes, but the stride is 10.
    const Case cases[] = {
        {"combine one copy", combine({good}, asText), Kind::Usage},
        {"combine nine copies", combine(std::vector<dotveil::ImageView>(9, good), asText), Kind::Usage},
        {"combine an empty copy", combine({good, empty}, asText), Kind::Usage},
        {"combine blind", combine({good, good}, blind), Kind::Usage},
        {"combine at a size", combine({good, good}, [] {
             dotveil::ExtractOptions o;
             o.markSize = std::make_pair(4, 4);
             return o;
         }()), Kind::Usage},
        {"load a missing file", [&] { dotveil::Load(missing); }, Kind::Load},
        {"load more pixels than allowed", [&] { dotveil::Load(small, few); }, Kind::Load},
        {"load bytes that are no picture", [] { dotveil::LoadMemory("nope", 4); }, Kind::Load},
        {"save into a missing folder", [&] { dotveil::Save(missing, good); }, Kind::Save},
        {"save an empty picture", [&] { dotveil::Save(missing, empty); }, Kind::Usage},
        {"embed into an empty cover", [&] { dotveil::Embed(empty, good); }, Kind::Usage},
        {"embed an empty text", [&] { dotveil::EmbedText(good, ""); }, Kind::Usage},
        {"extract a mark and a text", extract(both), Kind::Usage},
        {"extract with a rate above 1", extract(rate), Kind::Usage},
        {"extract with a NaN probability", extract(nan), Kind::Usage},
        {"extract at a size of 0", extract(size), Kind::Usage},
        {"a stride below the row", [&] { dotveil::Reveal({cover.rgb.data(), 64, 64, 10}); }, Kind::Usage},
    };
    // Only the library's own error type is caught. Any other exception escapes and fails the test,
    // and a call that returns normally is reported by name.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const dotveil::Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()), "") << c.name;
        }
    }
    // The failed saves must not have left a file behind or made the folder for it.
    EXPECT_FALSE(std::filesystem::exists(missing));
    // Asking for any name gives back the scratch folder as its parent, and removing that also
    // removes small.bmp.
    std::filesystem::remove_all(Scratch("x").parent_path());
}

}  // namespace
