// Line layout under both rule sets: items, whole lines, fields, and a
// randomized cross-check of the rounding against an exact reference.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lineout.h"

namespace {

using mk::FixedLine;
using mk::FreeLine;
using mk::Rules;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double smallest_subnormal = std::numeric_limits<double>::denorm_min();

// The next double towards zero, so for a negative x the result lies above it. The tables use it
// for the last value before a limit.
double below(double x) { return std::nextafter(x, 0.0); }

// The put functions return the number of characters they wrote; the string is built from pointer
// and length, so no terminating zero is needed.
std::string free_double(double v, Rules r) {
    char b[64];
    return {b, mk::put_free_double(b, v, r)};
}

std::string free_integer(std::int32_t v, Rules r) {
    char b[64];
    return {b, mk::put_free_integer(b, v, r)};
}

// 16 characters are enough because the widest field tested here is 15.
std::string int_field(std::int32_t v, int w) {
    char b[16];
    return {b, mk::put_int_field(b, v, w)};
}

// The value field is exactly 16 wide and fills the buffer to its last character.
std::string value_field(double v, Rules r) {
    char b[16];
    return {b, mk::put_value_field(b, v, r)};
}

// An element line and a code line as laid out for the output files.
std::string element_line(std::int32_t row, std::int32_t col, double v, Rules r) {
    char out[mk::longest_output_line];
    return {out, mk::put_element_line(out, row, col, v, r)};
}

std::string code_line(std::int32_t gamete, std::int32_t code, Rules r) {
    char out[mk::longest_output_line];
    return {out, mk::put_code_line(out, gamete, code, r)};
}

// The line without its line end; fails when the line end is not the rules' one.
std::string body(std::string_view line, Rules r) {
    // Checks the end against the library's own line_end, so a wrong line_end would pass here; the
    // EndsWithCrLf and EndsWithLf tests pin the actual bytes.
    const std::string_view end = mk::line_end(r);
    EXPECT_TRUE(line.size() >= end.size() && line.substr(line.size() - end.size()) == end)
        << "line end missing: |" << line << "|";
    line.remove_suffix(end.size());
    // What is left must hold no other line end, so one call makes one line.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << "|" << line << "|";
    return std::string(line);
}

// text is the whole expected output, padding included: a blank too many or too few is a failure.
struct DoubleCase {
    double value;
    const char* text;
};

struct IntCase {
    std::int32_t value;
    int width;
    const char* text;
};

// ---------------------------------------------------------------- Windows

TEST(WindowsFreeDouble, Table) {
    // Every text is 25 wide. The fixed form fills 20 columns and adds five blanks; the exponent
    // form may use all 25 and has three exponent digits. Both show 17 significant digits, so
    // 12.3456789 gets 15 decimals. Fixed form holds from 0.1 to just below 1e17, and rows on
    // either side of both limits pin the switch. Zero keeps its sign, NaN shows none.
    const DoubleCase cases[] = {
        {0.0, "  0.0000000000000000     "},
        {-0.0, " -0.0000000000000000     "},
        {1.5, "  1.5000000000000000     "},
        {-1.5, " -1.5000000000000000     "},
        {0.5, " 0.50000000000000000     "},
        {-0.5, "-0.50000000000000000     "},
        {0.1, " 0.10000000000000001     "},
        {below(0.1), "  9.9999999999999992E-002"},
        {12.3456789, "  12.345678899999999     "},
        {123456.789, "  123456.78900000000     "},
        {-123456.789, " -123456.78900000000     "},
        {1e16, "  10000000000000000.     "},
        {below(1e17), "  99999999999999984.     "},
        {1e17, "  1.0000000000000000E+017"},
        {1e20, "  1.0000000000000000E+020"},
        {-1e20, " -1.0000000000000000E+020"},
        {1e-5, "  1.0000000000000001E-005"},
        {1e300, "  1.0000000000000001E+300"},
        {inf, "                 Infinity"},
        {-inf, "                -Infinity"},
        {nan, "                      NaN"},
        {-nan, "                      NaN"},
        // Subnormals are zeros of their sign.
        {smallest_subnormal, "  0.0000000000000000     "},
        {-smallest_subnormal, " -0.0000000000000000     "},
        {below(std::numeric_limits<double>::min()), "  0.0000000000000000     "},
        {std::numeric_limits<double>::min(), "  2.2250738585072014E-308"},
        {std::numeric_limits<double>::max(), "  1.7976931348623157E+308"},
        {-std::numeric_limits<double>::max(), " -1.7976931348623157E+308"},
        // Exact ties at the dropped digit go to the even digit.
        {0.5 + 0x1p-18, " 0.50000381469726562     "},      // ...5625
        {0.5 + 3 * 0x1p-18, " 0.50001144409179688     "},  // ...796875
        {0x1p-25, "  2.9802322387695312E-008"},            // 2.98023223876953125e-8
        {3 * 0x1p-25, "  8.9406967163085938E-008"},        // 8.94069671630859375e-8
    };
    // The value is streamed too, so that a failure names its row.
    for (const auto& c : cases) EXPECT_EQ(free_double(c.value, Rules::windows), c.text) << c.value;
}

TEST(WindowsFreeLine, WholeLines) {
    const Rules w = Rules::windows;
    // On a Windows line an integer takes a separating blank and 11 columns, a real a blank and 25.
    // The line itself begins with a blank.
    EXPECT_EQ(body(FreeLine(w).text("Highest animal ID found      =").integer(1000).integer(123456).finish(), w),
              " Highest animal ID found      =        1000      123456");
    // Texts that follow each other are joined without a blank, which lets a name sit directly
    // between its quotes.
    EXPECT_EQ(body(FreeLine(w)
                       .text("Files written out: \"")
                       .text("taldrex.zkv")
                       .text("\"  and  \"")
                       .text("taldrex.codes")
                       .text("\"")
                       .finish(),
                   w),
              " Files written out: \"taldrex.zkv\"  and  \"taldrex.codes\"");
    // The longest integer fills its 11 columns, and only the separating blank is left before it.
    EXPECT_EQ(body(FreeLine(w).integer(std::numeric_limits<std::int32_t>::min()).finish(), w), " -2147483648");
    EXPECT_EQ(body(FreeLine(w).real(-0.0).real(-0.0).finish(), w),
              "  -0.0000000000000000       -0.0000000000000000     ");
    // The first value has one digit before the point and 16 decimals; the second has a bare 0
    // there and 17 decimals, and so fills its 20 columns completely.
    EXPECT_EQ(body(FreeLine(w).real(-1.3862943611198906).real(-0.6020599829673025).finish(), w),
              "  -1.3862943611198906      -0.60205998296730245     ");
    // A text after a number does get a separating blank, unlike a text after a text. The six
    // blanks before z are the five that end the real's field and this one.
    EXPECT_EQ(body(FreeLine(w).text("x").integer(5).text("y").real(2.5).text("z").finish(), w),
              " x           5 y   2.5000000000000000      z");
}

TEST(WindowsFreeLine, EndsWithCrLf) {
    FreeLine l(Rules::windows);
    // Compared with literal bytes, without going through body, so that the line end is checked
    // independently of line_end.
    EXPECT_EQ(l.text("abc").finish(), std::string_view(" abc\r\n"));
}

TEST(WindowsFixedLine, WholeLines) {
    const Rules w = Rules::windows;
    // A fixed line has no leading blank and no separators: the literal starts in the first column
    // and each field directly follows the one before. The same line object goes on collecting over
    // the three statements.
    FixedLine progress(w);
    progress.literal("At").int_field(50000, 12).int_field(12, 8).int_field(13, 8);
    progress.int_field(99999, 12).int_field(23, 8).int_field(24, 8);
    progress.int_field(100000, 12).int_field(25, 8).int_field(26, 8);
    EXPECT_EQ(body(progress.finish(), w),
              "At       50000      12      13       99999      23      24      100000      25      26");
    // A code line is a field of 8 and one of 15, whatever the size of the numbers.
    EXPECT_EQ(body(code_line(1, 123451, w), w), "       1         123451");
    EXPECT_EQ(body(code_line(99999998, -2147483638, w), w), "99999998    -2147483638");
    EXPECT_EQ(body(element_line(1, 5, -1.0, w), w), "       1       5     -1.00000000");
    EXPECT_EQ(body(element_line(5, 5, 2.0, w), w), "       5       5      2.00000000");
    // Numbers too wide become asterisks over the full field, so later columns stay in place.
    // 100000000 has nine digits for 8 columns; 12345678 with its point and 8 decimals needs 17
    // characters for 16.
    EXPECT_EQ(body(element_line(100000000, 5, 12345678.0, w), w), "********       5****************");
}

TEST(IntField, Table) {
    constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
    // The minus sign takes a column: -1234567 just fits in 8, -12345678 does not, while eight
    // digits without a sign do. Each such limit has a row on both sides.
    const IntCase cases[] = {
        {12345678, 8, "12345678"},
        {123456789, 8, "********"},
        {-1234567, 8, "-1234567"},
        {-12345678, 8, "********"},
        {0, 8, "       0"},
        {-1, 8, "      -1"},
        {99999999, 8, "99999999"},
        {100000000, 8, "********"},
        {int_min, 11, "-2147483648"},
        {int_max, 11, " 2147483647"},
        {int_min, 12, " -2147483648"},
        {0, 12, "           0"},
        {int_max, 15, "     2147483647"},
        {int_min, 15, "    -2147483648"},
    };
    for (const auto& c : cases) EXPECT_EQ(int_field(c.value, c.width), c.text) << c.value << " in " << c.width;
}

// The 8-column field takes a shortcut for the common numbers; every width the
// program writes must agree with the plain rule (right-aligned digits,
// asterisks when too wide).
TEST(IntField, ProgramWidthsAgreeWithPlainRule) {
    // The listed values sit where the number of digits or the sign changes the width; the loops
    // below add a dense run of small numbers and scattered large ones.
    std::vector<std::int32_t> values = {0,        1,         9,  10,       99,        100,       9999999,  10000000,
                                        99999999, 100000000, -1, -9999999, -10000000, INT32_MAX, INT32_MIN};
    for (std::int32_t v = 0; v < 200000; v += 7) values.push_back(v);
    // A fixed start value makes every run test the same numbers. The unsigned product wraps by the
    // rules of the language, and the upper half is used because the low bits of such a generator
    // repeat with short periods.
    std::uint64_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The remainder keeps the sign and stays within 199999999 on either side, so these values
        // fall on both sides of the eight-digit limit. The unreduced value pushed next is mostly
        // far beyond it.
        values.push_back(static_cast<std::int32_t>(state >> 32) % 200000000);
        values.push_back(static_cast<std::int32_t>(state >> 32));
    }
    for (const int w : {8, 11, 12, 15}) {
        for (const std::int32_t v : values) {
            char expected[32];
            // The width given to snprintf only pads and never cuts, so a returned length above w
            // means that the number does not fit: 123456789 in 8 gives 9, and eight asterisks are
            // wanted.
            const int len = std::snprintf(expected, sizeof expected, "%*d", w, v);
            const std::string want = len > w ? std::string(static_cast<std::size_t>(w), '*') : std::string(expected);
            // An ASSERT, so the first mismatch ends the test instead of thousands being logged.
            ASSERT_EQ(int_field(v, w), want) << v << " in " << w;
        }
    }
}

