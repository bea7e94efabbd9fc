#pragma once

// Several copies of one print read together: a burst of photos, several
// scans. Each copy alone may carry too little of the mark (noise, JPEG, blur
// leave a folded bit-error rate of 0.1 to 0.25); their evidence added on the
// mark's tile, where every copy's blocks fold, decides many more pixels right.
//
// Each copy is read by Detect (its own grid offset, its own registration by
// the policy). Its plane is folded to the mark's size at shift (0, 0) and
// scaled so every copy weighs alike (to a fixed RMS over the pixels its
// blocks cover). The copies' tiles start at different places (each photo
// frames the print its own way), so the folds are lined up with one another
// first: the strongest fold (most coherent: its sum of |fold| over its sum
// of |block|) is the start, and each next one is added at the cyclic shift
// that agrees best with the sum so far. That looks only at the copies, never
// at the mark. The sum is then aligned to the mark at its best cyclic shift,
// compared with it and judged by the same bound as one copy
// (watermark/Verdict.h).
//
// The bound. For a fixed choice of each copy's grid offset and registration
// candidate, the sum does not depend on the mark; the mark then picks one of
// its cyclic shifts. So the union bound counts the mark's shifts once and,
// for every copy that joined, its 16 grid offsets times every registration
// try Detect made (1 + tries): Detect's own count for the copy over the
// mark's shifts. Two identical copies gain nothing but pay for both searches.

// Nothing here builds a sentence. std::bad_alloc when memory runs out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "watermark/Detection.h"

// At most this many copies are combined.
inline constexpr std::size_t kMaxCombinedCopies = 8;

struct CombinedDetection {
    // Each copy as Detect read it alone, in the order given.
    std::vector<Detection> copies;
    // Whether each copy's fold joined the sum (a copy that gave none, too
    // small or empty, does not).
    std::vector<bool> joined;
    // The sum of the joined folds, in mark pixels (shift 0, 0; tiles summed).
    std::optional<FoldedPlane> folded;
    // Against the mark: the folded figures of the sum; the per-block figures
    // are the copies' own added (blockErrors over every copy's blocks with a
    // bit).
    std::optional<MarkErrors> errors;
    std::optional<MarkStatistic> statistic;
    MarkDecision decision = MarkDecision::Undecided;
    // The product of the joined copies' alignments, and its log10 (the
    // product may pass what a double holds).
    double alignments = 0;
    double log10Alignments = 0;

    bool Found() const { return statistic && decision == MarkDecision::Found; }
};

// Reads every copy (at most kMaxCombinedCopies; more, or a target other than
// Mark with a plane, give each copy's Detection and nothing combined) and
// combines them against options' mark. The options hold for every copy.
CombinedDetection DetectCombined(std::span<const RgbView> copies, const DetectOptions& options);

// The combination alone, from Detections already made with the same mark
// (each with a fold of the mark's size, or left out): what DetectCombined
// does after reading, for a caller that reads copies one at a time.
CombinedDetection CombineDetections(std::vector<Detection> copies, const DetectOptions& options);
