#pragma once

// Builds small JPEG, TIFF and WebP files for the tests through the libraries'
// own encoders, from a picture given pixel by pixel, so that every form the
// readers take can be made at any size; and patches their headers for the
// hostile cases.

#include <cstddef>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/image/BmpBuilder.h"

namespace testscan {

using testbmp::Bytes;
using testbmp::Rgb;
using Picture = std::function<Rgb(int x, int y)>;

// Smooth enough for JPEG at full quality to stay close, and different in
// every channel along both axes, so that a swapped channel, a mirrored or
// turned picture, or rows in the wrong order show.
inline Rgb Gradient(int x, int y) {
    return Rgb{static_cast<BYTE>(20 + 6 * x), static_cast<BYTE>(230 - 5 * y), static_cast<BYTE>(60 + 2 * x + 3 * y)};
}
// Every pixel its own, for the lossless formats.
inline Rgb Busy(int x, int y) {
    return Rgb{static_cast<BYTE>(x * 31 + y * 7), static_cast<BYTE>(x * 5 + y * 57), static_cast<BYTE>(x * y + 11)};
}

// ---- JPEG ------------------------------------------------------------------

enum class JpegKind { Grey, Rgb, Cmyk };

struct JpegForm {
    const char* label = "";
    int width = 1;
    int height = 1;
    JpegKind kind = JpegKind::Rgb;
    bool progressive = false;
    bool subsampled = false;  // 4:2:0 chroma, else 4:4:4
    bool arithmetic = false;
    int quality = 100;
    int orientation = 0;  // an EXIF APP1 with this tag when not 0
    int restartRows = 0;  // a restart marker after every this many rows of blocks
    bool separateScans = false;  // sequential, but a scan for each component
};

// An APP1 payload holding one IFD with the orientation tag.
inline Bytes ExifPayload(int orientation) {
    Bytes p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
               0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<BYTE>(orientation), static_cast<BYTE>(orientation >> 8), 0, 0,
               0, 0, 0, 0};
    return p;
}

// For CMYK the samples are stored the way Adobe's files hold them, inverted
// (255: no ink); ink C, M, Y are 255 minus red, green, blue and K is 0 in the
// top half and 51 below.
inline int CmykInkK(int y, int height) { return y < height / 2 ? 0 : 51; }

