// The bitmap and PNG writers and the save entry: the bytes of each format,
// through files and streams, with every option.

#include <algorithm>
#include <map>

#include "tests/image/PngChunks.h"
#include "tests/image/SaveTestUtil.h"

using namespace savetest;
using namespace testbmp;

// Each test builds a cover in memory, saves it, reads the result back and checks header fields,
// chunk order, decoded pixels or whole files. Expected pixels are taken from the cover itself,
// either as it holds them or unpacked by DibToRgb, so a mismatch points at the saving side. Where
// options or kinds of stream are compared, a plain save is the reference for the bytes. The
// extension rule and the resolution conversion are checked as pure functions, without touching a
// file.
TEST(ResolveSaveTarget, ExtensionRule) {
    struct Case {
        std::string path;
        std::string ext;
        std::string resolvedPath;
        SaveFormat format;
    };
    // A missing extension gains ".bmp"; a given one leaves the path as it is. Bitmap is chosen
    // when the whole extension equals "bmp" in any letter case, so "bm" and "bmpx" fall to PNG. So
    // does "jpg", which keeps its name although the content is PNG.
    const Case cases[] = {
        {"/d/out", "", "/d/out.bmp", SaveFormat::Bmp},
        {"/d/out.bmp", "bmp", "/d/out.bmp", SaveFormat::Bmp},
        {"/d/out.BMP", "BMP", "/d/out.BMP", SaveFormat::Bmp},
        {"/d/out.Bmp", "Bmp", "/d/out.Bmp", SaveFormat::Bmp},
        {"/d/out.bMp", "bMp", "/d/out.bMp", SaveFormat::Bmp},
        {"/d/out.png", "png", "/d/out.png", SaveFormat::Png},
        {"/d/out.PNG", "PNG", "/d/out.PNG", SaveFormat::Png},
        {"/d/out.jpg", "jpg", "/d/out.jpg", SaveFormat::Png},
        {"/d/out.txt", "txt", "/d/out.txt", SaveFormat::Png},
        {"/d/out.bmpx", "bmpx", "/d/out.bmpx", SaveFormat::Png},
        {"/d/out.bm", "bm", "/d/out.bm", SaveFormat::Png},
    };
    for (const Case& c : cases) {
        const SaveTarget t = ResolveSaveTarget(c.path, c.ext);
        EXPECT_EQ(t.path, c.resolvedPath) << c.path;
        EXPECT_EQ(t.format, c.format) << c.path;
    }
}

