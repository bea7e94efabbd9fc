#include "image/TiffReader.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "image/ImageBuffer.h"
#include "image/ReaderSupport.h"
#include "image/ByteSource.h"

namespace {

// The name libtiff knows the file by; never shown.
constexpr const char* kClientName = "input";

// libtiff's view of the source, through its client procedures.
struct Client {
    const ByteSource* source = nullptr;
    std::uint64_t position = 0;
    std::string error;  // libtiff's first error message
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t count) {
    auto* client = static_cast<Client*>(handle);
    if (count <= 0) return 0;
    const std::size_t got = client->source->ReadAt(client->position, static_cast<BYTE*>(buffer),
                                                   static_cast<std::size_t>(count));
    client->position += got;
    return static_cast<tmsize_t>(got);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }  // opened for reading only

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* client = static_cast<Client*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = client->position;
    if (whence == SEEK_END) base = client->source->Size();
    // toff_t is unsigned: a step back arrives as its two's complement.
    const std::uint64_t to = base + offset;
    if (whence != SEEK_SET && offset > (std::uint64_t{1} << 63) && to > base) return static_cast<toff_t>(-1);
    client->position = to;
    return to;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<Client*>(handle)->source->Size(); }

int MapProc(thandle_t handle, void** base, toff_t* size) {
    auto* client = static_cast<Client*>(handle);
    const BYTE* data = client->source->Data();
    if (data == nullptr) return 0;
    // libtiff only reads through the map of a file opened for reading.
    *base = const_cast<BYTE*>(data);
    *size = client->source->Size();
    return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

// Keeps the first error; returning 1 stops libtiff from passing it on to the
// global handlers. The format is libtiff's own.
__attribute__((format(printf, 4, 0))) int OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* client = static_cast<Client*>(user);
    if (client->error.empty()) {
        char message[256];
        std::vsnprintf(message, sizeof message, format, args);
        // Some messages start with the name the file was opened under.
        const char* text = message;
        if (std::strncmp(text, kClientName, std::strlen(kClientName)) == 0 && text[std::strlen(kClientName)] == ':') {
            text += std::strlen(kClientName) + 1;
            while (*text == ' ') ++text;
        }
        client->error = OneLine(text);
        if (client->error.empty()) client->error = "libtiff error";
    }
    return 1;
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Some of libtiff's messages are sent without a file, to the global
// handlers: those print to stderr unless they are taken away.
void SilenceGlobalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffHandle {
    TIFF* tif = nullptr;
    TIFFOpenOptions* options = nullptr;
    ~TiffHandle() {
        if (tif != nullptr) TIFFClose(tif);
        if (options != nullptr) TIFFOpenOptionsFree(options);
    }
};

// Opens the source through libtiff with this file's silent handlers and, when
// given, a cap on any single request of libtiff's. Null when libtiff refuses.
TIFF* OpenClient(Client& client, TiffHandle& handle, std::optional<std::uint64_t> cap) {
    handle.options = TIFFOpenOptionsAlloc();
    if (handle.options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(handle.options, &OnError, &client);
    TIFFOpenOptionsSetWarningHandlerExtR(handle.options, &OnWarning, &client);
    if (cap) {
        TIFFOpenOptionsSetMaxSingleMemAlloc(handle.options,
                                            static_cast<tmsize_t>(std::min<std::uint64_t>(*cap, INT64_MAX)));
    }
    handle.tif = TIFFClientOpenExt(kClientName, "r", &client, &ReadProc, &WriteProc, &SeekProc, &CloseProc, &SizeProc,
                                   &MapProc, &UnmapProc, handle.options);
    return handle.tif;
}

// The first directory's size as stored and its orientation, made valid.
struct StoredSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int orientation = ORIENTATION_TOPLEFT;
};

StoredSize ReadStoredSize(TIFF* tif) {
    StoredSize size;
    std::uint16_t orientationTag = ORIENTATION_TOPLEFT;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &size.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &size.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientationTag);
    size.orientation = ValidOrientation(orientationTag);
    return size;
}


struct RgbaReader {
    TIFFRGBAImage image{};
    bool begun = false;
    ~RgbaReader() {
        if (begun) TIFFRGBAImageEnd(&image);
    }
};

