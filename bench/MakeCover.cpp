// Writes the benchmarks' cover as a 24-bit bitmap file, for bench/cli_bench.sh
// and bench/stream_bench.sh.
//
//   dotveil_bench_cover SIDE OUTPUT

#include <cstdio>
#include <cstdlib>

#include "bench/BenchImage.h"
#include "cli/ErrorText.h"
#include "image/DibWriters.h"

// Makes a square benchmark picture of the side given and saves it as a bitmap, exiting with 2 for
// bad arguments and 1 when the save fails.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIDE OUTPUT\n", argv[0]);
        return 2;
    }
    const long side = std::strtol(argv[1], nullptr, 10);
    // Text without leading digits parses as 0 and is refused here. At 26000 the pixels take 3 *
    // 26000 * 26000 = 2,028,000,000 bytes, still under 2^31.
    if (side <= 0 || side > 26000) {
        std::fprintf(stderr, "%s: SIDE must be 1 to 26000 (a bitmap past 26754 overflows its 32-bit size)\n", argv[0]);
        return 2;
    }
    const DibImage cover = MakeBenchImage(static_cast<LONG>(side), static_cast<LONG>(side));
    BITMAPFILEHEADER header;
    const SaveError saved = SaveDib(SaveTarget{argv[2], SaveFormat::Bmp}, cover, {}, &header);
    if (!saved.Ok()) {
        std::fprintf(stderr, "%s\n", SaveErrorText(saved).c_str());
        return 1;
    }
    return 0;
}