inline Bytes EncodeJpeg(const JpegForm& form, const Picture& picture, const Bytes& app1 = {}) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(form.width);
    cinfo.image_height = static_cast<JDIMENSION>(form.height);
    const int channels = form.kind == JpegKind::Grey ? 1 : form.kind == JpegKind::Rgb ? 3 : 4;
    cinfo.input_components = channels;
    cinfo.in_color_space = form.kind == JpegKind::Grey ? JCS_GRAYSCALE : form.kind == JpegKind::Rgb ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, form.quality, TRUE);
    if (form.kind == JpegKind::Rgb && !form.subsampled) {
        for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (form.progressive) jpeg_simple_progression(&cinfo);
    jpeg_scan_info separate[4]{};
    if (form.separateScans) {
        for (int c = 0; c < channels; ++c) {
            separate[c].comps_in_scan = 1;
            separate[c].component_index[0] = c;
            separate[c].Se = 63;
        }
        cinfo.scan_info = separate;
        cinfo.num_scans = channels;
    }
    cinfo.arith_code = form.arithmetic ? TRUE : FALSE;
    cinfo.restart_in_rows = form.restartRows;
    jpeg_start_compress(&cinfo, TRUE);
    if (form.orientation != 0) {
        const Bytes exif = ExifPayload(form.orientation);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    }
    if (!app1.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    std::vector<JSAMPLE> row(static_cast<std::size_t>(form.width * channels));
    for (int y = 0; y < form.height; ++y) {
        for (int x = 0; x < form.width; ++x) {
            const Rgb p = picture(x, y);
            JSAMPLE* s = &row[static_cast<std::size_t>(x * channels)];
            if (form.kind == JpegKind::Grey) {
                s[0] = p.r;
            } else if (form.kind == JpegKind::Rgb) {
                s[0] = p.r;
                s[1] = p.g;
                s[2] = p.b;
            } else {
                s[0] = p.r;  // inverted cyan ink, 255 - (255 - r)
                s[1] = p.g;
                s[2] = p.b;
                s[3] = static_cast<JSAMPLE>(255 - CmykInkK(y, form.height));
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes file(out, out + outSize);
    std::free(out);
    return file;
}

// The file with its last scan (from its header to the end marker) given
// `times` more times.
inline Bytes WithLastScanRepeated(const Bytes& file, int times) {
    std::size_t last = std::string::npos;
    for (std::size_t i = 2; i + 1 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == 0xDA) last = i;
    }
    if (last == std::string::npos) return file;
    const Bytes scan(file.begin() + static_cast<std::ptrdiff_t>(last), file.end() - 2);
    Bytes out(file.begin(), file.end() - 2);
    for (int k = 0; k < times; ++k) out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// The offset of the first marker `code` (0xC0 for SOF0, ...), or npos.
inline std::size_t FindMarker(const Bytes& file, BYTE code) {
    for (std::size_t i = 2; i + 1 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == code) return i;
    }
    return std::string::npos;
}

// The same file with the frame header's width and height changed.
inline Bytes WithJpegSize(Bytes file, int width, int height) {
    std::size_t sof = FindMarker(file, 0xC0);
    if (sof == std::string::npos) sof = FindMarker(file, 0xC2);
    if (sof == std::string::npos) sof = FindMarker(file, 0xC9);
    if (sof == std::string::npos) sof = FindMarker(file, 0xC1);
    EXPECT_NE(sof, std::string::npos);
    file[sof + 5] = static_cast<BYTE>(height >> 8);
    file[sof + 6] = static_cast<BYTE>(height);
    file[sof + 7] = static_cast<BYTE>(width >> 8);
    file[sof + 8] = static_cast<BYTE>(width);
    return file;
}

// ---- TIFF ------------------------------------------------------------------

struct TiffForm {
    const char* label = "";
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint16_t photometric = PHOTOMETRIC_RGB;  // RGB, MINISBLACK, MINISWHITE or PALETTE
    std::uint16_t bits = 8;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t rowsPerStrip = 0;  // 0: all rows in one strip
    std::uint32_t tile = 0;          // a side of square tiles (a multiple of 16), 0: strips
    bool planar = false;             // one plane a sample
    bool alpha = false;              // an unassociated alpha sample after the colours
    bool bigEndian = false;
    int pages = 1;                   // later pages hold another picture
    int orientation = 0;             // the Orientation tag when not 0
};

// The alpha of pixel (x, y) when a form has one.
inline BYTE AlphaAt(int x, int y) { return static_cast<BYTE>((x * 40 + y * 90) & 255); }
// 16-bit samples lie just below the multiple of 257 they round to, so
// dropping the low byte instead of rounding gives one less.
inline std::uint16_t Sample16(BYTE v) { return static_cast<std::uint16_t>(v == 0 ? 0 : v * 257 - 100); }
// The colour map of the palette forms: entry k.
inline Rgb MapColour(int k) { return testbmp::PaletteColour(static_cast<BYTE>(k)); }
// The palette index of pixel (x, y), in range for `bits`.
inline int IndexAt(int x, int y, int bits) { return (x * 5 + y * 3) & ((1 << bits) - 1); }

// What pixel (x, y) of a form's first page reads as, before any orientation.
inline Rgb TiffExpected(const TiffForm& form, const Picture& picture, int x, int y) {
    Rgb p = picture(x, y);
    if (form.photometric == PHOTOMETRIC_PALETTE) return MapColour(IndexAt(x, y, form.bits));
    if (form.photometric == PHOTOMETRIC_MINISBLACK) p = Rgb{p.r, p.r, p.r};
    if (form.photometric == PHOTOMETRIC_MINISWHITE) p = Rgb{p.r, p.r, p.r};
    if (form.alpha) {
        const unsigned a = AlphaAt(x, y);
        auto over = [a](unsigned c) { return static_cast<BYTE>((c * a + 255u * (255u - a) + 127u) / 255u); };
        p = Rgb{over(p.r), over(p.g), over(p.b)};
    }
    return p;
}

inline Bytes ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ScratchPath(const char* suffix) {
    static std::atomic<int> counter{0};
    return ::testing::TempDir() + "dotveil-scan-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix;
}

inline Bytes EncodeTiff(const TiffForm& form, const Picture& picture) {
    const std::string path = ScratchPath(".tif");
    TIFF* tif = TIFFOpen(path.c_str(), form.bigEndian ? "wb" : "wl");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return {};
    const bool colour = form.photometric == PHOTOMETRIC_RGB;
    const std::uint16_t samples = static_cast<std::uint16_t>((colour ? 3 : 1) + (form.alpha ? 1 : 0));
    const std::size_t sampleBytes = form.bits == 16 ? 2 : 1;
    for (int page = 0; page < form.pages; ++page) {
        // Later pages: the picture's negative.
        const auto at = [&](int x, int y) {
            const Rgb p = picture(x, y);
            return page == 0 ? p : Rgb{static_cast<BYTE>(255 - p.r), static_cast<BYTE>(255 - p.g), static_cast<BYTE>(255 - p.b)};
        };
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, form.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, form.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, form.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, form.photometric);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, form.compression);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, form.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        if (form.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(form.orientation));
        if (form.alpha) {
            const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        std::vector<std::uint16_t> map[3];
        if (form.photometric == PHOTOMETRIC_PALETTE) {
            for (auto& m : map) m.resize(std::size_t{1} << form.bits);
            for (std::size_t k = 0; k < map[0].size(); ++k) {
                const Rgb c = MapColour(static_cast<int>(k));
                map[0][k] = static_cast<std::uint16_t>(c.r * 257);
                map[1][k] = static_cast<std::uint16_t>(c.g * 257);
                map[2][k] = static_cast<std::uint16_t>(c.b * 257);
            }
            TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        }
        if (form.pages > 1) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page), static_cast<std::uint16_t>(form.pages));
        }
        // The sample s of pixel (x, y), as written.
        const auto sample = [&](int x, int y, int s) -> unsigned {
            if (form.photometric == PHOTOMETRIC_PALETTE) return static_cast<unsigned>(IndexAt(x, y, form.bits));
            if (s == samples - 1 && form.alpha) return form.bits == 16 ? Sample16(AlphaAt(x, y)) : AlphaAt(x, y);
            const Rgb p = at(x, y);
            BYTE v = s == 0 ? p.r : s == 1 ? p.g : p.b;
            if (form.photometric == PHOTOMETRIC_MINISWHITE) v = static_cast<BYTE>(255 - v);
            return form.bits == 16 ? Sample16(v) : v;
        };
        // Packs `count` pixels from (x0, y) of plane `plane` (-1: all samples).
        const auto pack = [&](int x0, int y, int count, int plane, BYTE* out) {
            std::uint32_t acc = 0;
            int held = 0;
            for (int i = 0; i < count; ++i) {
                const int x = x0 + i;
                for (int s = 0; s < samples; ++s) {
                    if (plane >= 0 && s != plane) continue;
                    const bool inside = x < static_cast<int>(form.width) && y < static_cast<int>(form.height);
                    const unsigned v = inside ? sample(x, y, s) : 0;
                    if (form.bits == 16) {
                        const auto v16 = static_cast<std::uint16_t>(v);
                        std::memcpy(out, &v16, 2);  // libtiff swaps to the file's order itself
                        out += 2;
                    } else if (form.bits == 8) {
                        *out++ = static_cast<BYTE>(v);
                    } else {
                        acc = acc << form.bits | v;
                        held += form.bits;
                        if (held == 8) {
                            *out++ = static_cast<BYTE>(acc);
                            acc = 0;
                            held = 0;
                        }
                    }
                }
            }
            if (held > 0) *out++ = static_cast<BYTE>(acc << (8 - held));
        };
        const int planes = form.planar ? samples : 1;
        if (form.tile != 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, form.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, form.tile);
            std::vector<BYTE> buffer(static_cast<std::size_t>(TIFFTileSize(tif)));
            for (std::uint32_t ty = 0; ty < form.height; ty += form.tile) {
                for (std::uint32_t tx = 0; tx < form.width; tx += form.tile) {
                    for (int plane = 0; plane < planes; ++plane) {
                        const std::size_t rowBytes = static_cast<std::size_t>(TIFFTileRowSize(tif));
                        for (std::uint32_t r = 0; r < form.tile; ++r) {
                            pack(static_cast<int>(tx), static_cast<int>(ty + r), static_cast<int>(form.tile),
                                 form.planar ? plane : -1, buffer.data() + r * rowBytes);
                        }
                        TIFFWriteTile(tif, buffer.data(), tx, ty, 0, static_cast<std::uint16_t>(plane));
                    }
                }
            }
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, form.rowsPerStrip != 0 ? form.rowsPerStrip : form.height);
            std::vector<BYTE> row(static_cast<std::size_t>(form.width) * samples * sampleBytes + 8);
            for (int plane = 0; plane < planes; ++plane) {
                for (std::uint32_t y = 0; y < form.height; ++y) {
                    pack(0, static_cast<int>(y), static_cast<int>(form.width), form.planar ? plane : -1, row.data());
                    TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(plane));
                }
            }
        }
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    Bytes file = ReadWholeFile(path);
    std::remove(path.c_str());
    return file;
}

