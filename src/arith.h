// The arithmetic in which the two builds differ, each rule with its Windows
// and its Linux variant side by side.
#pragma once

#include <xmmintrin.h>

#include <cmath>

#include "rules.h"

namespace mk {

// Results below the normal range are flushed to zero in both builds; the
// Windows rules also take such operands as zero. Set once at start-up.
inline void start_arithmetic(Rules r) {
    constexpr unsigned flush_to_zero = 0x8000u;
    constexpr unsigned denormals_are_zero = 0x0040u;
    _mm_setcsr(_mm_getcsr() | flush_to_zero | (is_windows(r) ? denormals_are_zero : 0u));
}

// The Linux rules take the logarithm of +infinity as that of the largest
// finite double.
inline constexpr double log_of_largest_double = 709.782712893384;

// The Linux rules end the run at the logarithm of a weight that is zero,
// negative or NaN; the Windows rules take any weight.
inline bool weight_log_defined(double d, Rules r) { return is_windows(r) || d > 0.0; }

// Windows: a 64-bit significand, rounded once to double.
inline double weight_log(double d, Rules r) {
    if (is_windows(r)) return static_cast<double>(std::log(static_cast<long double>(d)));
    if (std::isinf(d)) return log_of_largest_double;
    return std::log(d);
}

// Windows adds the record's two logarithms first; Linux one at a time.
inline double add_weight_logs(double logdet, double ln_pat, double ln_mat, Rules r) {
    if (is_windows(r)) return logdet + (ln_pat + ln_mat);
    return (logdet + ln_pat) + ln_mat;
}

// The base-10 log-determinant: the natural one over ln 10 rounded to single
// precision; Windows multiplies by the reciprocal, Linux divides.
inline constexpr double ln10_single = 2.3025851249694824;
inline constexpr double inv_ln10_single = 0.4342944758723105;
inline double base10_logdet(double logdet, Rules r) {
    if (is_windows(r)) return -(logdet * inv_ln10_single);
    return -(logdet / ln10_single);
}

// Element lines are written for nonzero values only; a zero of either sign
// counts as zero, and NaN counts as zero under the Windows rules only.
inline bool counts_as_nonzero(double v, Rules r) {
    if (is_windows(r)) return v < 0.0 || v > 0.0;
    return v != 0.0;
}

}  // namespace mk
