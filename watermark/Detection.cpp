#include "watermark/Detection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "watermark/BitPlane.h"
#include "watermark/PrintRegion.h"

namespace {

// White for 1, black for 0, mid-grey when unknown.
template <typename Evidence>
std::vector<BYTE> BitPicture(const Evidence* evidence, std::size_t count) {
    std::vector<BYTE> rgb(3 * count);
    for (std::size_t k = 0; k < count; ++k) {
        const BYTE v = evidence[k] > 0 ? 255 : evidence[k] < 0 ? 0 : 128;
        rgb[3 * k] = rgb[3 * k + 1] = rgb[3 * k + 2] = v;
    }
    return rgb;
}

}  // namespace

const char* CandidateOutcomeName(CandidateOutcome outcome) {
    switch (outcome) {
        case CandidateOutcome::Kept: return "kept";
        case CandidateOutcome::Outscored: return "outscored";
        case CandidateOutcome::PlainBetter: return "plain-better";
        case CandidateOutcome::PlainRepeats: return "plain-repeats-better";
        case CandidateOutcome::NoText: return "no-text";
    }
    return "outscored";
}

Detection Detect(RgbView copy, const DetectOptions& options) {
    const bool withMark = options.target == DetectTarget::Mark && options.markPlane != nullptr;
    const bool withSize = options.target == DetectTarget::FoldSize ||
                          (options.target == DetectTarget::Mark && options.markPlane == nullptr);
    const bool withText = options.target == DetectTarget::Text;
    const LONG width = withMark || withSize ? options.markWidth : 0;
    const LONG height = withMark || withSize ? options.markHeight : 0;

    Detection d;
    std::array<std::int64_t, 16> strengths{};
    d.plane = DecodeBlocks(copy, &strengths);
    d.gridContrast = GridContrast(strengths);

    // Chosen as the best of every cyclic shift, on a grid chosen among 16
    // offsets (and, once registered, among its orientations and candidates too).
    d.alignments = 16.0 * static_cast<double>(width) * static_cast<double>(height);
    const auto decide = [&] {
        d.statistic = MarkFalseAlarm(*d.folded, options.markPlane, d.alignments);
        d.decision = DecideMark(*d.statistic, d.errors->bitErrorRate, options.maxErrors, options.maxFalseAlarm);
    };
    if (withMark) {
        d.folded = FoldPlaneToMark(d.plane, options.markPlane, width, height);
        if (d.folded) {
            d.errors = CompareWithMark(d.plane, *d.folded, options.markPlane);
            decide();
        }
    } else if (withSize) {
        d.folded = FoldPlane(d.plane, width, height);
    }
    if (withText) d.text = ReadTextMark(d.plane);

    // The copy as it is first; registration only when that does not decode.
    const bool decodes = withText   ? d.text.has_value()
                         : withMark ? d.errors && d.errors->bitErrorRate <= options.maxErrors
                                    : d.gridContrast >= kGridFoundContrast;
    const RegisterPolicy policy = options.registerPolicy;
    std::optional<double> bestScale;  // the best-scored registered candidate's
    if (policy == RegisterPolicy::Always || (policy == RegisterPolicy::Auto && !decodes)) {
        RegisterTarget target;
        if (withMark) {
            target.markPlane = options.markPlane;
            target.markWidth = width;
            target.markHeight = height;
            target.stopAtErrors = options.maxErrors;
        } else if (withSize) {
            target.foldWidth = width;
            target.foldHeight = height;
        } else if (withText) {
            // A symbol checks itself: no candidate after the first that reads.
            target.stopWhen = [](const DecodedPlane& plane) { return ReadTextMark(plane).has_value(); };
        }
        // The grey copy first, then per registered pixel its raster (3 bytes)
        // and, per candidate kept, a share of its plane (about 1 in all).
        if (options.registrationMemory >= 0) {
            const std::int64_t left =
                options.registrationMemory - std::int64_t{std::max(copy.width, 0)} * std::max(copy.height, 0);
            target.maxFramePixels = std::clamp<std::int64_t>(left / 4, 0, kMaxRegisterFramePixels);
        }
        RegisterDecodeResult result;
        if (target.maxFramePixels >= 16 * 16) {
            d.registrationTried = true;
            result = RegisterAndDecode(copy, target, options.registerWindow);
        }
        d.registrationStatus = result.status;
        d.lineStrengthDb = result.lineStrengthDb;
        d.candidatesUndecoded = result.candidatesFound - std::min(result.candidatesFound, result.candidates.size());
        for (const RegisteredDecode& c : result.candidates) {
            DetectCandidate judged;
            judged.registration = c.registration;
            judged.score = c.score;
            if (c.errors) judged.bitErrorRate = c.errors->bitErrorRate;
            d.candidates.push_back(std::move(judged));
        }
        if (!result.candidates.empty()) {
            std::size_t pick = result.chosen;
            bool take = policy == RegisterPolicy::Always ||
                        result.candidates[pick].score > ScoreDecode(d.plane, d.folded, d.errors, d.gridContrast, target);
            CandidateOutcome notTaken = CandidateOutcome::PlainBetter;
            if (withText) {
                // A text decides by itself: the first candidate whose plane gives one.
                take = false;
                for (std::size_t k = 0; k < result.candidates.size() && !take; ++k) {
                    if (std::optional<TextMarkRead> again = ReadTextMark(result.candidates[k].plane)) {
                        d.text = std::move(again);
                        pick = k;
                        take = true;
                    } else {
                        d.candidates[k].outcome = CandidateOutcome::NoText;
                    }
                }
                notTaken = CandidateOutcome::NoText;
            }
            RegisteredDecode& chosen = result.candidates[pick];
            if (take && policy == RegisterPolicy::Auto && options.target == DetectTarget::Blind) {
                // Without a mark, both by the same measure: how well the tiles
                // agree at their period. A plain plane that repeats better stays.
                if (const std::optional<MarkPeriod> plain = FindMarkPeriod(d.plane)) {
                    const std::optional<MarkPeriod> registered = FindMarkPeriod(chosen.plane);
                    take = registered && registered->agreementAcross + registered->agreementDown >
                                             plain->agreementAcross + plain->agreementDown;
                    notTaken = CandidateOutcome::PlainRepeats;
                }
            }
            d.candidates[pick].outcome = take ? CandidateOutcome::Kept : notTaken;
            bestScale = result.candidates[pick].registration.Figures().scale;
            if (take) {
                d.plane = std::move(chosen.plane);
                d.folded = std::move(chosen.folded);
                d.errors = chosen.errors;
                d.registration =
                    DetectRegistration{chosen.registration, result.candidates.size(), result.orientationsSearched};
                // The print inside the frame; in a photo, the rest of the
                // frame (a table, the page's margin) is left out of the fold.
                // The part is chosen by the votes' size alone, blind to any
                // mark, so the bound's alignments stay as they are.
                // Only where the pilot lines stand clear of the spectrum:
                // a picture without a halftone can still be "registered"
                // on faint lines of its own, and holds no print.
                const std::optional<PrintRect> rect = result.lineStrengthDb >= kHalftoneLinesDb
                                                          ? FindPrintRect(d.plane)
                                                          : std::nullopt;
                if (rect) {
                    d.print = PlacePrint(*rect, chosen.registration, copy.width, copy.height);
                    if (rect->apart) {
                        KeepPrintBlocks(d.plane, *rect);
                        if (withMark) {
                            d.folded = FoldPlaneToMark(d.plane, options.markPlane, width, height);
                            d.errors.reset();
                            if (d.folded) d.errors = CompareWithMark(d.plane, *d.folded, options.markPlane);
                        } else if (withSize) {
                            d.folded = FoldPlane(d.plane, width, height);
                        }
                    }
                }
            }
            if (options.keepCandidates) {
                for (std::size_t k = 0; k < result.candidates.size(); ++k) {
                    if (!(take && k == pick)) d.others.push_back(std::move(result.candidates[k]));
                }
            }
            // The plain decode was tried as well: every try counts, the one kept or not.
            d.registrationTries = RegistrationTries(result);
            d.alignments *= 1.0 + d.registrationTries;
            if (withMark && d.folded && d.errors) decide();
        }
    }

    // Nothing read from a copy that registration saw below the scale the
    // halftone's detail survives: say so, rather than only "not found".
    // Only a mark tells the true scale from its aliases (a copy at 0.55 x
    // also shows a lattice at 0.92 x, where the 2-pixel line lands, that
    // votes higher): the candidate the mark agrees with best decides.
    if (withMark && bestScale && d.lineStrengthDb >= kHalftoneLinesDb && !d.Found() && *bestScale < kLeastReadableScale) {
        d.unreadableScale = bestScale;
    }
    if (d.text) {
        // Rolled so that the symbol's quiet zone starts at (0, 0), when it
        // stands as embedded.
        const TextMarkRead& read = *d.text;
        const bool upright = read.form == 0;
        d.folded = FoldPlane(d.plane, read.size, read.size, upright ? -read.shiftX : 0, upright ? -read.shiftY : 0);
    } else if (options.target == DetectTarget::Blind) {
        d.period = FindMarkPeriod(d.plane);
        if (d.period) d.folded = FoldPlane(d.plane, d.period->width, d.period->height);
        if (d.period) d.unreadableScale.reset();
    }
    return d;
}

