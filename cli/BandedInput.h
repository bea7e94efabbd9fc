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
#include <vector>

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
    // The same with the rows of another reader made from this one's (EnlargedRows).
    Written Write(CliContext& ctx, const std::string& path, BandReader& rows, const BandWork& work,
                  const OutputTarget& output, const OutputOptions& options, const BandPlan& plan);

private:
    InputFile m_file;
    std::optional<FileSource> m_source;
    std::unique_ptr<BandReader> m_reader;
};

// The cover of an open BandedInput halftoned with the watermark a band of
// rows at a time and written; false after its line is printed.
bool EmbedBanded(CliContext& ctx, BandedInput& banded, const std::string& path, const DibImage& watermark,
                 const OutputTarget& output, const OutputOptions& options);

// A reader's rows worked on (`work`, on the picture's own rows, from any
// first row) and then enlarged `scale` whole pixels each way without
// smoothing, as reveal's --scale enlarges the whole picture: rows in the
// same order as the reader's. A decoder's last row read is kept, for the next band that
// starts inside its copies. The enlarged size must fit the 32-bit sizes of
// a bitmap (the caller checks).
class EnlargedRows final : public BandReader {
public:
    EnlargedRows(BandReader& source, int scale, BandWork work);
    bool Banded() const override { return m_source.Banded(); }
    LONG Width() const override { return m_source.Width() * m_scale; }
    LONG Height() const override { return m_source.Height() * m_scale; }
    bool AnyOrder() const override { return m_source.AnyOrder(); }
    LoadError ReadRows(LONG y, LONG count, BYTE* out, std::ptrdiff_t stride) override;
    LoadError Restart() override;

private:
    BandReader& m_source;
    LONG m_scale;
    BandWork m_work;
    std::vector<BYTE> m_last;  // a decoder's last row read, worked on
    LONG m_lastRow = -1;
};