LoadError LibtiffRefused(const Client& client, const char* fallback) {
    return Refusal(DibInvalidImage, client.error.empty() ? std::string(fallback) : client.error);
}

// The best ratio of a codec, bytes out per byte in, or 0 when it has none
// worth checking.
std::uint64_t BestRatio(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_PACKBITS: return 128;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return 1032;
        case COMPRESSION_LZW: return 4096;
        default: return 0;
    }
}

constexpr std::uint64_t kRatioSlackBytes = 4096;

// Whether the strips or tiles can hold the samples the directory declares.
LoadError CheckStrips(TIFF* tif, std::uint64_t fileSize, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::uint64_t held = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        int failed = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &failed);
        const std::uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &failed);
        if (failed != 0) return Refusal(DibInvalidImage, "the strip offsets or byte counts cannot be read");
        if (offset > fileSize || bytes > fileSize - offset) {
            return Refusal(DibTruncated, "a strip or tile lies past the end of the file");
        }
        held += bytes;
    }
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t samples = 1;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const std::uint64_t ratio = BestRatio(compression);
    if (ratio == 0) return {};
    // libtiff's own row size knows packed bits and subsampled colour; a
    // plane at a time when the samples are planar.
    const std::uint64_t rowBytes = TIFFScanlineSize64(tif);
    if (rowBytes == 0) return {};  // libtiff refuses the layout when it decodes
    const std::uint64_t declared = rowBytes * height * (planar == PLANARCONFIG_SEPARATE ? samples : 1u);
    if (declared / ratio > held + kRatioSlackBytes) {
        return Refusal(DibTruncated, "strips of " + std::to_string(held) + " bytes cannot hold the " +
                                         SizeText(width, height) + " the header declares");
    }
    return {};
}

// An entry of the current directory as the file holds it, before libtiff
// has made sense of it.
struct RawEntry {
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t value = 0;  // the value field: a short, long or offset in the file's order
};

std::optional<RawEntry> FindRawEntry(TIFF* tif, const ByteSource& source, std::uint16_t tag) {
    const bool big = TIFFIsBigTIFF(tif) != 0;
    const bool bigEndian = TIFFIsBigEndian(tif) != 0;
    const auto number = [bigEndian](const BYTE* p, int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[bigEndian ? bytes - 1 - i : i]} << (8 * i);
        return v;
    };
    const std::uint64_t at = TIFFCurrentDirOffset(tif);
    BYTE head[8] = {};
    const int countBytes = big ? 8 : 2;
    if (source.ReadAt(at, head, static_cast<std::size_t>(countBytes)) != static_cast<std::size_t>(countBytes)) {
        return std::nullopt;
    }
    const std::uint64_t entries = std::min<std::uint64_t>(number(head, countBytes), 4096);  // libtiff's own cap
    const std::size_t entryBytes = big ? 20 : 12;
    std::vector<BYTE> table(static_cast<std::size_t>(entries) * entryBytes);
    table.resize(source.ReadAt(at + static_cast<std::uint64_t>(countBytes), table.data(), table.size()));
    for (std::size_t e = 0; e + entryBytes <= table.size(); e += entryBytes) {
        const BYTE* p = table.data() + e;
        if (number(p, 2) != tag) continue;
        RawEntry entry;
        entry.type = static_cast<std::uint16_t>(number(p + 2, 2));
        entry.count = number(p + 4, big ? 8 : 4);
        const BYTE* v = p + (big ? 12 : 8);
        entry.value = entry.type == TIFF_SHORT ? number(v, 2) : entry.type == TIFF_BYTE ? v[0] : number(v, big ? 8 : 4);
        return entry;
    }
    return std::nullopt;
}

