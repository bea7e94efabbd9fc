#pragma once

// Several copies of one print read together: a burst of photos, several
// scans. Each copy alone may carry too little of the mark (noise, JPEG, blur
// leave a folded bit-error rate of 0.1 to 0.25); their evidence added on the
// mark's tile, where every copy's blocks fold, decides many more pixels right.
//
// Each copy is read by Detect (its own grid offset, its own registration by
// the policy, its fold aligned to the mark at its own cyclic shift). Its fold
// evidence, indexed by mark pixel, is then scaled so every copy weighs alike
// (its RMS over covered pixels; the scale looks only at the copy, never at
// the mark) and added. The sum is compared with the mark and judged by the
// same bound as one copy (watermark/Verdict.h).
//
// The bound. The combined fold is the best of every joint choice: copy 1's
// alignment (grid offset, cyclic shift, registration try) with copy 2's with
// ... The union bound over those joint choices multiplies the copies' own
// alignment counts, each counting every registration try as Detect does, so
// the figure holds whatever the copies have in common (two identical copies
// gain nothing but pay for both searches).
//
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
