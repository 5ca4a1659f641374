// Line layout: how numbers become characters and how lines are joined.
//
// Every digit string is the exact value of the double rounded once, ties to
// even. The element and code lines (tens of millions per run) go through
// put_int_field and put_value_field: the value is rounded in integer
// arithmetic from the double's bits, and eight digits go out in one 8-byte
// store. The rare free-format doubles go through std::to_chars with a
// precision, which is exact.
#include "lineout.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace mk {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t sign_mask = std::uint64_t{1} << 63;
constexpr std::uint64_t exponent_mask = std::uint64_t{0x7ff} << 52;
constexpr std::uint64_t fraction_mask = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t hidden_bit = std::uint64_t{1} << 52;

constexpr std::uint32_t pow10[10] = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u,
};

struct DigitPairs {
    char at[200];
    constexpr DigitPairs() : at() {
        for (int i = 0; i < 100; ++i) {
            at[2 * i] = static_cast<char>('0' + i / 10);
            at[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs digit_pairs;

bool sign_bit_of(std::uint64_t bits) { return (bits & sign_mask) != 0; }
bool is_nan_or_infinity(std::uint64_t bits) { return (bits & exponent_mask) == exponent_mask; }
bool is_zero_or_subnormal(std::uint64_t bits) { return (bits & exponent_mask) == 0; }

// Number of decimal digits of v, 1 for 0.
int count_digits(std::uint32_t v) {
    const int t = (static_cast<int>(std::bit_width(v | 1u)) * 1233) >> 12;  // bits * log10(2)
    return t + 1 - ((v | 1u) < pow10[t] ? 1 : 0);
}

// Writes the n digits of v so that they end at end; returns where they begin.
char* write_digits_backwards(char* end, std::uint32_t v, int n) {
    for (; n >= 2; n -= 2) {
        end -= 2;
        std::memcpy(end, digit_pairs.at + 2 * (v % 100), 2);
        v /= 100;
    }
    if (n == 1) *--end = static_cast<char>('0' + v % 10);
    return end;
}

// The eight digits of v < 10^8 as ASCII, the first digit in the lowest byte,
// leading zeros as blanks but the last digit always shown: one 8-byte store
// for the hot fields, with no division loop.
static_assert(std::endian::native == std::endian::little, "the 8-byte store must put the lowest byte first");
std::uint64_t eight_digits_blank_padded(std::uint32_t v, int digits) {
    std::uint64_t y = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
    std::uint64_t z = ((y * 10486) >> 20) & 0x0000007F0000007Fu;  // each half by 100
    y = z | ((y - z * 100) << 16);
    z = ((y * 103) >> 10) & 0x000F000F000F000Fu;  // each quarter by 10
    y = z | ((y - z * 10) << 8);
    const int blanks = 8 - digits;
    const std::uint64_t lead = blanks == 0 ? 0 : (~std::uint64_t{0} >> (64 - 8 * blanks));
    return (y | 0x3030303030303030u) - (0x1010101010101010u & lead);
}

std::size_t put_asterisks(char* out, int w) {
    std::memset(out, '*', static_cast<std::size_t>(w));
    return static_cast<std::size_t>(w);
}

// t right-aligned (or left-aligned) in w columns. Every caller's text fits;
// the asterisks keep a text that did not from running past the field.
std::size_t put_aligned(char* out, std::string_view t, int w, bool right) {
    const auto width = static_cast<std::size_t>(w);
    if (t.size() > width) return put_asterisks(out, w);
    const std::size_t pad = width - t.size();
    if (right) {
        std::memset(out, ' ', pad);
        std::memcpy(out + pad, t.data(), t.size());
    } else {
        std::memcpy(out, t.data(), t.size());
        std::memset(out + t.size(), ' ', pad);
    }
    return width;
}

// The one writer of a line end, for every line.
std::size_t put_line_end(char* out, Rules r) {
    const std::string_view end = line_end(r);
    std::memcpy(out, end.data(), end.size());
    return end.size();
}

std::uint32_t magnitude_of(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return v < 0 ? 0u - u : u;
}

// ---- The rules in which the two builds differ, side by side.

// Texts of the values that have no digits. Windows: NaN whatever its sign.
std::string_view special_text(std::uint64_t bits, Rules r) {
    const bool nan = (bits & fraction_mask) != 0;
    const bool negative = sign_bit_of(bits);
    if (is_windows(r)) {
        if (nan) return "NaN";
        return negative ? "-Infinity" : "Infinity";
    }
    if (nan) return negative ? "-NaN" : "NaN";
    return negative ? "-Inf" : "Inf";
}

// In a field, Windows right-aligns those texts, Linux left-aligns them.
bool special_right_aligned(Rules r) { return is_windows(r); }

// Windows takes a subnormal value for a zero of its sign; Linux writes it.
double shown_magnitude(std::uint64_t bits, Rules r) {
    if (is_windows(r) && is_zero_or_subnormal(bits)) return 0.0;
    return std::bit_cast<double>(bits & ~sign_mask);
}

// A field's minus sign: Windows follows the sign bit alone (-0 and -1e-9
// show it); Linux shows it only in front of a nonzero digit.
bool field_shows_minus(bool sign_bit, bool rounds_to_zero, Rules r) {
    if (is_windows(r)) return sign_bit;
    return sign_bit && !rounds_to_zero;
}

// ---- The element lines' value field: 16 columns, 8 decimals.

constexpr int value_columns = 16;
constexpr std::uint32_t ten_to_the_decimals = 100000000u;  // 10^8
// |v| * 10^8 for |v| = 10^7: from there on (from 10^6 with a minus) the
// digits, the point and the decimals take more than 16 columns.
constexpr std::uint64_t too_wide = std::uint64_t{10000000u} * ten_to_the_decimals;

// |v| * 10^8 rounded to an integer, exactly, ties to even, or too_wide when
// that is too_wide or more. |v| = m * 2^-s with a 53-bit m, m * 10^8 < 2^80.
std::uint64_t scaled_rounded(std::uint64_t bits) {
    const auto biased = static_cast<int>((bits & exponent_mask) >> 52);
    if (biased == 0) return 0;  // zero or subnormal: far below half of 10^-8
    const int s = 1075 - biased;
    if (s <= 0) return too_wide;  // 2^52 or more
    if (s > 80) return 0;         // below half of 2^s
    const u128 p = static_cast<u128>((bits & fraction_mask) | hidden_bit) * ten_to_the_decimals;
    const u128 q = p >> s;
    const u128 rest = p - (q << s);
    const u128 half = static_cast<u128>(1) << (s - 1);
    const bool up = rest > half || (rest == half && (q & 1) != 0);
    const u128 rounded = q + (up ? 1 : 0);
    return rounded < too_wide ? static_cast<std::uint64_t>(rounded) : too_wide;
}

// [blanks][-]digits.8 decimals in two 8-byte stores from q = |v| * 10^8
// rounded; the integer part (0 when none) right-aligned in the first 7
// columns, the point in the 8th.
std::size_t put_scaled_value(char* out, std::uint64_t q, bool minus) {
    const std::uint64_t whole = q / ten_to_the_decimals;
    if (whole >= (minus ? 1000000u : 10000000u)) return put_asterisks(out, value_columns);
    const auto fraction = static_cast<std::uint32_t>(q % ten_to_the_decimals);
    const int digits = count_digits(static_cast<std::uint32_t>(whole));
    const std::uint64_t integer = eight_digits_blank_padded(static_cast<std::uint32_t>(whole), digits) >> 8;
    const std::uint64_t head = integer | (std::uint64_t{'.'} << 56);
    const std::uint64_t tail = eight_digits_blank_padded(fraction, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + 8, &tail, 8);
    if (minus) out[6 - digits] = '-';
    return value_columns;
}

// ---- Free-format doubles.

// Number of digits of the integer part of a, 0 when a < 1 (a < 10^22).
int integer_digits_of(double a) {
    if (a < 1.0) return 0;
    int k = 1;
    for (double p = 10.0; k < 22 && a >= p; p *= 10.0) ++k;
    return k;
}

// Room for a fixed-point text of 17 significant digits below 10^17.
constexpr int fixed_text_room = 24;

// a with n decimals; the point is written even when n is 0.
std::size_t put_fixed_point(char* out, double a, int n) {
    const auto res = std::to_chars(out, out + fixed_text_room, a, std::chars_format::fixed, n);
    auto len = static_cast<std::size_t>(res.ptr - out);
    if (n == 0) out[len++] = '.';
    return len;
}

// a (0.1 <= a < 10^sig) in fixed-point with sig significant digits: sig - k
// decimals, k the number of integer digits. For sig of 16 or 17 the rounding
// never carries into a new integer digit: the largest double below 10^k lies
// at least 1.1e-16 * 10^k below it, farther than half a unit of the 16th
// digit, so every text keeps exactly sig significant digits.
std::size_t put_fixed_significant(char* out, double a, int sig) {
    return put_fixed_point(out, a, sig - integer_digits_of(a));
}

// One digit, the point, `decimals` digits, E, the exponent's sign and at
// least exp_digits exponent digits (the exponent of the rounded value).
std::size_t put_scientific(char* out, double a, int decimals, int exp_digits) {
    char t[48];
    const auto res = std::to_chars(t, t + sizeof t, a, std::chars_format::scientific, decimals);
    const char* e = static_cast<const char*>(std::memchr(t, 'e', static_cast<std::size_t>(res.ptr - t)));
    const auto mantissa = static_cast<std::size_t>(e - t);
    std::memcpy(out, t, mantissa);
    std::size_t n = mantissa;
    out[n++] = 'E';
    out[n++] = e[1];
    const auto digits = static_cast<int>(res.ptr - (e + 2));
    for (int i = digits; i < exp_digits; ++i) out[n++] = '0';
    std::memcpy(out + n, e + 2, static_cast<std::size_t>(digits));
    return n + static_cast<std::size_t>(digits);
}

// Windows: 25 columns, 17 significant digits. Fixed form for 0 and
// 0.1 <= K < 10^17, right-aligned in 20 columns and 5 blanks; otherwise the
// exponent form with three exponent digits, right-aligned in 25.
std::size_t put_free_double_windows(char* out, std::uint64_t bits) {
    constexpr int item = 25;
    constexpr int fixed_columns = 20;
    if (is_nan_or_infinity(bits)) return put_aligned(out, special_text(bits, Rules::windows), item, true);
    const double magnitude = shown_magnitude(bits, Rules::windows);
    char t[48];
    std::size_t n = 0;
    if (sign_bit_of(bits)) t[n++] = '-';
    if (magnitude == 0.0) {
        n += put_fixed_point(t + n, magnitude, 16);
    } else if (magnitude >= 0.1 && magnitude < 1e17) {
        n += put_fixed_significant(t + n, magnitude, 17);
    } else {
        n += put_scientific(t + n, magnitude, 16, 3);
        return put_aligned(out, std::string_view(t, n), item, true);
    }
    put_aligned(out, std::string_view(t, n), fixed_columns, true);
    std::memset(out + fixed_columns, ' ', item - fixed_columns);
    return item;
}

// Linux: shortest. 16 significant digits, fixed form for 0.1 <= a < 10^16,
// otherwise the exponent form with two exponent digits (three from 100);
// zero of either sign in the exponent form without a minus.
std::size_t put_free_double_gnulinux(char* out, std::uint64_t bits) {
    if (is_nan_or_infinity(bits)) {
        const std::string_view t = special_text(bits, Rules::gnulinux);
        std::memcpy(out, t.data(), t.size());
        return t.size();
    }
    const double a = shown_magnitude(bits, Rules::gnulinux);
    if (a == 0.0) return put_scientific(out, a, 15, 2);
    std::size_t n = 0;
    if (sign_bit_of(bits)) out[n++] = '-';
    if (a >= 0.1 && a < 1e16) return n + put_fixed_significant(out + n, a, 16);
    return n + put_scientific(out + n, a, 15, 2);
}

}  // namespace

// ---- Item writers.

std::size_t put_int_field(char* out, std::int32_t v, int w) {
    if (w == 8 && v >= 0 && v < 100000000) {  // the element and code lines' numbers
        const std::uint64_t text =
            eight_digits_blank_padded(static_cast<std::uint32_t>(v), count_digits(static_cast<std::uint32_t>(v)));
        std::memcpy(out, &text, 8);
        return 8;
    }
    const std::uint32_t mag = magnitude_of(v);
    const int digits = count_digits(mag);
    const int len = digits + (v < 0 ? 1 : 0);
    if (len > w) return put_asterisks(out, w);
    std::memset(out, ' ', static_cast<std::size_t>(w - len));
    char* p = write_digits_backwards(out + w, mag, digits);
    if (v < 0) p[-1] = '-';
    return static_cast<std::size_t>(w);
}

std::size_t put_value_field(char* out, double v, Rules r) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    if (is_nan_or_infinity(bits))
        return put_aligned(out, special_text(bits, r), value_columns, special_right_aligned(r));
    const std::uint64_t q = scaled_rounded(bits);
    return put_scaled_value(out, q, field_shows_minus(sign_bit_of(bits), q == 0, r));
}

// Windows: right-aligned in 11 columns, which hold every 32-bit value;
// Linux: shortest.
std::size_t put_free_integer(char* out, std::int32_t v, Rules r) {
    if (is_windows(r)) return put_int_field(out, v, 11);
    const std::uint32_t mag = magnitude_of(v);
    const int digits = count_digits(mag);
    const std::size_t len = static_cast<std::size_t>(digits) + (v < 0 ? 1u : 0u);
    char* p = write_digits_backwards(out + len, mag, digits);
    if (v < 0) p[-1] = '-';
    return len;
}

std::size_t put_free_double(char* out, double v, Rules r) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return is_windows(r) ? put_free_double_windows(out, bits) : put_free_double_gnulinux(out, bits);
}

// ---- Free-format lines.

void FreeLine::append(const char* s, std::size_t len) {
    if (len > room()) len = room();
    std::memcpy(buf_ + n_, s, len);
    n_ += len;
}

// One blank before the first item and before every further one, except a
// text right after a text. A blank after every number with the one at the
// line's end dropped, as the Linux rules have it, comes to the same.
void FreeLine::before_item(bool is_text) {
    if (first_ || !(is_text && prev_text_)) append(" ", 1);
    first_ = false;
    prev_text_ = is_text;
}

FreeLine& FreeLine::text(std::string_view t) {
    before_item(true);
    append(t.data(), t.size());
    return *this;
}

FreeLine& FreeLine::integer(std::int32_t v) {
    before_item(false);
    char item[40];
    const std::size_t len = put_free_integer(item, v, rules_);
    if (len <= room()) append(item, len);
    return *this;
}

FreeLine& FreeLine::real(double v) {
    before_item(false);
    char item[40];
    const std::size_t len = put_free_double(item, v, rules_);
    if (len <= room()) append(item, len);
    return *this;
}

// The line end goes into the two bytes that room() keeps free and does not
// count in n_: a second finish, or an item after it, stays within the buffer.
std::string_view FreeLine::finish() { return {buf_, n_ + put_line_end(buf_ + n_, rules_)}; }

// ---- Fixed-width lines.

FixedLine& FixedLine::literal(std::string_view t) {
    const std::size_t len = t.size() < room() ? t.size() : room();
    std::memcpy(buf_ + n_, t.data(), len);
    n_ += len;
    return *this;
}

FixedLine& FixedLine::int_field(std::int32_t v, int w) {
    if (static_cast<std::size_t>(w) <= room()) n_ += put_int_field(buf_ + n_, v, w);
    return *this;
}

// As FreeLine::finish.
std::string_view FixedLine::finish() { return {buf_, n_ + put_line_end(buf_ + n_, rules_)}; }

// ---- The output files' lines.

std::size_t put_element_line(char* out, std::int32_t row, std::int32_t col, double value, Rules r) {
    std::size_t n = put_int_field(out, row, 8);
    n += put_int_field(out + n, col, 8);
    n += put_value_field(out + n, value, r);
    return n + put_line_end(out + n, r);
}

std::size_t put_code_line(char* out, std::int32_t gamete, std::int32_t code, Rules r) {
    std::size_t n = put_int_field(out, gamete, 8);
    n += put_int_field(out + n, code, 15);
    return n + put_line_end(out + n, r);
}

}  // namespace mk
