#pragma once

// An input worked on a band of rows at a time, from reader to writer
// (image/BandStream.h), so that its whole picture is never held: a bitmap
// file whose rows lie uncompressed, a PNG that is not interlaced, a JPEG of
// one scan and a TIFF page (in strips or tiles), none of them to be turned,
// written as a bitmap or by the parallel PNG encoder. A bitmap from a
// decoder (PNG, JPEG) places its bands in the file, so it needs a regular
// file to write. Any other input (standard input, another format,
// run-length rows, libpng's writer) is loaded whole by the command.

#include <memory>
#include <optional>
#include <string>

#include "cli/CliIo.h"
#include "image/BandReader.h"
#include "image/BandStream.h"
#include "image/ByteSource.h"
#include "image/Dib.h"
#include "image/ImageHeader.h"

class BandedInput {
public:
    // False when the input is not read so; `refused` then holds the
    // reader's refusal of its headers, if it had one (to be said as the
    // whole load would say it), under the same limits.
    bool Open(CliContext& ctx, const std::string& path, const OutputTarget& output, const OutputOptions& options,
              const std::optional<ImageHeader>& declared, LoadError& refused);
    BandReader& Reader() const { return *m_reader; }

    enum class Written {
        Ok,
        Failed,      // its line printed
        WholeNeeded, // the worked rows need libpng's filter choice: nothing written, no line
    };
    Written Write(CliContext& ctx, const std::string& path, const BandWork& work, const OutputTarget& output,
                  const OutputOptions& options, const BandPlan& plan);

private:
    InputFile m_file;
    std::optional<FileSource> m_source;
    std::unique_ptr<BandReader> m_reader;
};

// The cover of an open BandedInput halftoned with the watermark a band of
// rows at a time and written; false after its line is printed.
bool EmbedBanded(CliContext& ctx, BandedInput& banded, const std::string& path, const DibImage& watermark,
                 const OutputTarget& output, const OutputOptions& options);
