/*
 * Turns the result of a failed load or save into one line of English. A load error is worded by
 * its kind and by whether a library decoded the format: a library's own reason gets a "not a
 * usable PNG file" style prefix, and bitmap errors use the fixed words here. A save error is
 * worded by the stage it stopped at, followed by the system's reason and by whatever files could
 * not be removed. Success gives an empty string in both cases. The functions keep no state and
 * only build strings, so printing is left to the caller.
 */
#include "cli/ErrorText.h"

#include <cstring>

#include "cli/Quote.h"

namespace {

// ": reason", or nothing when the system gave none.
std::string Reason(int error) { return error != 0 ? std::string(": ") + std::strerror(error) : std::string(); }

// What each kind is, as the loaders' results have always been worded.
const char* KindText(LoadKind kind) {
    switch (kind) {
        case DibLoaded:
            return "loaded";
        case DibOpenFailed:
            return "cannot be opened for reading";
        case DibUnsupportedDepth:
            return "unsupported colour depth (only 8 and 24 bits per pixel can be read)";
        case DibInvalidImage:
            return "not a usable bitmap (bad size or header)";
        case DibTruncated:
            return "the file is shorter than the image its header declares";
        case DibTooLarge:
            return "the image is larger than the pixel limit";
        case DibNotRegularFile:
            return "not a regular file (a named pipe, device or socket is never read)";
        case DibReadFailed:
            return "read error";
        case DibUnknownFormat:
            return "not a bitmap, PNG, JPEG, TIFF or WebP file";
    }
    // Reached only by a value outside the listed kinds. Without a default label in the switch, a
    // compiler can warn when a new kind has no words.
    return "unknown result";
}

// An empty detail leaves out the colon too, so the line does not end in ": ".
std::string WithDetail(const char* what, const std::string& detail) {
    return detail.empty() ? std::string(what) : std::string(what) + ": " + detail;
}

// These words stand in the middle of a line: SaveErrorText puts the path before them and
// SaveErrorWhat may add a reason, so they carry no final full stop.
const char* StageText(SaveStage stage) {
    switch (stage) {
        case SaveStage::Saved: return "saved";
        case SaveStage::NoImage: return "there is no image to save";
        case SaveStage::OutOfMemory: return "not enough memory to save the image";
        case SaveStage::Cancelled: return "cancelled";
        case SaveStage::Create: return "cannot create the file";
        case SaveStage::OpenForWriting: return "cannot open the file for writing";
        case SaveStage::NoPipeReader: return "no process is reading the named pipe";
        case SaveStage::BlockDevice: return "is a block device, which a save never writes over";
        case SaveStage::Socket: return "is a socket, which cannot be written as a file";
        case SaveStage::Write: return "write error";
        case SaveStage::SetMode: return "cannot set the file mode";
        case SaveStage::Replace: return "cannot replace the file";
        case SaveStage::PngStart: return "libpng could not start";
        case SaveStage::PngWrite: return "libpng could not write the image";
        case SaveStage::TooManyColours: return "the picture has more than 16 colours, too many for --palette";
        case SaveStage::FlushFolder: return "saved, but the folder could not be flushed to disk";
    }
    return "cannot save the image";
}

// The name of a format whose library gives its own reasons, or null.
const char* LibraryFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return "PNG";
        case ImageFormat::Jpeg: return "JPEG";
        case ImageFormat::Tiff: return "TIFF";
        case ImageFormat::Webp: return "WebP";
        // Bitmaps and unknown formats have no library name, and the null result makes
        // LoadErrorText use its own wording.
        case ImageFormat::Bitmap:
        case ImageFormat::Unknown: break;
    }
    return nullptr;
}

}  // namespace

std::string LoadErrorText(const LoadError& load) {
    const char* library = LibraryFormatName(load.format);
    const bool fromLibrary = library != nullptr;
    // Built once for the cases that need it. For a PNG with the detail "bad header" the
    // invalid-image case gives "not a usable PNG file: bad header".
    const std::string usable = fromLibrary ? std::string("not a usable ") + library + " file: " : std::string();
    switch (load.kind) {
        case DibLoaded:
            return {};
        case DibOpenFailed:
            return KindText(load.kind) + Reason(load.error);
        case DibReadFailed:
            // A read error of a PNG (and of the formats read alike) is worded as the library's reason.
            if (fromLibrary) return usable + "read error" + Reason(load.error);
            return KindText(load.kind) + Reason(load.error);
        case DibInvalidImage:
            if (fromLibrary) return usable + load.detail;
            return KindText(load.kind);
        case DibTruncated:
            if (fromLibrary) return WithDetail(KindText(load.kind), load.detail);
            // The hint about --allow-truncated is added just for formats without a library name;
            // the others return on the line before.
            return WithDetail(KindText(load.kind), load.detail) + " (--allow-truncated reads it with the rest black)";
        case DibTooLarge:
            return WithDetail(KindText(load.kind), load.detail) + " (see --max-pixels)";
        case DibUnsupportedDepth:
        case DibNotRegularFile:
        case DibUnknownFormat:
            return KindText(load.kind);
    }
    return KindText(load.kind);
}

// Adds the quoted path to the text of SaveErrorWhat, so the two cannot drift apart. A caller that
// prints the file name itself has to use the other one, or the path appears twice.
std::string SaveErrorText(const SaveError& save) {
    if (save.Ok()) return {};
    return QuoteName(save.path) + ": " + SaveErrorWhat(save);
}

std::string SaveErrorWhat(const SaveError& save) {
    if (save.Ok()) return {};
    std::string text = StageText(save.stage);
    // The refusals of a device or a socket and the plain stages carry no reason.
    if (save.stage != SaveStage::BlockDevice && save.stage != SaveStage::Socket) text += Reason(save.error);
    // Leftovers are reported whatever the stage was, each with its own path and error, because
    // removing a file can fail for another reason than the save did.
    for (const SaveLeftover& left : save.leftovers) {
        text += left.kind == SaveLeftover::Temporary ? "; cannot remove the temporary file "
                                                     : "; cannot remove the file made for the link ";
        text += QuoteName(left.path) + ": " + std::strerror(left.error);
    }
    return text;
}
