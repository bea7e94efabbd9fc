#pragma once

// An input worked on a band of rows at a time, from reader to writer
// (image/BandStream.h), so that its whole picture is never held: a bitmap
// file whose rows lie uncompressed, written as a bitmap or by the parallel
// PNG encoder. Any other input (standard input, another format, run-length
// rows, libpng's writer) is loaded whole by the command.

#include <optional>
#include <string>

#include "cli/CliIo.h"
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
    const DibRowReader& Reader() const { return m_reader; }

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
    DibRowReader m_reader;
};