// Little-endian fields of a file.
inline std::size_t Le16At(const Bytes& file, std::size_t at) {
    return std::size_t{file[at]} | std::size_t{file[at + 1]} << 8;
}
inline std::size_t Le32At(const Bytes& file, std::size_t at) {
    return Le16At(file, at) | Le16At(file, at + 2) << 16;
}

// The entry of `tag` in the first directory of a little-endian TIFF, or npos.
inline std::size_t FindTiffEntry(const Bytes& file, std::uint16_t tag) {
    auto get16 = [&](std::size_t at) { return Le16At(file, at); };
    const std::size_t ifd = Le32At(file, 4);
    const std::size_t count = get16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (get16(entry) == tag) return entry;
    }
    return std::string::npos;
}

// Sets the value of a one-value SHORT or LONG entry, or its count.
inline Bytes WithTiffValue(Bytes file, std::uint16_t tag, std::uint32_t value) {
    const std::size_t entry = FindTiffEntry(file, tag);
    EXPECT_NE(entry, std::string::npos) << tag;
    if (entry == std::string::npos) return file;
    bool isShort = Le16At(file, entry + 2) == TIFF_SHORT;
    if (isShort && value > 0xFFFF) {
        file[entry + 2] = TIFF_LONG;
        isShort = false;
    }
    for (int k = 0; k < 4; ++k) file[entry + 8 + static_cast<std::size_t>(k)] = 0;
    for (int k = 0; k < (isShort ? 2 : 4); ++k) file[entry + 8 + static_cast<std::size_t>(k)] = static_cast<BYTE>(value >> (8 * k));
    return file;
}
inline Bytes WithTiffCount(Bytes file, std::uint16_t tag, std::uint32_t count) {
    const std::size_t entry = FindTiffEntry(file, tag);
    EXPECT_NE(entry, std::string::npos) << tag;
    if (entry == std::string::npos) return file;
    for (int k = 0; k < 4; ++k) file[entry + 4 + static_cast<std::size_t>(k)] = static_cast<BYTE>(count >> (8 * k));
    return file;
}