TEST_F(SaveTest, BitmapFileLayout) {
    struct Case {
        LONG width;
        LONG height;
        std::size_t fileBytes;
        DWORD rowBytes;
    };
    // Rows are padded to a multiple of 4 bytes. Width 5 needs 15 bytes and takes 16, so the file
    // has 54 + 3 * 16 = 102; width 300 needs exactly 900 and no padding; width 13 needs 39 and
    // takes 40.
    const Case cases[] = {{5, 3, 102, 16}, {300, 200, 54 + 900 * 200, 900}, {13, 17, 54 + 40 * 17, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        BmpFields s;
        s.width = c.width;
        s.height = c.height;
        // The source gets a resolution, a colour count and an unusual type that must not leak into
        // the saved file. The checks below expect 0x4D42 at offset 0 and zeros at 38, 42 and 46,
        // which a writer that copied the source header would fail.
        s.xPelsPerMeter = 3780;
        s.yPelsPerMeter = 3780;
        s.clrUsed = 9;
        s.type = 0x4141;
        // Non-zero alignment bytes go into the source, so the later comparison from offset 54 on
        // is about padding as well as colour: one byte a row at widths 5 and 13, none at 300.
        s.pixels = Rows24(c.width, c.height, Pattern, false, 0x5C);
        const DibImage cover = LoadBytes(BuildBmp(s));
        BITMAPFILEHEADER header;
        const std::string path = Path("out.bmp");
        const SaveError result = SaveDib(SaveTarget{path, SaveFormat::Bmp}, cover, {}, &header);
        ASSERT_TRUE(result.Ok()) << SaveErrorText(result);
        EXPECT_TRUE(SaveErrorText(result).empty());
        const Bytes file = ReadFile(path);
        ASSERT_EQ(file.size(), c.fileBytes);
        const DWORD imageBytes = c.rowBytes * static_cast<DWORD>(c.height);
        EXPECT_EQ(GetWord(file, 0), 0x4D42);
        EXPECT_EQ(GetDword(file, 2), c.fileBytes);
        EXPECT_EQ(GetDword(file, 6), 0u);  // both reserved fields
        EXPECT_EQ(GetDword(file, 10), 54u);
        EXPECT_EQ(GetDword(file, 14), 40u);
        EXPECT_EQ(GetDword(file, 18), static_cast<DWORD>(c.width));
        EXPECT_EQ(GetDword(file, 22), static_cast<DWORD>(c.height));
        EXPECT_EQ(GetWord(file, 26), 1);
        EXPECT_EQ(GetWord(file, 28), 24);
        EXPECT_EQ(GetDword(file, 30), 0u);
        EXPECT_EQ(GetDword(file, 34), imageBytes);
        // Horizontal and vertical resolution, colours used and important colours, all zero when no
        // option asks for a resolution.
        for (std::size_t at : {38u, 42u, 46u, 50u}) EXPECT_EQ(GetDword(file, at), 0u) << at;
        EXPECT_EQ(Bytes(file.begin() + 54, file.end()), PixelBytes(cover));  // rows as held, alignment included
        EXPECT_EQ(header.bfType, 0x4D42);
        EXPECT_EQ(header.bfSize, c.fileBytes);
        EXPECT_EQ(header.bfOffBits, 54u);
        // Both fields are unsigned 16-bit values widened to int before the addition, so the sum
        // cannot wrap and is zero only if each of them is.
        EXPECT_EQ(header.bfReserved1 + header.bfReserved2, 0);
    }
}

TEST_F(SaveTest, EightBitCoverSavesAsTwentyFourBits) {
    const DibImage cover = LoadBytes(Pattern8(13, 17));
    BITMAPFILEHEADER header;
    // The empty extension makes the target "eight.bmp", which is why the file is read back under
    // that name.
    ASSERT_TRUE(SaveDib(ResolveSaveTarget(Path("eight"), ""), cover, {}, &header).Ok());
    const Bytes file = ReadFile(Path("eight.bmp"));
    // Rows of 13 pixels take 40 bytes at 24 bits, giving 734 in all. Kept at 8 bits, the file
    // would have a 1024-byte colour table and 16-byte rows, 1350 bytes, so the size alone tells
    // the two apart.
    EXPECT_EQ(file.size(), 54u + 40u * 17u);
    EXPECT_EQ(GetDword(file, 46), 0u);
    EXPECT_EQ(GetWord(file, 28), 24);
    const DibImage again = LoadBytes(file);
    EXPECT_EQ(PixelBytes(again), PixelBytes(cover));
}

TEST_F(SaveTest, PngDecodesToTheRaster) {
    for (const bool eightBit : {false, true}) {
        SCOPED_TRACE(eightBit ? "from 8-bit" : "from 24-bit");
        const DibImage cover = LoadBytes(eightBit ? Pattern8(13, 17) : Pattern24(13, 17));
        // The 8-bit round also uses an extension that names no image format, so it checks that
        // such a file really holds a PNG.
        const std::string path = Path(eightBit ? "a.txt" : "a.png");
        BITMAPFILEHEADER header;
        const SaveError result = SaveDib(ResolveSaveTarget(path, eightBit ? "txt" : "png"), cover, {}, &header);
        ASSERT_TRUE(result.Ok()) << SaveErrorText(result);
        const DecodedPng png = DecodePng(path);
        EXPECT_EQ(png.width, 13u);
        EXPECT_EQ(png.height, 17u);
        EXPECT_EQ(png.bitDepth, 8);
        EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(png.interlace, PNG_INTERLACE_NONE);
        // Three bytes a pixel with no row padding, 663 bytes here, the same layout as the decoded
        // pixels it is compared with.
        Bytes raster(13 * 17 * 3);
        DibToRgb(cover.pBits.get(), 13, 17, raster.data());
        EXPECT_EQ(png.pixels, raster);
        const std::vector<std::string> chunks = PngChunks(ReadFile(path));
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks.front(), "IHDR");
        EXPECT_EQ(chunks.back(), "IEND");
        // The first and last chunks are checked above and at least three exist, so this covers one
        // chunk or more. Anything but image data between them, such as a resolution or a palette,
        // fails.
        for (std::size_t k = 1; k + 1 < chunks.size(); ++k) EXPECT_EQ(chunks[k], "IDAT");
    }
}