// libtiff reads a palette page of 8 bits or more whose colour map it cannot
// read as grey (or RGB): the directory's own Photometric tells what the file
// meant. A colour map cut off at the end of the file is a truncated file.
LoadError CheckColourMap(TIFF* tif, const ByteSource& source) {
    std::uint16_t photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (photometric == PHOTOMETRIC_PALETTE) return {};
    const std::optional<RawEntry> stated = FindRawEntry(tif, source, TIFFTAG_PHOTOMETRIC);
    if (!stated || stated->count != 1 || stated->value != PHOTOMETRIC_PALETTE) return {};
    const std::optional<RawEntry> map = FindRawEntry(tif, source, TIFFTAG_COLORMAP);
    if (map && map->count <= (std::uint64_t{1} << 40)) {
        const std::uint64_t bytes = 2 * map->count;
        const std::uint64_t inlineBytes = TIFFIsBigTIFF(tif) != 0 ? 8 : 4;
        if (bytes > inlineBytes && (map->value > source.Size() || bytes > source.Size() - map->value)) {
            return Refusal(DibTruncated, "the file ends before the image does");
        }
    }
    return Refusal(DibInvalidImage, "a palette image without a colour map that can be read");
}

// Scratch of libtiff's 32-bit pixels for one band of rows at most this big,
// unless a tile row needs more.
constexpr std::uint64_t kBandBytes = std::uint64_t{256} << 20;

// The first row of a band and how many it holds, for TIFFRGBAImageGet.
std::uint32_t BandRows(TIFF* tif, std::uint32_t width, std::uint32_t height) {
    std::uint32_t rows = height;
    if (TIFFIsTiled(tif)) {
        std::uint32_t tileLength = 0;
        if (TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) == 1 && tileLength > 0) rows = tileLength;
        return std::min(rows, height);  // a band per row of tiles, each tile read once
    }
    std::uint32_t perStrip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &perStrip);
    rows = std::clamp<std::uint32_t>(perStrip, 1, height);
    const std::uint64_t cap = std::max<std::uint64_t>(1, kBandBytes / (4 * std::uint64_t{width}));
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, cap));
}

// What libtiff's RGBA interface holds for a strip or tile at a time, and
// what libjpeg (for JPEG-coded strips) may hold besides: libtiff refuses
// more than about 100 MB of that itself.
constexpr std::uint64_t kLibtiffJpegCap = std::uint64_t{100} << 20;

// The most bytes a load holds besides the image it makes: one strip or tile
// decoded whole (each plane of a planar file: libtiff keeps room for four),
// the largest one as stored (a tiled file from a descriptor: the whole file),
// libtiff's 32-bit pixels for a band, a row of samples, and the stored
// picture when it is turned.
std::uint64_t HeldBytes(TIFF* tif, const StoredSize& size, std::uint64_t fileSize) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const std::uint64_t chunk = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    std::uint64_t held = chunk * (planar == PLANARCONFIG_SEPARATE ? 4 : 1);
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::uint64_t largest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        int failed = 0;
        const std::uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &failed);
        if (failed == 0) largest = std::max(largest, std::min(bytes, fileSize));
    }
    held += largest + (tiled ? fileSize : 0);
    if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) held += kLibtiffJpegCap;
    const std::uint64_t width = size.width;
    held += 4 * width * BandRows(tif, size.width, size.height) + 4 * width;
    if (size.orientation != ORIENTATION_TOPLEFT) held += 3 * width * size.height;
    return held;
}

void StoreBand(const std::uint32_t* abgr, std::uint32_t width, std::uint32_t rows, std::uint32_t first,
               const PixelTarget& target, BYTE* rgba) {
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint32_t* in = abgr + std::size_t{y} * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            rgba[4 * x] = static_cast<BYTE>(TIFFGetR(in[x]));
            rgba[4 * x + 1] = static_cast<BYTE>(TIFFGetG(in[x]));
            rgba[4 * x + 2] = static_cast<BYTE>(TIFFGetB(in[x]));
            rgba[4 * x + 3] = static_cast<BYTE>(TIFFGetA(in[x]));
        }
        // libtiff hands alpha over premultiplied, whichever the file holds.
        StoreRgbaRow(rgba, static_cast<LONG>(width), true, target, std::int64_t{first} + y);
    }
}

inline BYTE Round16(unsigned v) { return static_cast<BYTE>((v * 255u + 32767u) / 65535u); }

