#pragma once

// Detection: the whole reading of a marked copy in one call, for every face
// that reads one (the command line's extract, the library, the bindings).
//
// Detect decodes the copy as it is (the grid offset found among 16), then,
// depending on what it is compared with:
//   - a mark's bit plane: the plane folded to the mark's size at its best
//     cyclic shift, its error rates, the false-alarm bound over every
//     alignment tried, and the decision (watermark/Verdict.h);
//   - a fold size: the plane folded to it (no verdict);
//   - a text: the QR symbol read (watermark/TextRead.h), and the plane folded
//     to the symbol, rolled so its quiet zone starts at (0, 0) when upright;
//   - nothing: the plane's tile period (watermark/MarkPeriod.h), and the
//     plane folded to it when one is found.
// Registration (watermark/Registration.h) is tried by the policy: Auto does
// it only when the copy does not decode as it is (with a mark: the folded
// rate is above maxErrors; with a text: no text was read; else: no block
// grid stands out, GridContrast below kGridFoundContrast), Always every time,
// Never not at all. A registered candidate replaces the plain decode when
// the policy is Always or it scores higher (ScoreDecode), and without a
// target, under Auto, only if its tiles also agree better at their period than
// the plain plane's do when that has a period; with a text, the first
// candidate whose plane gives a text is kept whatever the policy.
// Every registration try, kept or not, counts among the alignments of the
// false-alarm bound.
//
// Nothing here builds a sentence; the result holds the figures, and the
// faces word them. std::bad_alloc (the only exception) when memory runs out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/BitmapRecords.h"
#include "image/RasterView.h"
#include "watermark/Decode.h"
#include "watermark/MarkPeriod.h"
#include "watermark/PrintRegion.h"
#include "watermark/Registration.h"
#include "watermark/TextRead.h"
#include "watermark/Verdict.h"

enum class RegisterPolicy { Auto, Always, Never };

// The pilot lines of a halftone stand some 35 to 45 dB above their ring of
// the spectrum, in a scan or a phone's photo alike; a picture without one
// can show a faint lattice of its own texture, below about 15.
inline constexpr double kHalftoneLinesDb = 20;

// Below about this scale the halftone's 4-pixel detail (its 2-pixel
// columns) lies past the copy's Nyquist frequency: registration may still
// find the lattice (down to kLeastRegisterScale), but the bits are gone.
inline constexpr double kLeastReadableScale = 0.63;

// What the copy is read against.
enum class DetectTarget {
    Blind,     // nothing: the tile period is found from the plane itself
    Mark,      // a mark's bit plane, with a verdict
    FoldSize,  // a fold size only (the fold may be a cyclic shift of the mark)
    Text,      // a text hidden as a QR symbol
};

struct DetectOptions {
    DetectTarget target = DetectTarget::Blind;
    // Mark: markWidth * markHeight cells, row-major (MarkBitPlane gives
    // them; any non-zero cell is 1), held by the caller for the call.
    const BYTE* markPlane = nullptr;
    // Mark: the plane's size; FoldSize: the fold's. Each 1 or more and at
    // most kMaxFoldPixels in all, or nothing is folded.
    LONG markWidth = 0;
    LONG markHeight = 0;
    RegisterPolicy registerPolicy = RegisterPolicy::Auto;
    // Mark: the folded bit-error rate and the false-alarm probability above
    // which the mark counts as not found (each 0..1).
    double maxErrors = 0.05;
    double maxFalseAlarm = 1e-6;
    // Bytes registration may hold beyond the caller's own (the copy and the
    // plain decode): the copy's grey levels (1 a pixel), then about 4 a
    // registered pixel. Negative: only registration's own limits. With too
    // little for a frame of 16 x 16 pixels, registration is not tried.
    std::int64_t registrationMemory = -1;
    // The spectrum's window side for registration (Registration.h).
    std::int32_t registerWindow = kRegisterWindow;
    // Hand back the registered candidates not kept (Detection::others), for
    // a caller that judges them itself (several copies combined).
    bool keepCandidates = false;
};

// Why a registered candidate was kept or not.
enum class CandidateOutcome {
    Kept,          // its decode replaced the plain one
    Outscored,     // another candidate scored higher (with a text: read first)
    PlainBetter,   // the best, but the plain decode scored at least as high
    PlainRepeats,  // the best, but without a target the plain plane's tiles agreed better
    NoText,        // with a text: its plane gave none
};

// "kept", "outscored", "plain-better", "plain-repeats-better", "no-text":
// fixed tokens for the faces' machine-readable output.
const char* CandidateOutcomeName(CandidateOutcome outcome);

