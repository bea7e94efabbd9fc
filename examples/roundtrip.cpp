// Hides a watermark in a cover, saves the result, reads it back from the
// file and says whether the mark is found there.
//
//     roundtrip COVER WATERMARK OUTPUT.png

#include <dotveil/dotveil.h>

#include <cstdio>
#include <exception>
#include <new>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: roundtrip COVER WATERMARK OUTPUT.png\n");
        return 2;
    }
    try {
        const dotveil::Image cover = dotveil::Load(argv[1]);
        const dotveil::Image mark = dotveil::Load(argv[2]);
        dotveil::Save(argv[3], dotveil::Embed(cover, mark));

        dotveil::ExtractOptions options;
        options.mark = mark;
        const dotveil::Extraction found = dotveil::Extract(dotveil::Load(argv[3]), options);
        const bool yes = found.decision == dotveil::Decision::Found;
        std::printf("dotveil %s: %s (folded bit-error rate %g, false-alarm probability %g)\n", dotveil::Version(),
                    yes ? "found" : "not found", found.bitErrorRate.value_or(1.0),
                    found.falseAlarmProbability.value_or(1.0));
        return yes ? 0 : 3;
    } catch (const dotveil::Error& error) {
        std::fprintf(stderr, "roundtrip: %s\n", error.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "roundtrip: not enough memory\n");
    }
    return 1;
}