TEST_F(SaveTest, OptionsAndStreamsKeepTheBytes) {
    const DibImage cover = NoiseCover(37, 23);
    BITMAPFILEHEADER header;
    for (const SaveFormat format : {SaveFormat::Bmp, SaveFormat::Png}) {
        SCOPED_TRACE(format == SaveFormat::Bmp ? "bmp" : "png");
        const std::string plain = Path("plain");
        const std::string watched = Path("watched");
        const std::string streamed = Path("streamed");
        ASSERT_TRUE(SaveDib(SaveTarget{plain, format}, cover, {}, &header).Ok());
        // A progress callback that lets the save go on changes no byte and hears of the last row.
        LONG lastDone = 0;
        SaveOptions options;
        // The count of finished rows may repeat or jump but must not go back, since writers may
        // report in batches. Returning false would cancel the save.
        options.progress = [&](LONG done, LONG rows) {
            EXPECT_EQ(rows, 23);
            EXPECT_GE(done, lastDone);
            lastDone = done;
            return true;
        };
        ASSERT_TRUE(SaveDib(SaveTarget{watched, format}, cover, options, &header).Ok());
        EXPECT_EQ(lastDone, 23);
        std::FILE* stream = std::fopen(streamed.c_str(), "wb");
        ASSERT_NE(stream, nullptr);
        const SaveError written = WriteDibToStream(stream, "-", format, cover, SaveOptions{}, &header);
        // Closing comes before the assertion so that a failed write does not leak the stream, and
        // before the comparison because buffered bytes may reach the file only now.
        std::fclose(stream);
        ASSERT_TRUE(written.Ok()) << SaveErrorText(written);
        EXPECT_EQ(ReadFile(watched), ReadFile(plain));
        EXPECT_EQ(ReadFile(streamed), ReadFile(plain));
    }
}

// The bitmap rows go out in large writes straight from the image where the
// stream has a descriptor (a pipe here) and through the stream where it has
// none (memory); either way the bytes are those of the saved file.
TEST_F(SaveTest, TheBitmapIsTheSameThroughEveryKindOfStream) {
    // A row of 701 pixels needs 2103 bytes and takes 2104, so the 503 rows come to 1,058,312
    // bytes.
    const DibImage cover = NoiseCover(701, 503);  // a little over a megabyte: several slices
    BITMAPFILEHEADER header;
    ASSERT_TRUE(SaveDib(SaveTarget{Path("saved.bmp"), SaveFormat::Bmp}, cover, {}, &header).Ok());
    const Bytes saved = ReadFile(Path("saved.bmp"));

    char* memory = nullptr;
    std::size_t memorySize = 0;
    std::FILE* inMemory = ::open_memstream(&memory, &memorySize);
    ASSERT_NE(inMemory, nullptr);
    EXPECT_TRUE(WriteDibToStream(inMemory, "memory", SaveFormat::Bmp, cover, SaveOptions{}, &header).Ok());
    // The buffer pointer and size are valid only after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the test, which frees it.
    std::fclose(inMemory);
    EXPECT_TRUE(Bytes(memory, memory + memorySize) == saved);
    std::free(memory);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Bytes piped;
    // The pipe has to be drained while the save runs: it holds far less than a megabyte, so with
    // nobody reading, the writer would block for good. The loop ends when read returns 0, once the
    // write end is closed.
    std::thread reader([&] {
        BYTE chunk[4096];
        for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;) piped.insert(piped.end(), chunk, chunk + got);
        ::close(ends[0]);
    });
    std::FILE* pipeStream = ::fdopen(ends[1], "wb");
    ASSERT_NE(pipeStream, nullptr);
    EXPECT_TRUE(WriteDibToStream(pipeStream, "pipe", SaveFormat::Bmp, cover, SaveOptions{}, &header).Ok());
    // This also closes the write end, which gives the reader its end of file. It must come before
    // the join, or both threads would wait for each other; after the join, the collected bytes can
    // be read without a race.
    std::fclose(pipeStream);
    reader.join();
    EXPECT_TRUE(piped == saved);
}