// ---- WebP ------------------------------------------------------------------

struct WebpForm {
    const char* label = "";
    int width = 1;
    int height = 1;
    bool lossless = true;
    bool alpha = false;  // AlphaAt(x, y)
};

inline Bytes EncodeWebp(const WebpForm& form, const Picture& picture) {
    const int channels = form.alpha ? 4 : 3;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(form.width * form.height * channels));
    for (int y = 0; y < form.height; ++y) {
        for (int x = 0; x < form.width; ++x) {
            const Rgb p = picture(x, y);
            std::uint8_t* s = &pixels[static_cast<std::size_t>((y * form.width + x) * channels)];
            s[0] = p.r;
            s[1] = p.g;
            s[2] = p.b;
            if (form.alpha) s[3] = AlphaAt(x, y);
        }
    }
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    const int stride = form.width * channels;
    if (form.lossless) {
        size = form.alpha ? WebPEncodeLosslessRGBA(pixels.data(), form.width, form.height, stride, &out)
                          : WebPEncodeLosslessRGB(pixels.data(), form.width, form.height, stride, &out);
    } else {
        size = form.alpha ? WebPEncodeRGBA(pixels.data(), form.width, form.height, stride, 100, &out)
                          : WebPEncodeRGB(pixels.data(), form.width, form.height, stride, 100, &out);
    }
    EXPECT_GT(size, 0u);
    Bytes file(out, out + size);
    WebPFree(out);
    return file;
}

}  // namespace testscan