// libtiff keeps only the high byte of a 16-bit grey sample (its colour ones
// it rounds): this put routine rounds grey too, in libtiff's own layout
// (`fromskew` pixels to skip after each row of `w`, `toskew` in the raster).
void PutGrey16(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t, std::uint32_t w, std::uint32_t h,
               std::int32_t fromskew, std::int32_t toskew, unsigned char* pp) {
    const std::size_t samples = img->samplesperpixel;
    const bool minIsWhite = img->photometric == PHOTOMETRIC_MINISWHITE;
    const bool alpha = img->alpha != 0 && samples >= 2;
    const bool unassociated = img->alpha == EXTRASAMPLE_UNASSALPHA;
    const auto sample = [](const unsigned char* p) {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);  // libtiff has put the bytes in the machine's order
        return unsigned{v};
    };
    for (; h > 0; --h) {
        const unsigned char* in = pp;
        for (std::uint32_t x = 0; x < w; ++x, in += 2 * samples) {
            unsigned grey = Round16(sample(in));
            if (minIsWhite) grey = 255u - grey;
            const unsigned a = alpha ? Round16(sample(in + 2)) : 255u;
            if (unassociated) grey = (grey * a + 127u) / 255u;
            *cp++ = grey | grey << 8 | grey << 16 | a << 24;
        }
        cp += toskew;
        pp += (static_cast<std::ptrdiff_t>(w) + fromskew) * static_cast<std::ptrdiff_t>(2 * samples);
    }
}

// libtiff (4.5) misreads tiles through its RGBA interface unless the file is
// mapped: a tiled file that is not in memory is read into memory first.
bool IsTiledFile(ByteSource& source) {
    Client client;
    client.source = &source;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, &OnError, &client);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &OnWarning, &client);
    TIFF* tif = TIFFClientOpenExt(kClientName, "r", &client, &ReadProc, &WriteProc, &SeekProc, &CloseProc, &SizeProc,
                                  &MapProc, &UnmapProc, options);
    TIFFOpenOptionsFree(options);
    if (tif == nullptr) return false;
    const bool tiled = TIFFIsTiled(tif) != 0;
    TIFFClose(tif);
    return tiled;
}

}  // namespace

// One file read through libtiff's RGBA interface: its directory checked
// against the limits (what the whole load and the band reader share), then
// its rows a band at a time (a strip's rows, or a row of tiles), each band
// decoded into libtiff's 32-bit pixels.
struct TiffDecoder {
    std::vector<BYTE> whole;  // a tiled file that is not in memory
    std::optional<MemorySource> memory;
    ByteSource* source = nullptr;
    Client client;
    TiffHandle handle;
    RgbaReader reader;  // ended before the handle closes
    std::uint32_t storedWidth = 0;
    std::uint32_t storedHeight = 0;
    int orientation = ORIENTATION_TOPLEFT;
    LONG width = 0;  // upright
    LONG height = 0;
    std::uint32_t band = 0;  // rows a band
    std::vector<std::uint32_t> abgr;
    std::unique_ptr<BYTE[]> rgba;  // a row laid out for StoreRgbaRow
    std::int64_t bandFirst = -1;   // the band abgr holds
    std::uint32_t bandHeld = 0;

