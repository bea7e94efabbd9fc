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

// A text (options' target Text). The symbol's size is not known, and each
// copy may have been registered turned, mirrored or inverted (without a mark
// its orientation cannot be told), so:
//   - Each copy is read alone by Detect, and a copy that reads no text
//     offers its plain plane and every registered candidate Detect decoded;
//     the one whose tiles agree best with themselves at some QR mark size
//     (watermark/MarkPeriod.h) is the plane it gives, and its registration
//     the one reported for it.
//   - The sizes: the one a copy read alone at, if any did (copies that read
//     different texts alone are a conflict and give no text); else the
//     kTextSizesTried sizes whose agreement summed over the copies is
//     highest, best first.
//   - At one size, every copy's plane folded to it and scaled as for a mark,
//     the folds lined up strongest first, each at the turn or mirror (8),
//     sign and cyclic shift whose correlation with the sum so far is largest
//     in magnitude: the copies' own evidence, never a text. The sum is read
//     as one copy's fold is (ReadTextMarkAt: the reader's Reed-Solomon check,
//     the text encoded again to that very size and agreeing with at least
//     75% of the fold).
//   - Every copy in the sum must carry the text read: with the symbol laid
//     where the sum holds it (found again over the 16 forms and every shift:
//     the reader may place a symbol at its transpose, which its finders and
//     most of its fixed parts cannot tell apart), over the symbol's data
//     modules (those where symbols of other texts at the same version and
//     level differ from it, so the finders, timing rows and alignment
//     patterns every such symbol shares count for nothing), its own laid
//     fold's signs agree with the symbol by kTextSupport standard deviations
//     more than the best of the 16 n^2 placements of a fold that carries
//     nothing would by chance (sqrt(2 ln(16 n^2)), n the symbol's size).
//     Copies that do not are left out and the rest summed and read again,
//     until every one left carries the text read (one copy left stands on
//     the read alone).
//   - The text read from the sum must be the text of every copy that read
//     one alone, or there is no text (textConflict). When the sum reads
//     nothing, a text read alone (all alike) stands, from those copies.
// So copies of two prints never give a text one of them contradicts, and
// copies of no text give none (the checks above, on the sum). `alignments`
// counts what the read chose among: the sizes read, times the symbol's
// size^2 cyclic shifts and 16 forms, times every joined copy's 16 grid
// offsets and (1 + registration tries); no bound is drawn from it, since a
// text checks itself.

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
    // The sum of the joined folds, in mark pixels (shift 0, 0; tiles summed);
    // with a text read from the sum, the symbol upright (its quiet zone's
    // corner at (0, 0), one tile a module).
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

    // Text: the text the copies give (read from the sum, or alone), when
    // they give one; textConflict when copies read different texts alone, or
    // the sum one that a copy read alone contradicts.
    std::optional<TextMarkRead> text;
    bool textConflict = false;
    // Text: per copy, how far its fold's signs on the symbol's data modules
    // stand above chance, in standard deviations (0 where not measured).
    std::vector<double> support;

    bool Found() const { return statistic && decision == MarkDecision::Found; }
};

// Copies weaker than this (standard deviations on the symbol's data modules,
// beyond what the placement search gives by chance) do not count as
// carrying a text read from the sum.
inline constexpr double kTextSupport = 3.0;

// Reads every copy (at most kMaxCombinedCopies; more, or a target other than
// Mark with a plane or Text, give each copy's Detection and nothing
// combined) and combines them against options' mark or as a text. The
// options hold for every copy.
CombinedDetection DetectCombined(std::span<const RgbView> copies, const DetectOptions& options);

// One copy read for a combination: Detect, and with a text, the plane the
// copy gives put in place of the plain one when it reads no text alone (with
// its registration), the other candidates let go. For a caller that reads
// copies one at a time and holds only what the combination needs.
Detection DetectForCombining(RgbView copy, const DetectOptions& options);

// The combination alone, from Detections already made with the same options
// (by DetectForCombining, or by Detect; with a mark each with a fold of the
// mark's size, or left out): what DetectCombined does after reading.
CombinedDetection CombineDetections(std::vector<Detection> copies, const DetectOptions& options);