// One registered candidate as it was judged: its map, the decoder's vote on
// the central region (Registration::vote), its score (ScoreCandidate) and,
// with a mark, its folded bit-error rate.
struct DetectCandidate {
    Registration registration;
    double score = 0;
    std::optional<double> bitErrorRate;
    CandidateOutcome outcome = CandidateOutcome::Outscored;
};

// What registration found, when its candidate was kept.
struct DetectRegistration {
    Registration registration;
    std::size_t candidates = 0;    // candidates decoded
    int orientationsSearched = 0;  // 8 when a lattice was found
};

struct Detection {
    // The plane kept (the plain decode's, or the registered candidate's):
    // its grid offset, its blocks and their evidence.
    DecodedPlane plane;
    // How far the plain decode's best grid offset stood above the others
    // (GridContrast).
    double gridContrast = 0;
    // Mark, FoldSize, Text (when read) and Blind (when a period was found).
    std::optional<FoldedPlane> folded;
    // Mark: against the mark at the fold's shift, when folded.
    std::optional<MarkErrors> errors;
    // Mark: the false-alarm bound, when folded; `decision` is meaningful only
    // with it (Undecided otherwise).
    std::optional<MarkStatistic> statistic;
    MarkDecision decision = MarkDecision::Undecided;
    // The alignments the bound allows for: 16 grid offsets times every
    // cyclic shift of the fold, times (1 + every registration try) when
    // registration ran. Counted for every target (0 without a mark size).
    double alignments = 0;
    // Whether registration was run (whatever it found), and its candidate
    // when one was kept.
    bool registrationTried = false;
    std::optional<DetectRegistration> registration;
    // What registration's search ended with, when it was tried, and how far
    // the pilot lines stood above the spectrum (0 when none stood out).
    RegisterStatus registrationStatus = RegisterStatus::NoLattice;
    double lineStrengthDb = 0;
    // Every registered candidate decoded, in the search's order, with why
    // it was kept or not; candidatesUndecoded: those the search found but
    // did not decode (an early stop, or a frame the budget refused).
    std::vector<DetectCandidate> candidates;
    std::size_t candidatesUndecoded = 0;
    // With a registration kept: where the print lies, when a part of the
    // frame carries the halftone. The blocks outside it were set to unknown
    // before folding, so the table around a photographed print adds no noise.
    std::optional<PrintRegion> print;
    // Mark: when it was not found, and the registered candidate that agreed
    // with it best put the copy below kLeastReadableScale with the pilot
    // lines standing clear, that scale: the copy is too small to read. Only
    // then is it told (without a mark an alias of the lattice votes as high;
    // a copy registered at another scale, or not at all, says nothing of it).
    std::optional<double> unreadableScale;
    // Blind: the tile period, when found.
    std::optional<MarkPeriod> period;
    // Text: the text read, when one was.
    std::optional<TextMarkRead> text;
    // The registration tries made (RegistrationTries), 0 when none ran.
    double registrationTries = 0;
    // With keepCandidates: the registered candidates decoded and not kept,
    // in registration's order.
    std::vector<RegisteredDecode> others;

    // Mark: whether the mark was found (a statistic and a Found decision).
    bool Found() const { return statistic && decision == MarkDecision::Found; }
    // Whether the copy shows no halftone at all: no block grid stands out of
    // the plain decode (GridContrast below kGridFoundContrast), registration
    // was tried and its spectrum held no lattice or only lines below
    // kHalftoneLinesDb, and nothing was found, read or, without a target,
    // repeats at a period. A picture never marked, or a photo with no print
    // in it; a marked copy that only failed to match says false.
    bool NoHalftone() const {
        return registrationTried &&
               (registrationStatus == RegisterStatus::NoLattice ||
                (registrationStatus == RegisterStatus::Found && lineStrengthDb < kHalftoneLinesDb)) &&
               gridContrast < kGridFoundContrast && !Found() && !text && !period;
    }
};

// Reads the copy. The options are taken as given (a Mark target without a
// plane reads as FoldSize with nothing folded); an empty copy gives an empty
// plane and nothing else.
Detection Detect(RgbView copy, const DetectOptions& options);

// A mark picture's bit plane, one cell per pixel (BuildWatermarkBitPlane at
// the picture's own size). Empty for an empty picture or one above
// kMaxFoldPixels, before anything is allocated.
std::optional<std::vector<BYTE>> MarkBitPlane(RgbView mark);

// The evidence as a picture, one pixel per block or fold pixel, packed RGB:
// white for 1, black for 0, mid-grey (128) where no bit can be told.
std::vector<BYTE> PlanePicture(const DecodedPlane& plane);
std::vector<BYTE> FoldPicture(const FoldedPlane& folded);
// The same for `count` values of any evidence.
std::vector<BYTE> EvidencePicture(const std::int32_t* evidence, std::size_t count);
std::vector<BYTE> EvidencePicture(const std::int64_t* evidence, std::size_t count);