TEST_F(SaveTest, FastPngHoldsTheSamePixels) {
    const DibImage cover = NoiseCover(41, 19);
    ASSERT_TRUE(SaveDib(SaveTarget{Path("default.png"), SaveFormat::Png}, cover).Ok());
    SaveOptions fast;
    fast.pngCompressionLevel = 1;
    fast.pngNoFilter = true;
    ASSERT_TRUE(SaveDib(SaveTarget{Path("fast.png"), SaveFormat::Png}, cover, fast).Ok());
    // Different bytes show that the two options reached the encoder; the equal pixels below show
    // that they changed only the encoding.
    EXPECT_NE(ReadFile(Path("fast.png")), ReadFile(Path("default.png")));
    EXPECT_EQ(DecodePng(Path("fast.png")).pixels, DecodePng(Path("default.png")).pixels);
}

// libpng's default limit of a million pixels a side is not the format's.
TEST_F(SaveTest, PngWiderOrTallerThanAMillionPixels) {
    // One pixel over the limit, in each direction by itself. With the other side at 1, the
    // unpacked raster stays at 3,000,003 bytes.
    const struct {
        LONG width;
        LONG height;
    } sizes[] = {{1000001, 1}, {1, 1000001}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        const DibImage cover = LoadBytes(Pattern24(size.width, size.height));
        const SaveError result = SaveDib(SaveTarget{Path("big.png"), SaveFormat::Png}, cover);
        ASSERT_TRUE(result.Ok()) << SaveErrorText(result);
        const DecodedPng png = DecodePng(Path("big.png"));
        EXPECT_EQ(png.width, static_cast<png_uint_32>(size.width));
        EXPECT_EQ(png.height, static_cast<png_uint_32>(size.height));
        Bytes raster(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 3);
        DibToRgb(cover.pBits.get(), size.width, size.height, raster.data());
        EXPECT_TRUE(png.pixels == raster);
    }
}

