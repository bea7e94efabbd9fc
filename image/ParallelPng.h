#pragma once

// A PNG encoder that compresses on the shared thread pool (image/Parallel.h).
//
// The file has the chunks the window's libpng path writes: signature, IHDR
// (8-bit truecolour, not interlaced), IDAT, IEND; indexed (see PngColours in
// image/SaveOptions.h), an IHDR of colour type 3 at 1, 2 or 4 bits and a
// PLTE before the IDATs; with `pixelsPerMetre`, a pHYs before them too.
// Truecolour rows are filtered with libpng's default per-row choice
// (image/PngFilters.h), or not at all, and deflated at the given zlib level
// with the strategy libpng uses (filtered data: Z_FILTERED, else the
// default); indexed rows are never filtered, as libpng leaves them. The
// filtered stream is cut into parts of up to a MiB, without
// regard to rows; each part is deflated on its own with the 32 KiB before it
// as its dictionary and ends on a byte boundary (a sync flush), the last with
// the stream's end, so that the parts joined are one zlib stream whose
// Adler-32 is combined from theirs. Each part becomes one IDAT chunk, and
// the chunks go to the sink in order as their parts complete. At most a
// bounded number of parts are held at once (a third of the filtered stream
// at most, and 4 per thread), so a save needs little beyond the
// pixels themselves. The bytes depend on the pixels and the options only,
// not on the number of threads.
//
// The pixels are read in place, from any thread; they must not change
// during the call. The file goes into a sink (image/ByteSink.h), which is
// called from one thread at a time, not always the same, and not flushed.
// Runs out of memory only by raising std::bad_alloc, after which the sink
// may have had part of the file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/RasterView.h"
#include "image/SaveOptions.h"

class ByteSink;

// The picture: `view` walks its rows top-down (a negative stride reads a
// bottom-up buffer in place), 3 bytes a pixel, red first, or blue first
// with `blueFirst` (a bitmap's rows).
struct PngPixels {
    RgbView view;
    bool blueFirst = false;
    // Instead of the view's data: rows made on demand (view.data may then be
    // null; its width and height are the picture's). A picture so fed is
    // never held whole, so the colours are counted beforehand by the caller
    // (CollectPngColours over every row, in order), given in `colours`
    // whenever the options count them; rows filtered by libpng's choice
    // need the whole picture and give NeedsWholePicture.
    class PngRowFeed* feed = nullptr;
    const std::vector<std::uint32_t>* colours = nullptr;
};

// Rows made as the encoder comes to them, a band at a time, on the pool's
// threads, several bands at once; the encoder turns each band into its part
// of the filtered stream at once and holds only that, for the parts in
// flight.
class PngRowFeed {
public:
    virtual ~PngRowFeed() = default;
    // The rows of a band (the last may have fewer), a multiple of 4.
    virtual std::int64_t BandRows() const = 0;
    // Rows [first, first + rows), row first + k at out + k * stride, 3
    // bytes a pixel as the picture's view would have them. Called from any
    // thread, several at once. False when making them failed: the encoding
    // stops with FeedFailed.
    virtual bool MakeBand(std::int64_t first, std::int64_t rows, std::uint8_t* out, std::ptrdiff_t stride) const = 0;
};

// Appends the colours of `band` (as keys of its bytes in memory order) that
// `colours` lacks, in the order they first appear, so that calls over the
// bands of a picture top-down give the encoder's own count. False once more
// than 16 are known (the count then stops).
bool CollectPngColours(const RgbView& band, std::vector<std::uint32_t>& colours);

struct PngEncodeOptions {
    int level = 6;        // zlib level 0..9; 6 is zlib's default, which libpng keeps
    bool filter = true;   // libpng's per-row choice; false: every row unfiltered
    // With `filter`: truecolour rows unfiltered all the same when the
    // picture has at most 16 colours.
    bool unfilteredWhenFew = false;
    // Palette on a picture of more than 16 colours is refused before any
    // byte is written.
    PngColours colours = PngColours::Truecolour;
    // Above 0: a pHYs chunk of this many pixels per metre both ways (unit
    // metre) after IHDR and any PLTE, where libpng puts it. 0: none.
    std::uint32_t pixelsPerMetre = 0;
    // Called after each IDAT is written, with the rows wholly written and
    // the image's height, from the thread that wrote it (any of the pool's),
    // one call at a time. Returning false stops the encoding: Cancelled.
    std::function<bool(std::int32_t rowsDone, std::int32_t rows)> progress;
    // Bytes of filtered stream per part; 0 chooses from the image's size.
    // For tests that want part boundaries at given places.
    std::int64_t partBytes = 0;
    // With a row feed: the parts in flight at once, whose stream bytes are
    // held (with the dictionary before them); 0: two more than the threads.
    std::int64_t feedWindowParts = 0;
};

enum class PngEncodeStatus {
    Ok,
    NoImage,         // width or height below 1, no pixels, or a size no PNG stream can hold
    TooManyColours,  // PngColours::Palette on a picture of more than 16 colours
    SinkFailed,      // a write into the sink failed: `error` is its errno (0 when it had none)
    Cancelled,       // the progress callback asked to stop
    ZlibFailed,      // zlib refused its parameters (a level outside 0..9)
    FeedFailed,      // the row feed could not make its rows
    NeedsWholePicture,  // a fed picture with rows filtered by libpng's choice, or its colours not given
};

struct PngEncodeResult {
    PngEncodeStatus status = PngEncodeStatus::Ok;
    int error = 0;  // with SinkFailed
    bool Ok() const { return status == PngEncodeStatus::Ok; }
};

PngEncodeResult EncodePng(const PngPixels& pixels, const PngEncodeOptions& options, ByteSink& sink);

// The part size EncodePng takes when options.partBytes is 0, for a filtered
// stream of `streamBytes` bytes (height times one more than a row's bytes).
std::int64_t DefaultPngPartBytes(std::int64_t streamBytes);