TEST(WindowsValueField, Table) {
    // The field has 16 columns and 8 decimals, which leaves seven digits before the point, or six
    // after a minus sign: 9999999.99999999 and -999999.99999999 are the widest that fit. Under
    // these rules the minus stays even when the value rounds to zero, and infinities and NaN are
    // right-aligned.
    const DoubleCase cases[] = {
        {0.0, "      0.00000000"},
        {-0.0, "     -0.00000000"},
        {-1e-9, "     -0.00000000"},
        {1e-9, "      0.00000000"},
        {-0.25, "     -0.25000000"},
        {0.001953125, "      0.00195312"},  // exact tie, down to even
        {0.005859375, "      0.00585938"},  // exact tie, up to even
        {1234567.123456789, "1234567.12345679"},
        {9999999.99999999, "9999999.99999999"},
        {std::nextafter(9999999.999999995, inf), "****************"},  // rounds to 10000000
        {10000000.0, "****************"},
        {-999999.99999999, "-999999.99999999"},
        {-1000000.0, "****************"},
        {1e12, "****************"},  // |v| * 10^8 beyond 64 bits
        {1e300, "****************"},
        {inf, "        Infinity"},
        {-inf, "       -Infinity"},
        {nan, "             NaN"},
        {-nan, "             NaN"},
        {smallest_subnormal, "      0.00000000"},
        {-smallest_subnormal, "     -0.00000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_field(c.value, Rules::windows), c.text) << c.value;
}

// ---------------------------------------------------------------- Linux

TEST(GnuLinuxFreeDouble, Table) {
    // The Linux form has no padding and 16 significant digits. It is fixed from 0.1 to just below
    // 1e16; outside that the exponent has two digits and grows to three when needed, as in E+100.
    // Against the Windows table, zero loses its sign, NaN keeps its own, and the smallest
    // subnormal shows its value.
    const DoubleCase cases[] = {
        {0.0, "0.000000000000000E+00"},
        {-0.0, "0.000000000000000E+00"},
        {1.5, "1.500000000000000"},
        {0.5, "0.5000000000000000"},
        {123456.789, "123456.7890000000"},
        {1e-5, "1.000000000000000E-05"},
        {1e20, "1.000000000000000E+20"},
        {1e100, "1.000000000000000E+100"},
        {-2.5, "-2.500000000000000"},
        {-12.345, "-12.34500000000000"},
        {0.1, "0.1000000000000000"},
        {below(0.1), "9.999999999999999E-02"},
        {below(1e16), "9999999999999998."},
        {1e16, "1.000000000000000E+16"},
        {1e-100, "1.000000000000000E-100"},
        {inf, "Inf"},
        {-inf, "-Inf"},
        {nan, "NaN"},
        {-nan, "-NaN"},
        {smallest_subnormal, "4.940656458412465E-324"},
        {-std::numeric_limits<double>::max(), "-1.797693134862316E+308"},
        // Exact ties at the dropped digit go to the even digit.
        {0.5 + 0x1p-17, "0.5000076293945312"},      // ...3125
        {0.5 + 3 * 0x1p-17, "0.5000228881835938"},  // ...359375
        {0x1p-24, "5.960464477539062E-08"},         // 5.9604644775390625e-8
        {23 * 0x1p-21, "1.096725463867188E-05"},    // 1.0967254638671875e-5
    };
    for (const auto& c : cases) EXPECT_EQ(free_double(c.value, Rules::gnulinux), c.text) << c.value;
}

TEST(GnuLinuxFreeLine, WholeLines) {
    const Rules g = Rules::gnulinux;
    // Under these rules a number takes just its own characters after one blank, with no field
    // width.
    EXPECT_EQ(body(FreeLine(g).text("Highest animal ID found      =").integer(5).integer(12345).finish(), g),
              " Highest animal ID found      = 5 12345");
    EXPECT_EQ(body(FreeLine(g).text("Last running no. read correctly was").integer(5).finish(), g),
              " Last running no. read correctly was 5");
    EXPECT_EQ(body(FreeLine(g).text("No. of gametes               =").integer(10).finish(), g),
              " No. of gametes               = 10");
    EXPECT_EQ(body(FreeLine(g).integer(12345).finish(), g), " 12345");
    EXPECT_EQ(body(FreeLine(g).real(-12.345).real(-5.361365304643674).finish(), g),
              " -12.34500000000000 -5.361365304643674");
    // Both zeros lose their minus on a whole line too, in line with the table above.
    EXPECT_EQ(body(FreeLine(g).real(-0.0).real(-0.0).finish(), g), " 0.000000000000000E+00 0.000000000000000E+00");
    EXPECT_EQ(body(FreeLine(g).text("x").integer(5).text("y").real(2.5).text("z").finish(), g),
              " x 5 y 2.500000000000000 z");
    EXPECT_EQ(body(FreeLine(g).text("a").text("b ").finish(), g), " ab ");  // a text keeps its blanks
    // The item alone comes without a blank; the separating one is added by the line.
    EXPECT_EQ(free_integer(std::numeric_limits<std::int32_t>::min(), g), "-2147483648");
    EXPECT_EQ(free_integer(0, g), "0");
}

TEST(GnuLinuxFreeLine, EndsWithLf) {
    FreeLine l(Rules::gnulinux);
    // Literal bytes again, the counterpart of the CR LF test: a lone LF must end both kinds of
    // line. The free line starts with a blank, the fixed line does not.
    EXPECT_EQ(l.text("abc").integer(1).finish(), std::string_view(" abc 1\n"));
    FixedLine f(Rules::gnulinux);
    EXPECT_EQ(f.int_field(1, 8).finish(), std::string_view("       1\n"));
}

TEST(GnuLinuxFixedLine, WholeLines) {
    const Rules g = Rules::gnulinux;
    EXPECT_EQ(body(FixedLine(g).literal("At").int_field(50000, 12).int_field(0, 8).int_field(7, 8).finish(), g),
              "At       50000       0       7");
    // These lines have the same columns as under the Windows rules and differ only in the line end
    // that body takes off.
    EXPECT_EQ(body(code_line(2, -2147483638, g), g), "       2    -2147483638");
    EXPECT_EQ(body(element_line(1, 5, -1.0, g), g), "       1       5     -1.00000000");
}

TEST(GnuLinuxValueField, Table) {
    // Two points differ from the Windows table. The minus is dropped when no digit other than 0
    // remains after rounding, as with -1e-9, and infinities and NaNs stand at the left of the
    // field, NaN with its sign.
    const DoubleCase cases[] = {
        {0.0, "      0.00000000"},          {-0.0, "      0.00000000"},       {-1e-9, "      0.00000000"},
        {-0.000000005, "     -0.00000001"},  // just above the tie: a digit shows
        {-0.5, "     -0.50000000"},         {-1.0, "     -1.00000000"},       {0.001953125, "      0.00195312"},
        {0.005859375, "      0.00585938"},  {10000000.0, "****************"}, {-999999.99999999, "-999999.99999999"},
        {-1000000.0, "****************"},   {inf, "Inf             "},        {-inf, "-Inf            "},
        {nan, "NaN             "},          {-nan, "-NaN            "},       {-smallest_subnormal, "      0.00000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_field(c.value, Rules::gnulinux), c.text) << c.value;
}

// ---------------------------------------------------------------- both

TEST(LineRoom, OverlongItemsAreCutNotOverrun) {
    for (const Rules r : {Rules::windows, Rules::gnulinux}) {
        const std::string long_text(600, 'a');
        // The text alone overruns the line, so neither the integer nor the real after it may leave
        // a trace; the line end must still be there, as body checks.
        const std::string line = body(FreeLine(r).text(long_text).integer(1).real(1.0).finish(), r);
        // 510 characters remain before the line end under both rule sets: the leading blank and
        // 509 letters.
        std::string expected(510, 'a');
        expected[0] = ' ';
        EXPECT_EQ(line, expected);

        FixedLine f(r);
        for (int i = 0; i < 40; ++i) f.int_field(i, 8);  // room for 31 fields of 8
        // 31 fields make 248 characters. The other nine must add nothing, not even part of a
        // field.
        EXPECT_EQ(body(f.finish(), r).size(), 31u * 8u);
    }
}

// ---------------------------------------------------------------- exact reference
//
// The reference takes the double's full decimal expansion (to_chars with
// more decimals than any double has, so nothing is rounded there) and rounds
// the digit string itself, ties to even.

struct Digits {
    // reference_fixed returns its result in this type as well; there fraction holds only the n
    // decimals asked for.
    std::string integer;   // no leading zeros but a single 0
    std::string fraction;  // all decimals of the exact value
};

Digits exact_digits(double a) {
    // The largest double has 309 integer digits; with the point and 1100 decimals that makes 1410
    // characters, which fit. The buffer is shared by all calls, so the digits are copied into
    // strings before returning.
    static char buf[1500];
    // The smallest double needs 1074 decimals, so 1100 show every value exactly and the rest are
    // zeros. a must be finite and not negative: a minus sign would end up among the integer
    // digits, and an infinity has no point to split at.
    const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, 1100);
    const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t point = s.find('.');
    return {std::string(s.substr(0, point)), std::string(s.substr(point + 1))};
}

// The first `keep` digits of `digits`, rounded at the rest, ties to even; one
// digit more when the rounding carries out of the first.
std::string round_digit_string(const std::string& digits, std::size_t keep) {
    // When keep covers all the digits, rest is empty and they come back unchanged.
    std::string kept = digits.substr(0, keep);
    const std::string rest = keep < digits.size() ? digits.substr(keep) : std::string();
    bool up = false;
    if (!rest.empty()) {
        // Looks past the first dropped digit: a 5 followed only by zeros is an exact tie, and
        // anything else behind it is more than half. A rest of just "5" finds nothing and is a tie
        // too.
        const bool beyond_half = rest.find_first_not_of('0', 1) != std::string::npos;
        if (rest[0] > '5' || (rest[0] == '5' && beyond_half)) up = true;
        // On a tie the last kept digit decides. 0.001953125 to 8 decimals keeps 000195312, ends in
        // an even 2 and stays; 0.005859375 keeps 000585937, ends in an odd 7 and goes up to
        // 000585938. With no digit kept a tie goes down.
        if (rest[0] == '5' && !beyond_half) up = !kept.empty() && (kept.back() - '0') % 2 == 1;
    }
    if (!up) return kept;
    // The carry turns trailing nines into zeros and raises the digit before them: 1299 becomes
    // 1300. If all are nines, 999 becomes 1000, one digit longer, and callers must allow for that.
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) return "1" + kept;
    ++kept[i - 1];
    return kept;
}

// a rounded to n decimals: integer digits (a single 0 for none) and n decimals.
Digits reference_fixed(double a, int n) {
    const Digits e = exact_digits(a);
    const std::string all = e.integer + e.fraction;
    // Joining both parts lets a carry run across the point. The kept count is taken from the
    // unrounded integer part.
    const std::string r = round_digit_string(all, e.integer.size() + static_cast<std::size_t>(n));
    // Split from the right, because a carry may have added a digit in front. 9.999999999 to 8
    // decimals becomes 1000000000, that is 10 and eight zeros; counting from the left would put
    // the point in the wrong place.
    std::string whole = r.substr(0, r.size() - static_cast<std::size_t>(n));
    // Strips leading zeros but leaves the last digit: for "0" nothing is found, and the minimum
    // with size - 1 makes the erased length 0.
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    return {whole, r.substr(r.size() - static_cast<std::size_t>(n))};
}

// a (> 0) with `decimals` digits after the first significant one, and the exponent.
std::string reference_scientific(double a, int decimals, int exp_digits) {
    const Digits e = exact_digits(a);
    const std::string all = e.integer + e.fraction;
    // a must be above zero, or there would be no first significant digit to find.
    const std::size_t first = all.find_first_not_of('0');
    // The exponent is the distance from the units digit to the first significant one. For 123 that
    // is 3 - 1 - 0 = 2; for 0.05 the digits are 005, the first significant one is at 2, and 1 - 1
    // - 2 gives -2.
    int exponent = static_cast<int>(e.integer.size()) - 1 - static_cast<int>(first);
    std::string r = round_digit_string(all.substr(first), static_cast<std::size_t>(decimals) + 1);
    // A carry out of the first digit, as from 9.99 to 10.0, made the string one longer. Its last
    // digit is then a zero and can go, and the exponent grows by one instead.
    if (r.size() > static_cast<std::size_t>(decimals) + 1) {
        r.pop_back();
        ++exponent;
    }
    // exp_digits is a minimum, not a fixed width: an exponent of 5 becomes 05 for two digits and
    // 005 for three, while 100 stays whole in both.
    std::string exp_text = std::to_string(std::abs(exponent));
    if (exp_text.size() < static_cast<std::size_t>(exp_digits))
        exp_text.insert(0, static_cast<std::size_t>(exp_digits) - exp_text.size(), '0');
    return r.substr(0, 1) + "." + r.substr(1) + "E" + (exponent < 0 ? "-" : "+") + exp_text;
}

// Only pads, never cuts, so a text that is too long shows up as a mismatch.
std::string right_aligned(const std::string& t, std::size_t w) {
    return t.size() >= w ? t : std::string(w - t.size(), ' ') + t;
}

std::string reference_field_16_8(double v, Rules r) {
    // Rounds the magnitude and sets the sign afterwards; ties to even give the same digits for
    // both signs.
    const Digits d = reference_fixed(std::fabs(v), 8);
    // Judged on the rounded digits, not on v: -1e-9 leaves only zeros and loses its minus under
    // the Linux rules, while -0.5 keeps it.
    const bool shows_digit = d.integer != "0" || d.fraction.find_first_not_of('0') != std::string::npos;
    const bool minus = std::signbit(v) && (r == Rules::windows || shows_digit);
    const std::string t = std::string(minus ? "-" : "") + d.integer + "." + d.fraction;
    // The sign counts towards the width: -1000000.00000000 has 17 characters and becomes
    // asterisks, 1000000.00000000 has 16 and fits.
    return t.size() > 16 ? std::string(16, '*') : right_aligned(t, 16);
}

// Counted before rounding. A value below 1 has none, so the free forms spend all their digits on
// decimals there.
int significant_integer_digits(double a) {
    const Digits e = exact_digits(a);
    return e.integer == "0" ? 0 : static_cast<int>(e.integer.size());
}

// For finite values only, and without the rule that subnormals print as zeros; free_sweep_values
// supplies none of those, and the Windows table tests that rule.
std::string reference_free_windows(double v) {
    const double k = std::fabs(v);
    const std::string sign = std::signbit(v) ? "-" : "";
    if (k == 0.0 || (k >= 0.1 && k < 1e17)) {
        // 12.3456789 has two integer digits and gets 15 decimals; 1e16 has 17, gets none and ends
        // in the bare point. Zero is set apart because it shows 16 decimals, where 0.5 shows 17.
        const int n = k == 0.0 ? 16 : 17 - significant_integer_digits(k);
        const Digits d = reference_fixed(k, n);
        return right_aligned(sign + d.integer + "." + d.fraction, 20) + "     ";
    }
    // 16 decimals after the first digit make 17 significant ones, as in the fixed form.
    return right_aligned(sign + reference_scientific(k, 16, 3), 25);
}

std::string reference_free_gnulinux(double v) {
    const double a = std::fabs(v);
    // Zero always has this one text, whatever its sign, and the early return also keeps it out of
    // reference_scientific, which needs a value above zero.
    if (a == 0.0) return "0.000000000000000E+00";
    const std::string sign = std::signbit(v) ? "-" : "";
    if (a >= 0.1 && a < 1e16) {
        // 16 significant digits in all: 123456.789 has six before the point and gets ten decimals.
        const Digits d = reference_fixed(a, 16 - significant_integer_digits(a));
        return sign + d.integer + "." + d.fraction;
    }
    return sign + reference_scientific(a, 15, 2);
}

// Stops a sweep after a few mismatches, so one fault does not flood the log.
class Mismatches {
public:
    // Returns whether the sweep may go on, not whether the texts matched: the first four
    // mismatches are reported and still give true, the fifth gives false.
    bool check(const std::string& got, const std::string& want, double v) {
        if (got == want) return true;
        ++count_;
        // Printed in hexadecimal, which gives the double exactly, so the failing value can be put
        // into a table.
        if (count_ <= 5)
            ADD_FAILURE() << "value " << std::hexfloat << v << ": got |" << got << "| want |" << want << "|";
        return count_ < 5;
    }

private:
    int count_ = 0;
};

// Doubles for the field sweep: many magnitudes, exact ties, near-ties
// written as decimals, and the edges of the field's range.
std::vector<double> field_sweep_values() {
    std::mt19937_64 gen(20240611u);  // fixed random state: failures repeat
    std::uniform_real_distribution<double> unit(1.0, 10.0);
    std::uniform_int_distribution<int> decade(-12, 8);
    std::uniform_int_distribution<std::int64_t> ticks(0, 20000000000000);
    std::uniform_int_distribution<int> pow2(1, 12);
    std::vector<double> v;
    // Magnitudes run from 1e-12, which rounds to zero, to just below 1e9, which is too wide for
    // the field.
    for (int i = 0; i < 100000; ++i) v.push_back(unit(gen) * std::pow(10.0, decade(gen)));
    // An odd k over 2^9 has nine decimals ending in 5 and so is an exact tie at the eighth: 1/512
    // is 0.001953125. Both k and the quotient are exact in a double, so no rounding disturbs the
    // tie.
    for (int i = 0; i < 50000; ++i)  // k / 2^j: exact ties at the 8th decimal among them
        v.push_back(std::ldexp(static_cast<double>(ticks(gen) % (std::int64_t{1} << 33)), -pow2(gen)));
    for (int i = 0; i < 50000; ++i) {  // decimals ending in 5 at the 9th place, nearest double either side
        const std::int64_t t = ticks(gen) % 2000000000000000;
        // Adding 100000000 and dropping the leading 1 keeps the zeros in front of the decimals: t
        // = 20000000123 gives 200, then 00000123, then the 5, that is 200.000001235.
        const std::string s =
            std::to_string(t / 100000000) + "." + std::to_string(100000000 + t % 100000000).substr(1) + "5";
        double x = 0;
        // Most such decimals have no exact double. The nearest one lies just above or just below
        // the tie, and its two neighbours are added, so rounding that decides by an inexact
        // product would show up.
        std::from_chars(s.data(), s.data() + s.size(), x);
        v.push_back(x);
        v.push_back(below(x));
        v.push_back(std::nextafter(x, inf));
    }
    // 9999999.999999995 and 999999.999999995 are where rounding makes a positive and a negative
    // value too wide; 0.000000005 is where the first digit appears. From 2^52 on doubles have no
    // fraction.
    for (double edge : {9999999.99999999, 9999999.999999995, 999999.99999999, 999999.999999995, 0.000000005, 0x1p52,
                        0x1p53, 1e16, 1e-300})
        for (double x : {below(edge), edge, std::nextafter(edge, inf)}) v.push_back(x);
    // The count is taken first because the loop appends to the vector it reads. The mirrored
    // values test the sign and the narrower range of negative numbers.
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
    return v;
}

TEST(ExactRounding, ValueFieldMatchesExactReference) {
    // Built once, so both rule sets are tested on the same values. Each has its own mismatch
    // counter, and the break leaves only the inner loop: a failing Windows sweep does not keep the
    // Linux one from running.
    const std::vector<double> values = field_sweep_values();
    for (const Rules r : {Rules::windows, Rules::gnulinux}) {
        Mismatches m;
        for (double x : values)
            if (!m.check(value_field(x, r), reference_field_16_8(x, r), x)) break;
    }
}

// Doubles for the free-format sweep: random bit patterns over the whole
// finite range, random values of moderate size, and the neighbours of the
// powers of ten where the form or the digit count changes.
std::vector<double> free_sweep_values() {
    std::mt19937_64 gen(77123457u);  // fixed random state: failures repeat
    std::uniform_real_distribution<double> unit(1.0, 10.0);
    std::uniform_int_distribution<int> decade(-30, 30);
    std::vector<double> v;
    for (int i = 0; i < 2000; ++i) {
        // Clears the sign bit; the negative values are added at the end.
        std::uint64_t bits = gen() & ~(std::uint64_t{1} << 63);
        // An exponent field of all ones means an infinity or a NaN, for which the reference has no
        // digits. The draw is dropped, not repeated, so slightly fewer than 2000 may remain.
        if ((bits >> 52) == 0x7ff) continue;
        // Setting the lowest exponent bit turns a subnormal pattern into a normal number, which
        // the Windows reference needs.
        if ((bits >> 52) == 0) bits |= std::uint64_t{1} << 52;  // subnormals are covered by the tables
        v.push_back(std::bit_cast<double>(bits));
    }
    for (int i = 0; i < 2000; ++i) v.push_back(unit(gen) * std::pow(10.0, decade(gen)));
    // Covers the limits at 0.1, 1e16 and 1e17 where fixed and exponent form change over, and the
    // powers between, where one more integer digit costs one decimal.
    for (int k = -2; k <= 18; ++k) {
        const double p = std::pow(10.0, k);
        v.push_back(below(p));
        v.push_back(p);
        v.push_back(std::nextafter(p, inf));
    }
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
    return v;
}

TEST(ExactRounding, FreeDoublesMatchExactReference) {
    const std::vector<double> values = free_sweep_values();
    // One counter for each rule set, but a single loop: whichever reaches five mismatches first
    // ends the sweep for both.
    Mismatches windows;
    Mismatches gnulinux;
    for (double x : values) {
        if (!windows.check(free_double(x, Rules::windows), reference_free_windows(x), x)) break;
        if (!gnulinux.check(free_double(x, Rules::gnulinux), reference_free_gnulinux(x), x)) break;
    }
}

}  // namespace
