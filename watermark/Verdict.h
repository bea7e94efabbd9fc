#pragma once

// Whether a fold agrees with a mark more than chance allows.
//
// The folded bit error rate alone is no verdict: on a small picture the best
// of thousands of alignments over a few bits agrees with any mark, and a mark
// whose bits are nearly all alike agrees with any biased plane. The test here
// asks how likely a plane that does not carry the mark would agree with it at
// least as well, given what it and the mark are made of.
//
// Two bounds, the larger of which is kept:
//
// Exchangeable pixels. Over the mark pixels whose folded bit is known (a tile
// landed on them and its evidence is not 0), let n be their number, K how
// many of them folded to 1, M how many the mark has at 1, and X how many are
// 1 in both. When the plane does not carry the mark, its bits bear no
// relation to which of those pixels the mark sets, so X is hypergeometric
// (n, K, M); the chance of an agreement at least as large is P(X >= x). That
// conditions on K and M themselves, so a biased plane or an unbalanced mark
// gains nothing: an all-white mark fixes X = K and its chance is 1.
//
// Neighbours alike. Pictures are not exchangeable pixels: a cover's folded
// content and a logo both come in patches, and two patchy planes agree by
// chance far more than coin flips do. So the planes are also compared by
// their edges (each pixel against its right and its lower neighbour on the
// torus, in the fold only between decided pixels), where patches no longer
// weigh, and that agreement C is measured against its own spread over every
// cyclic shift of the fold: the mean of C^2 over all shifts is the sum over
// lags of the two edge fields' autocovariances, the variance C has when the
// two are unrelated. With z = C / that spread the tail is taken as
// exp(-z^2 / 2), a sub-Gaussian bound. A mark that repeats itself inside (or
// one so small that the true shift weighs much in the mean) gets a large
// spread and a weak verdict, as it should: it tells little about where it is.
//
// Every alignment the caller tried and then chose the best of (cyclic shifts
// of the fold, grid offsets, orientations, registration candidates) is one
// more chance to agree by luck; the bound multiplies by their number (the
// union bound), so the figure holds whatever the alignments have in common.

#include <cstdint>

#include "image/BitmapRecords.h"
#include "watermark/Decode.h"

struct MarkStatistic {
    std::int64_t decidedPixels = 0;  // n: covered mark pixels with a known folded bit
    std::int64_t foldedOnes = 0;     // K
    std::int64_t markOnes = 0;       // M
    std::int64_t bothOnes = 0;       // X
    // z: the edges' agreement at the fold's own shift over its spread across
    // every cyclic shift (0 when nothing varies).
    double agreementScore = 0.0;
    // At most this likely that an unmarked plane agrees as well, after
    // `alignments` tries; in [0, 1]. log10 is kept for figures below what a
    // double holds (0 when the probability is 1, -inf never: it bottoms out
    // near -4e18).
    double falseAlarmProbability = 1.0;
    double log10FalseAlarm = 0.0;
    // The same bound for the best agreement these pixels could show (the fold
    // equal to the mark on every decided pixel): when even that stays above a
    // threshold, the picture is too small (or the mark too uniform) to decide.
    double bestPossibleProbability = 1.0;
    double log10BestPossible = 0.0;
};

// `folded` must have the mark's size (markPlane: width * height bytes, any
// non-zero byte is 1). `alignments` is the number of alignments searched, at
// least 1.
MarkStatistic MarkFalseAlarm(const FoldedPlane& folded, const BYTE* markPlane, double alignments);

// log10 P(X >= x) for X hypergeometric: x of `draws` items drawn from a
// population of n holding `successes`. 0 when x is at or below the least X
// can be; -inf never (very small tails come back as their logarithm).
double Log10HypergeometricTail(std::int64_t n, std::int64_t successes, std::int64_t draws, std::int64_t x);

// What a caller decides from the statistic and the folded error rate.
enum class MarkDecision { Found, NotFound, Undecided };

// Found when the false-alarm bound is at most maxFalseAlarm and the folded
// bit error rate at most maxErrors; Undecided when even a perfect agreement
// of the decided pixels would not reach maxFalseAlarm; NotFound otherwise.
MarkDecision DecideMark(const MarkStatistic& statistic, double bitErrorRate, double maxErrors, double maxFalseAlarm);