std::optional<std::vector<BYTE>> MarkBitPlane(RgbView mark) {
    if (mark.Empty() || std::int64_t{mark.width} * mark.height > kMaxFoldPixels) return std::nullopt;
    const auto w = static_cast<std::size_t>(mark.width);
    const auto h = static_cast<std::size_t>(mark.height);
    std::vector<BYTE> packed;
    const BYTE* pixels = mark.data;
    if (mark.stride != static_cast<std::ptrdiff_t>(3 * w)) {
        packed.resize(3 * w * h);
        for (std::size_t y = 0; y < h; ++y) std::memcpy(packed.data() + 3 * w * y, mark.Row(static_cast<std::int32_t>(y)), 3 * w);
        pixels = packed.data();
    }
    std::vector<BYTE> plane(w * h);
    BuildWatermarkBitPlane(pixels, mark.width, mark.height, mark.width, mark.height, plane.data());
    return plane;
}

std::vector<BYTE> PlanePicture(const DecodedPlane& plane) {
    return BitPicture(plane.evidence.data(), plane.evidence.size());
}

std::vector<BYTE> FoldPicture(const FoldedPlane& folded) {
    return BitPicture(folded.evidence.data(), folded.evidence.size());
}

std::vector<BYTE> EvidencePicture(const std::int32_t* evidence, std::size_t count) {
    return BitPicture(evidence, count);
}

std::vector<BYTE> EvidencePicture(const std::int64_t* evidence, std::size_t count) {
    return BitPicture(evidence, count);
}