    LoadError Open(ByteSource& from, const DibLoadLimits& limits) {
        SilenceGlobalHandlers();
        source = &from;
        if (from.Data() == nullptr && IsTiledFile(from)) {
            whole.resize(static_cast<std::size_t>(from.Size()));
            whole.resize(from.ReadAt(0, whole.data(), whole.size()));
            if (from.Failed()) return ReadFailure(from);
            source = &memory.emplace(whole.data(), whole.size());
        }
        client.source = source;
        // No single request of libtiff's larger than the file could justify or
        // the limit's pixels could need at 16 bits a sample with alpha.
        std::optional<std::uint64_t> cap;
        if (limits.maxPixels > 0) {
            cap = std::max<std::uint64_t>(std::uint64_t{64} << 20, 2 * source->Size()) +
                  8 * static_cast<std::uint64_t>(limits.maxPixels);
        }
        TIFF* const tif = OpenClient(client, handle, cap);
        if (tif == nullptr) return LibtiffRefused(client, "not a readable TIFF file");

        const StoredSize declared = ReadStoredSize(tif);
        storedWidth = declared.width;
        storedHeight = declared.height;
        orientation = declared.orientation;
        const bool swap = SwapsSides(orientation);
        const std::int64_t uprightWidth = swap ? storedHeight : storedWidth;
        const std::int64_t uprightHeight = swap ? storedWidth : storedHeight;
        if (LoadError size = CheckDeclaredSize(uprightWidth, uprightHeight, limits); !size.Ok()) return size;
        if (LoadError map = CheckColourMap(tif, *source); !map.Ok()) return map;
        char message[1024] = {};
        if (TIFFRGBAImageOK(tif, message) == 0) return Refusal(DibInvalidImage, OneLine(message));
        if (LoadError strips = CheckStrips(tif, source->Size(), storedWidth, storedHeight); !strips.Ok()) return strips;

        if (TIFFRGBAImageBegin(&reader.image, tif, 1, message) == 0) {
            return Refusal(DibInvalidImage, OneLine(message[0] != 0 ? message : "cannot read this kind of TIFF"));
        }
        reader.begun = true;
        if (reader.image.bitspersample == 16 && reader.image.isContig != 0 &&
            (reader.image.photometric == PHOTOMETRIC_MINISBLACK || reader.image.photometric == PHOTOMETRIC_MINISWHITE)) {
            reader.image.put.contig = &PutGrey16;
        }
        // Rows as stored, top first; the orientation is applied by the caller, all of it.
        reader.image.req_orientation = ORIENTATION_TOPLEFT;
        reader.image.orientation = ORIENTATION_TOPLEFT;
        if (reader.image.width != storedWidth || reader.image.height != storedHeight) {
            return Refusal(DibInvalidImage, "unexpected layout after decoding");
        }
        width = static_cast<LONG>(uprightWidth);
        height = static_cast<LONG>(uprightHeight);
        band = BandRows(tif, storedWidth, storedHeight);
        abgr.resize(std::size_t{band} * storedWidth);
        rgba = AllocateImageBuffer(4 * std::size_t{storedWidth});
        // What libtiff read past while opening is not held against the pixels.
        client.error.clear();
        return {};
    }

    // Decodes the band of stored rows that starts at `row` (a multiple of `band`).
    LoadError Decode(std::uint32_t row) {
        const std::uint32_t rows = std::min(band, storedHeight - row);
        bandFirst = -1;
        reader.image.row_offset = static_cast<int>(row);
        reader.image.col_offset = 0;
        if (TIFFRGBAImageGet(&reader.image, abgr.data(), storedWidth, rows) == 0 || !client.error.empty()) {
            return LibtiffRefused(client, "the pixels cannot be decoded");
        }
        if (source->Failed()) return ReadFailure(*source);
        bandFirst = row;
        bandHeld = rows;
        return {};
    }

    // Stored rows [first, first + count) of the band held into the target's rows from `at` on.
    void Store(std::uint32_t first, std::uint32_t count, const PixelTarget& target, std::int64_t at) {
        const std::uint32_t* from =
            abgr.data() + std::size_t{first - static_cast<std::uint32_t>(bandFirst)} * storedWidth;
        StoreBand(from, storedWidth, count, 0, PixelTarget{target.Row(at), target.step, target.rgb}, rgba.get());
    }
};

namespace {

template <typename Image>
LoadError Load(ByteSource& source, Image& slot, const DibLoadLimits& limits) {
    TiffDecoder decoder;
    if (LoadError opened = decoder.Open(source, limits); !opened.Ok()) return opened;
    const std::uint32_t storedWidth = decoder.storedWidth;
    const std::uint32_t storedHeight = decoder.storedHeight;
    const int orientation = decoder.orientation;
    Image fresh;
    const PixelTarget target = MakePixelTarget(decoder.width, decoder.height, fresh);
    // Upright already: straight into the image; else the stored picture first.
    std::unique_ptr<BYTE[]> stored;
    PixelTarget bandTarget = target;
    const std::size_t storedStride = 3 * std::size_t{storedWidth};
    if (orientation != 1) {
        stored = AllocateImageBuffer(storedStride * storedHeight);
        bandTarget = PixelTarget{stored.get(), static_cast<std::ptrdiff_t>(storedStride), true};
    }
    for (std::uint32_t row = 0; row < storedHeight; row += decoder.band) {
        if (LoadError decoded = decoder.Decode(row); !decoded.Ok()) return decoded;
        decoder.Store(row, decoder.bandHeld, bandTarget, row);
    }
    if (orientation != 1) {
        StoreOriented(stored.get(), static_cast<LONG>(storedWidth), static_cast<LONG>(storedHeight), storedStride,
                      orientation, target);
    }
    if (source.Failed()) return ReadFailure(source);
    slot = std::move(fresh);
    return {};
}

// A read error of the source stands for whatever went wrong after it.
LoadError Answer(const ByteSource& source, LoadError load) {
    if (!load.Ok() && source.Failed()) load = ReadFailure(source);
    load.format = ImageFormat::Tiff;
    return load;
}

}  // namespace