TEST(PixelsPerMetreOfDpi, RoundsToTheNearest) {
    // The expected value is dpi / 0.0254, rounded. For 7 dpi that is 275.59, so 276; for 333 it is
    // 13110.24, so 13110. The last case still fits a signed 32-bit result, but a product such as
    // dpi * 10000 on the way would not.
    const struct {
        std::int32_t dpi;
        std::int32_t pixelsPerMetre;
    } cases[] = {
        {1, 39},     {7, 276},       {72, 2835},     {96, 3780},      {150, 5906},  // 5905.51
        {200, 7874}, {300, 11811},   {600, 23622},   {1200, 47244},   {2400, 94488},
        {333, 13110}, {100000, 3937008},             {54'000'000, 2'125'984'252},
    };
    for (const auto& c : cases) EXPECT_EQ(PixelsPerMetreOfDpi(c.dpi), c.pixelsPerMetre) << c.dpi << " dpi";
}

// A resolution adds one pHYs chunk before the image data (after IHDR and
// any PLTE), the same from both PNG writers, or fills the bitmap's two
// pels-per-metre fields; no other byte changes, and without one neither is
// there. From a bitmap record and from a raster alike.
TEST_F(SaveTest, TheResolutionIsWrittenByEveryWriterAndNothingElseChanges) {
    const DibImage noise = NoiseCover(37, 23);
    BmpFields twoColours;  // few enough for the palette
    twoColours.width = 37;
    twoColours.height = 23;
    // Black where x + y is a multiple of 3 and yellow elsewhere, so a row starts black, yellow,
    // yellow, black.
    twoColours.pixels = Rows24(37, 23, [](LONG x, LONG y) { return (x + y) % 3 == 0 ? Rgb{0, 0, 0} : Rgb{255, 255, 0}; });
    const DibImage few = LoadBytes(BuildBmp(twoColours));
    struct Writer {
        const char* label;
        SaveFormat format;
        PngWriter pngWriter;
        // Selects both the two-colour cover and the palette option, which have to go together: the
        // noise cover is saved as truecolour.
        bool palette;
    };
    const Writer writers[] = {
        {"bmp", SaveFormat::Bmp, PngWriter::Libpng, false},
        {"libpng", SaveFormat::Png, PngWriter::Libpng, false},
        {"parallel", SaveFormat::Png, PngWriter::Parallel, false},
        {"parallel palette", SaveFormat::Png, PngWriter::Parallel, true},
    };
    // From 1 dpi (39) up to the largest positive 32-bit value. Those between are the conversions
    // of 72, 150, 300, 600, 333 and 100000 dpi.
    const std::int32_t resolutions[] = {39, 2835, 5906, 11811, 23622, 13110, 3937008, 0x7FFFFFFF};
    std::map<std::int32_t, std::vector<Bytes>> physChunks;  // each PNG writer's, whole
    for (const Writer& writer : writers) {
        const DibImage& cover = writer.palette ? few : noise;
        Bytes raster(37 * 23 * 3);
        DibToRgb(cover.pBits.get(), 37, 23, raster.data());
        for (const bool fromRaster : {false, true}) {
            SCOPED_TRACE(std::string(writer.label) + (fromRaster ? " from a raster" : " from a bitmap record"));
            const SavePixels pixels =
                fromRaster ? SavePixels(RgbView::Packed(raster.data(), 37, 23)) : SavePixels(cover);
            SaveOptions options;
            options.pngWriter = writer.pngWriter;
            options.pngColours = writer.palette ? PngColours::Palette : PngColours::Truecolour;
            // The reference is saved before the loop below sets a resolution, because the same
            // options object is reused there.
            ASSERT_TRUE(SaveDib(SaveTarget{Path("plain"), writer.format}, pixels, options).Ok());
            const Bytes plain = ReadFile(Path("plain"));
            if (writer.format == SaveFormat::Bmp) {
                EXPECT_EQ(GetDword(plain, 38), 0u);
                EXPECT_EQ(GetDword(plain, 42), 0u);
            } else {
                for (const testpng::PngChunk& chunk : testpng::ReadPngChunks(plain)) EXPECT_NE(chunk.type, "pHYs");
            }
            for (const std::int32_t ppm : resolutions) {
                SCOPED_TRACE(std::to_string(ppm) + " pixels per metre");
                options.pixelsPerMetre = ppm;
                const SaveError saved = SaveDib(SaveTarget{Path("printed"), writer.format}, pixels, options);
                ASSERT_TRUE(saved.Ok()) << SaveErrorText(saved);
                Bytes printed = ReadFile(Path("printed"));
                if (writer.format == SaveFormat::Bmp) {
                    ASSERT_EQ(printed.size(), plain.size());
                    EXPECT_EQ(GetDword(printed, 38), static_cast<DWORD>(ppm));
                    EXPECT_EQ(GetDword(printed, 42), static_cast<DWORD>(ppm));
                    // Blanks the eight bytes of the two resolution fields; what is left must equal
                    // the reference exactly.
                    std::fill(printed.begin() + 38, printed.begin() + 46, BYTE{0});
                    EXPECT_TRUE(printed == plain);
                    continue;
                }
                const std::vector<testpng::PngChunk> chunks = testpng::ReadPngChunks(printed);
                std::vector<std::string> types;
                for (const testpng::PngChunk& chunk : chunks) types.push_back(chunk.type);
                const std::vector<std::string> head = writer.palette
                                                          ? std::vector<std::string>{"IHDR", "PLTE", "pHYs", "IDAT"}
                                                          : std::vector<std::string>{"IHDR", "pHYs", "IDAT"};
                // Guards the range taken from the front of the list; strictly more, since IEND has
                // to follow the first IDAT.
                ASSERT_GT(types.size(), head.size());
                EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(head.size())),
                          head);
                EXPECT_EQ(std::count(types.begin(), types.end(), "pHYs"), 1);
                // The resolution chunk is the last but one of the expected start: index 2 when
                // there is a palette, 1 otherwise.
                const testpng::PngChunk& phys = chunks[head.size() - 2];
                EXPECT_EQ(phys.data, testpng::PhysData(static_cast<std::uint32_t>(ppm)));
                EXPECT_TRUE(phys.crcOk);
                EXPECT_TRUE(testpng::WithoutPngChunks(printed, "pHYs") == plain);
                // A whole chunk is 21 bytes: 4 for the length, 4 for the type, 9 of data and 4 for
                // the checksum.
                physChunks[ppm].emplace_back(printed.begin() + static_cast<std::ptrdiff_t>(phys.offset),
                                             printed.begin() + static_cast<std::ptrdiff_t>(phys.offset + 21));
            }
        }
    }
    for (const auto& [ppm, chunks] : physChunks) {
        // Three PNG rows of the writer table times two pixel sources. The bitmap rows add nothing,
        // as they leave the loop body early.
        ASSERT_EQ(chunks.size(), 6u);
        for (const Bytes& chunk : chunks) EXPECT_TRUE(chunk == chunks.front()) << ppm << ": the writers differ";
    }
}