bool ReadTiffDeclared(const ByteSource& source, TiffDeclared& declared) {
    SilenceGlobalHandlers();
    Client client;
    client.source = &source;
    TiffHandle handle;
    // Opened as the reader opens it, so that what it reads is told here too;
    // a directory's arrays are the file's own bytes: nothing here needs more.
    TIFF* const tif = OpenClient(client, handle, std::max<std::uint64_t>(std::uint64_t{64} << 20, 2 * source.Size()));
    if (tif == nullptr) return false;
    const StoredSize stored = ReadStoredSize(tif);
    if (stored.width == 0 || stored.height == 0) return false;
    const bool swap = SwapsSides(stored.orientation);
    declared.width = swap ? stored.height : stored.width;
    declared.height = swap ? stored.width : stored.height;
    declared.heldBytes = HeldBytes(tif, stored, source.Size());
    return true;
}

bool HasTiffSignature(const BYTE* data, std::size_t size) {
    if (data == nullptr || size < 4) return false;
    if (data[0] == 'I' && data[1] == 'I') return (data[2] == 42 || data[2] == 43) && data[3] == 0;
    if (data[0] == 'M' && data[1] == 'M') return data[2] == 0 && (data[3] == 42 || data[3] == 43);
    return false;
}

LoadError LoadTiffSource(ByteSource& source, DibImage& slot, const DibLoadLimits& limits) {
    return Answer(source, Load(source, slot, limits));
}

LoadError LoadTiffSource(ByteSource& source, RgbImage& raster, const DibLoadLimits& limits) {
    return Answer(source, Load(source, raster, limits));
}

LoadError LoadTiffMemory(const BYTE* data, std::size_t size, DibImage& slot, const DibLoadLimits& limits) {
    MemorySource source(data, size);
    return LoadTiffSource(source, slot, limits);
}

TiffRowReader::TiffRowReader() = default;
TiffRowReader::~TiffRowReader() = default;

LoadError TiffRowReader::Open(ByteSource& source, const DibLoadLimits& limits) {
    m_source = &source;
    m_decoder = std::make_unique<TiffDecoder>();
    LoadError opened = m_decoder->Open(source, limits);
    if (opened.Ok()) {
        m_width = m_decoder->width;
        m_height = m_decoder->height;
        m_banded = m_decoder->orientation == ORIENTATION_TOPLEFT;
    } else {
        m_decoder.reset();
        m_banded = false;
    }
    return Answer(source, opened);
}

LoadError TiffRowReader::ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) {
    const std::lock_guard lock(m_mutex);
    if (!m_decoder || !m_banded || y < 0 || count <= 0 || count > m_height - y) {
        return Answer(*m_source, Refusal(DibInvalidImage, "rows asked for outside the picture"));
    }
    if (!m_failed.Ok()) return m_failed;
    TiffDecoder& d = *m_decoder;
    const PixelTarget target{out, stride, false};
    const auto end = static_cast<std::uint32_t>(y + count);
    for (auto row = static_cast<std::uint32_t>(y); row < end;) {
        // The loader's own bands, so the pixels are its own whatever the rows asked for.
        const std::uint32_t first = row / d.band * d.band;
        if (d.bandFirst != first) {
            if (LoadError decoded = d.Decode(first); !decoded.Ok()) return m_failed = Answer(*m_source, decoded);
        }
        const std::uint32_t n = std::min(first + d.bandHeld, end) - row;
        d.Store(row, n, target, row - static_cast<std::uint32_t>(y));
        row += n;
    }
    return {};
}
