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
#include <utility>
#include <variant>
#include <vector>

#include "lineout.h"

namespace {

using mk::FixedLine;
using mk::FreeLine;
using mk::Rules;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The tables need this value because the Windows rules write every subnormal as a zero of its
// sign, while the Linux rules print its digits.
constexpr double smallest_subnormal = std::numeric_limits<double>::denorm_min();

// The step goes towards zero, so for a negative x the magnitude shrinks too. With a power of ten
// it gives the largest double under that limit, where the form of a number may change.
double below(double x) { return std::nextafter(x, 0.0); }

// The string is built from b and the result of the call, so the text needs no terminating zero.
// The longest real in the tables takes 25 characters, well inside the 64 of the buffer.
std::string free_double(double v, Rules r) {
    char b[64];
    return {b, mk::put_free_double(b, v, r)};
}

std::string free_integer(std::int32_t v, Rules r) {
    char b[64];
    return {b, mk::put_free_integer(b, v, r)};
}

// The buffer bounds the width a test may ask for: w must not go above 16. The widest field used
// here is 15.
std::string int_field(std::int32_t v, int w) {
    char b[16];
    return {b, mk::put_int_field(b, v, w)};
}

// A value field is 16 columns wide and fills this buffer to its last byte. Nothing may be appended
// to b, not even a terminating zero.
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
    // The line end depends on the rules: CR LF for Windows and a bare LF for Linux, as the
    // whole-line tables show.
    const std::string_view end = mk::line_end(r);
    // The length is tested first because substr throws when its start lies beyond the end of the
    // text, which a line shorter than its line end would cause.
    EXPECT_TRUE(line.size() >= end.size() && line.substr(line.size() - end.size()) == end)
        << "line end missing: |" << line << "|";
    line.remove_suffix(end.size());
    // No CR or LF may be left inside the line. This catches a doubled line end, and also a CR LF
    // written under the Linux rules, where taking off the LF would leave the CR behind.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << "|" << line << "|";
    return std::string(line);
}

struct IntCase {
    std::int32_t value;
    int width;
    const char* text;
};

// ---------------------------------------------------------------- both rule sets
//
// Every case with what the Windows rules and what the Linux rules write.

// The shortest text that reads back as v, for failure messages.
std::string shown(double v) {
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308,
    // so 32 are enough. to_chars writes no terminating zero, which is why the length comes from
    // the returned pointer.
    char b[32];
    return {b, static_cast<std::size_t>(std::to_chars(b, b + sizeof b, v).ptr - b)};
}

// One case under both rule sets; `what` names it in a failure.
template <class Write>
void expect_both(Write write, std::string_view windows, std::string_view gnulinux, const std::string& what) {
    // Both checks are non-fatal, so a wrong Windows text does not hide a wrong Linux text for the
    // same case. The callable is handed the rules and must lay out the whole text afresh each
    // time.
    EXPECT_EQ(write(Rules::windows), windows) << what << ", Windows rules";
    EXPECT_EQ(write(Rules::gnulinux), gnulinux) << what << ", Linux rules";
}

struct DoubleCase {
    double value;
    const char* windows;
    const char* gnulinux;
};

TEST(FreeDouble, Table) {
    // The form follows the value, not its rounded text: 0.1 is written in fixed form, the double
    // just below it with an exponent. Windows rules show 17 significant digits, Linux rules 16, so
    // 12.3456789 gets 15 or 14 decimals after its two integer digits. The signs of zero and NaN
    // differ as well: Windows rules keep the minus of -0.0 and drop that of a NaN, Linux rules do
    // the reverse.
    const DoubleCase cases[] = {
        {0.0, "  0.0000000000000000     ", "0.000000000000000E+00"},
        {-0.0, " -0.0000000000000000     ", "0.000000000000000E+00"},
        {1.5, "  1.5000000000000000     ", "1.500000000000000"},
        {-1.5, " -1.5000000000000000     ", "-1.500000000000000"},
        {0.5, " 0.50000000000000000     ", "0.5000000000000000"},
        {-0.5, "-0.50000000000000000     ", "-0.5000000000000000"},
        {-2.5, " -2.5000000000000000     ", "-2.500000000000000"},
        {0.1, " 0.10000000000000001     ", "0.1000000000000000"},
        {below(0.1), "  9.9999999999999992E-002", "9.999999999999999E-02"},
        {12.3456789, "  12.345678899999999     ", "12.34567890000000"},
        {-12.345, " -12.345000000000001     ", "-12.34500000000000"},
        {123456.789, "  123456.78900000000     ", "123456.7890000000"},
        {-123456.789, " -123456.78900000000     ", "-123456.7890000000"},
        {below(1e16), "  9999999999999998.0     ", "9999999999999998."},
        {1e16, "  10000000000000000.     ", "1.000000000000000E+16"},
        {below(1e17), "  99999999999999984.     ", "9.999999999999998E+16"},
        {1e17, "  1.0000000000000000E+017", "1.000000000000000E+17"},
        {1e20, "  1.0000000000000000E+020", "1.000000000000000E+20"},
        {-1e20, " -1.0000000000000000E+020", "-1.000000000000000E+20"},
        {1e100, "  1.0000000000000000E+100", "1.000000000000000E+100"},
        {1e300, "  1.0000000000000001E+300", "1.000000000000000E+300"},
        {1e-5, "  1.0000000000000001E-005", "1.000000000000000E-05"},
        {1e-100, "  1.0000000000000000E-100", "1.000000000000000E-100"},
        {inf, "                 Infinity", "Inf"},
        {-inf, "                -Infinity", "-Inf"},
        {nan, "                      NaN", "NaN"},
        {-nan, "                      NaN", "-NaN"},
        // Windows rules: subnormals are zeros of their sign.
        {smallest_subnormal, "  0.0000000000000000     ", "4.940656458412465E-324"},
        {-smallest_subnormal, " -0.0000000000000000     ", "-4.940656458412465E-324"},
        {below(std::numeric_limits<double>::min()), "  0.0000000000000000     ", "2.225073858507201E-308"},
        {std::numeric_limits<double>::min(), "  2.2250738585072014E-308", "2.225073858507201E-308"},
        {std::numeric_limits<double>::max(), "  1.7976931348623157E+308", "1.797693134862316E+308"},
        {-std::numeric_limits<double>::max(), " -1.7976931348623157E+308", "-1.797693134862316E+308"},
        // Exact ties at the dropped digit go to the even digit: ties at the
        // 17th digit (Windows rules), then at the 16th (Linux rules).
        {0.5 + 0x1p-18, " 0.50000381469726562     ", "0.5000038146972656"},      // ...5625
        {0.5 + 3 * 0x1p-18, " 0.50001144409179688     ", "0.5000114440917969"},  // ...796875
        {0x1p-25, "  2.9802322387695312E-008", "2.980232238769531E-08"},         // 2.98023223876953125e-8
        {3 * 0x1p-25, "  8.9406967163085938E-008", "8.940696716308594E-08"},     // 8.94069671630859375e-8
        {0.5 + 0x1p-17, " 0.50000762939453125     ", "0.5000076293945312"},      // ...3125
        {0.5 + 3 * 0x1p-17, " 0.50002288818359375     ", "0.5000228881835938"},  // ...359375
        {0x1p-24, "  5.9604644775390625E-008", "5.960464477539062E-08"},         // 5.9604644775390625e-8
        {23 * 0x1p-21, "  1.0967254638671875E-005", "1.096725463867188E-05"},    // 1.0967254638671875e-5
    };
    for (const auto& c : cases)
        expect_both([&](Rules r) { return free_double(c.value, r); }, c.windows, c.gnulinux, shown(c.value));
}

// Windows rules right-align an integer in 11 columns, just enough for -2147483648, so the two
// cases are the fullest and the emptiest field. Linux rules write the digits without padding.
TEST(FreeInteger, Table) {
    const struct {
        std::int32_t value;
        const char* windows;
        const char* gnulinux;
    } cases[] = {
        {std::numeric_limits<std::int32_t>::min(), "-2147483648", "-2147483648"},
        {0, "          0", "0"},
    };
    for (const auto& c : cases)
        expect_both([&](Rules r) { return free_integer(c.value, r); }, c.windows, c.gnulinux, std::to_string(c.value));
}

// A free-format line as a list of items: texts, integers and reals.
using FreeItem = std::variant<std::string_view, std::int32_t, double>;

std::string free_line(const std::vector<FreeItem>& items, Rules r) {
    FreeLine line(r);
    // The variant has three alternatives, so once text and integer are ruled out the item must be
    // a real and std::get cannot throw.
    for (const FreeItem& item : items) {
        if (const auto* t = std::get_if<std::string_view>(&item)) line.text(*t);
        else if (const auto* i = std::get_if<std::int32_t>(&item)) line.integer(*i);
        else line.real(std::get<double>(item));
    }
    // The result becomes a string of its own while line still exists, since line is gone once the
    // function returns.
    return std::string(line.finish());
}

// Whole lines, line ends included.
TEST(FreeLines, WholeLines) {
    // A line starts with one blank, and one more stands between a number and its neighbour, but
    // two texts in a row are joined without any: "a" and "b " give " ab ". Under the Windows rules
    // 2.5 is a 25-column item with five trailing blanks, so with the separating blank six stand
    // before the z. A list such as {12345} is one item of that value, not 12345 items.
    const struct {
        std::vector<FreeItem> items;
        const char* windows;
        const char* gnulinux;
    } cases[] = {
        {{"Highest animal ID found      =", 1000, 123456},
         " Highest animal ID found      =        1000      123456\r\n",
         " Highest animal ID found      = 1000 123456\n"},
        {{"Highest animal ID found      =", 5, 12345},
         " Highest animal ID found      =           5       12345\r\n",
         " Highest animal ID found      = 5 12345\n"},
        {{"Last running no. read correctly was", 5},
         " Last running no. read correctly was           5\r\n",
         " Last running no. read correctly was 5\n"},
        {{"No. of gametes               =", 10},
         " No. of gametes               =          10\r\n",
         " No. of gametes               = 10\n"},
        {{"Files written out: \"", "taldrex.zkv", "\"  and  \"", "taldrex.codes", "\""},
         " Files written out: \"taldrex.zkv\"  and  \"taldrex.codes\"\r\n",
         " Files written out: \"taldrex.zkv\"  and  \"taldrex.codes\"\n"},
        {{std::numeric_limits<std::int32_t>::min()}, " -2147483648\r\n", " -2147483648\n"},
        {{12345}, "       12345\r\n", " 12345\n"},
        {{-0.0, -0.0},
         "  -0.0000000000000000       -0.0000000000000000     \r\n",
         " 0.000000000000000E+00 0.000000000000000E+00\n"},
        {{-1.3862943611198906, -0.6020599829673025},
         "  -1.3862943611198906      -0.60205998296730245     \r\n",
         " -1.386294361119891 -0.6020599829673025\n"},
        {{-12.345, -5.361365304643674},
         "  -12.345000000000001       -5.3613653046436740     \r\n",
         " -12.34500000000000 -5.361365304643674\n"},
        {{"x", 5, "y", 2.5, "z"}, " x           5 y   2.5000000000000000      z\r\n", " x 5 y 2.500000000000000 z\n"},
        {{"a", "b "}, " ab \r\n", " ab \n"},  // a text keeps its blanks
        {{"abc"}, " abc\r\n", " abc\n"},
        {{"abc", 1}, " abc           1\r\n", " abc 1\n"},
    };
    // The counter gives each failure a line number, starting at 1, since these cases have no
    // single value that could name them.
    int n = 0;
    for (const auto& c : cases)
        expect_both([&](Rules r) { return free_line(c.items, r); }, c.windows, c.gnulinux,
                    "line " + std::to_string(++n));
}

// Fixed-width lines, line ends included: the same fields under both rule sets.
TEST(FixedLines, WholeLines) {
    // Fixed lines have no leading blank and no separators; the gaps come from the field widths
    // alone. "At" followed by 50000 in 12 columns gives seven blanks before the digits.
    const struct {
        std::string_view literal;
        std::vector<std::pair<std::int32_t, int>> fields;  // value and width
        const char* windows;
        const char* gnulinux;
    } cases[] = {
        {"At",
         {{50000, 12}, {12, 8}, {13, 8}, {99999, 12}, {23, 8}, {24, 8}, {100000, 12}, {25, 8}, {26, 8}},
         "At       50000      12      13       99999      23      24      100000      25      26\r\n",
         "At       50000      12      13       99999      23      24      100000      25      26\n"},
        {"At", {{50000, 12}, {0, 8}, {7, 8}}, "At       50000       0       7\r\n", "At       50000       0       7\n"},
        {"", {{1, 8}}, "       1\r\n", "       1\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new FixedLine is built on every call, because the rules are given at construction and
        // finish ends the line.
        const auto write = [&](Rules r) {
            FixedLine line(r);
            // With an empty literal the call is left out, so that case tests a line that starts
            // directly with a number field.
            if (!c.literal.empty()) line.literal(c.literal);
            for (const auto& [v, w] : c.fields) line.int_field(v, w);
            return std::string(line.finish());
        };
        expect_both(write, c.windows, c.gnulinux, "line " + std::to_string(++n));
    }
}

TEST(OutputLines, ElementAndCodeLines) {
    // An element line is made of 8 + 8 + 16 columns. In the last case the row has nine digits and
    // the value would need 17 characters, so both turn into asterisks while the column number
    // between them is still written in its place.
    const struct {
        std::int32_t row, col;
        double value;
        const char* windows;
        const char* gnulinux;
    } elements[] = {
        {1, 5, -1.0, "       1       5     -1.00000000\r\n", "       1       5     -1.00000000\n"},
        {5, 5, 2.0, "       5       5      2.00000000\r\n", "       5       5      2.00000000\n"},
        {100000000, 5, 12345678.0, "********       5****************\r\n", "********       5****************\n"},
    };
    for (const auto& c : elements)
        expect_both([&](Rules r) { return element_line(c.row, c.col, c.value, r); }, c.windows, c.gnulinux,
                    "element " + std::to_string(c.row) + " " + std::to_string(c.col) + " " + shown(c.value));
    // A code line is 8 columns for the gamete and 15 for the code. -2147483638 has 11 characters
    // and so keeps four blanks before it, which separate it even from an eight-digit gamete
    // number.
    const struct {
        std::int32_t gamete, code;
        const char* windows;
        const char* gnulinux;
    } codes[] = {
        {1, 123451, "       1         123451\r\n", "       1         123451\n"},
        {2, -2147483638, "       2    -2147483638\r\n", "       2    -2147483638\n"},
        {99999998, -2147483638, "99999998    -2147483638\r\n", "99999998    -2147483638\n"},
    };
    for (const auto& c : codes)
        expect_both([&](Rules r) { return code_line(c.gamete, c.code, r); }, c.windows, c.gnulinux,
                    "code " + std::to_string(c.gamete) + " " + std::to_string(c.code));
}

TEST(ValueField, Table) {
    // The field has 16 columns and 8 decimals, which leaves room for seven integer digits, or six
    // after a minus. So 9999999.99999999 and -999999.99999999 just fit, and -1000000 does not. For
    // the ties, 0.001953125 stays at ...312 because 2 is even, and 0.005859375 goes from ...937 to
    // ...938. Under the Linux rules infinities and NaNs stand at the left of the field.
    const DoubleCase cases[] = {
        {0.0, "      0.00000000", "      0.00000000"},
        {-0.0, "     -0.00000000", "      0.00000000"},
        {-1e-9, "     -0.00000000", "      0.00000000"},
        {1e-9, "      0.00000000", "      0.00000000"},
        {-0.000000005, "     -0.00000001", "     -0.00000001"},  // just above the tie: a digit shows
        {-0.25, "     -0.25000000", "     -0.25000000"},
        {-0.5, "     -0.50000000", "     -0.50000000"},
        {-1.0, "     -1.00000000", "     -1.00000000"},
        {0.001953125, "      0.00195312", "      0.00195312"},  // exact tie, down to even
        {0.005859375, "      0.00585938", "      0.00585938"},  // exact tie, up to even
        {1234567.123456789, "1234567.12345679", "1234567.12345679"},
        {9999999.99999999, "9999999.99999999", "9999999.99999999"},
        {std::nextafter(9999999.999999995, inf), "****************", "****************"},  // rounds to 10000000
        {10000000.0, "****************", "****************"},
        {-999999.99999999, "-999999.99999999", "-999999.99999999"},
        {-1000000.0, "****************", "****************"},
        {1e12, "****************", "****************"},  // |v| * 10^8 beyond 64 bits
        {1e300, "****************", "****************"},
        {inf, "        Infinity", "Inf             "},
        {-inf, "       -Infinity", "-Inf            "},
        {nan, "             NaN", "NaN             "},
        {-nan, "             NaN", "-NaN            "},
        {smallest_subnormal, "      0.00000000", "      0.00000000"},
        {-smallest_subnormal, "     -0.00000000", "      0.00000000"},
    };
    for (const auto& c : cases)
        expect_both([&](Rules r) { return value_field(c.value, r); }, c.windows, c.gnulinux, shown(c.value));
}

// ---------------------------------------------------------------- integer fields

TEST(IntField, Table) {
    constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
    // The minus takes a column of its own, so in 8 columns -1234567 fits and -12345678 does not,
    // although 12345678 does. The wider fields are tried with the 32-bit limits, whose texts have
    // 11 and 10 characters.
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
    // The listed values sit where the number of digits changes, above all around the 8-column
    // limit: 99999999 and -9999999 are the last that fit, 100000000 and -10000000 the first that
    // do not.
    std::vector<std::int32_t> values = {0,        1,         9,  10,       99,        100,       9999999,  10000000,
                                        99999999, 100000000, -1, -9999999, -10000000, INT32_MAX, INT32_MIN};
    // The step of 7 shares no factor with 10, so every last digit turns up while the loop stays
    // short.
    for (std::int32_t v = 0; v < 200000; v += 7) values.push_back(v);
    std::uint64_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        // The state is unsigned and wraps at 64 bits, which is well defined, so every run tests
        // the same numbers. The values are taken from the upper half because the low bits of such
        // a generator repeat after short periods.
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The remainder keeps the sign of its left side, so these values lie between -199999999
        // and 199999999, on both sides of the 8-column limit. The next line adds values from the
        // whole 32-bit range, most of which are too wide for that field.
        values.push_back(static_cast<std::int32_t>(state >> 32) % 200000000);
        values.push_back(static_cast<std::int32_t>(state >> 32));
    }
    for (const int w : {8, 11, 12, 15}) {
        for (const std::int32_t v : values) {
            char expected[32];
            // snprintf widens a field that is too narrow and returns the full length, so a result
            // above w means the number does not fit. For 123456789 in 8 columns it returns 9, and
            // the wanted text becomes eight asterisks.
            const int len = std::snprintf(expected, sizeof expected, "%*d", w, v);
            const std::string want = len > w ? std::string(static_cast<std::size_t>(w), '*') : std::string(expected);
            ASSERT_EQ(int_field(v, w), want) << v << " in " << w;
        }
    }
}

// ---------------------------------------------------------------- line room

TEST(LineRoom, OverlongItemsAreCutNotOverrun) {
    for (const Rules r : {Rules::windows, Rules::gnulinux}) {
        const std::string long_text(600, 'a');
        // The temporary FreeLine lives until the end of this statement, and body returns a string
        // of its own, so line stays valid afterwards.
        const std::string line = body(FreeLine(r).text(long_text).integer(1).real(1.0).finish(), r);
        // The line keeps 510 characters: its leading blank and the first 509 letters. The integer
        // and the real that follow must leave no trace, while the line end must still be there,
        // which body checks.
        std::string expected(510, 'a');
        expected[0] = ' ';
        EXPECT_EQ(line, expected);

        FixedLine f(r);
        // The 40 fields would need 320 columns. What remains is 31 * 8 = 248, so the nine surplus
        // fields add nothing and the line end still follows.
        for (int i = 0; i < 40; ++i) f.int_field(i, 8);  // room for 31 fields of 8
        EXPECT_EQ(body(f.finish(), r).size(), 31u * 8u);
    }
}

// ---------------------------------------------------------------- exact reference
//
// The reference takes the double's full decimal expansion (to_chars with
// more decimals than any double has, so nothing is rounded there) and rounds
// the digit string itself, ties to even.

struct Digits {
    std::string integer;   // no leading zeros but a single 0
    std::string fraction;  // all decimals of the exact value
};

// The argument must be finite and not negative: a minus would end up among the integer digits, and
// an infinity has no decimal point to split at.
Digits exact_digits(double a) {
    // The largest double has 309 integer digits, so with the point and 1100 decimals the text
    // takes at most 1410 characters. The buffer is shared by all calls, which works because both
    // parts are copied out before returning.
    static char buf[1500];
    // The smallest subnormal, 2^-1074, has 1074 decimals, so 1100 hold every double exactly.
    const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, 1100);
    const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t point = s.find('.');
    return {std::string(s.substr(0, point)), std::string(s.substr(point + 1))};
}

// The first `keep` digits of `digits`, rounded at the rest, ties to even; one
// digit more when the rounding carries out of the first.
std::string round_digit_string(const std::string& digits, std::size_t keep) {
    // substr stops at the end of the string, so when fewer than keep digits exist all are kept,
    // without padding and without rounding.
    std::string kept = digits.substr(0, keep);
    const std::string rest = keep < digits.size() ? digits.substr(keep) : std::string();
    bool up = false;
    if (!rest.empty()) {
        // The first dropped digit alone cannot settle a 5; any non-zero digit after it puts the
        // value above the half. For a rest of "5" or "5000" this is false, for "5001" it is true.
        const bool beyond_half = rest.find_first_not_of('0', 1) != std::string::npos;
        if (rest[0] > '5' || (rest[0] == '5' && beyond_half)) up = true;
        // On an exact tie the last kept digit decides: "12345" cut to four digits stays "1234",
        // "12355" becomes "1236". With no digit kept, the result counts as an even 0 and is not
        // raised.
        if (rest[0] == '5' && !beyond_half) up = !kept.empty() && (kept.back() - '0') % 2 == 1;
    }
    if (!up) return kept;
    // The carry runs leftwards through the nines: "12996" cut to four digits becomes "1300". If
    // there are only nines, "9997" cut to three, the loop leaves "000" and a 1 goes in front,
    // giving "1000".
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
    // Counting the integer digits into the kept length lets one digit string be rounded across the
    // decimal point. n may be 0, which keeps integer digits alone.
    const std::string r = round_digit_string(all, e.integer.size() + static_cast<std::size_t>(n));
    // The split is counted from the right because a carry can add a digit on the left. 9.75 with
    // no decimals becomes "10", and counting from the left would cut it after the 1.
    std::string whole = r.substr(0, r.size() - static_cast<std::size_t>(n));
    // At most all but the last digit are erased, so a whole part of "0" survives. There
    // find_first_not_of gives npos, and the minimum with size - 1 = 0 erases nothing.
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    return {whole, r.substr(r.size() - static_cast<std::size_t>(n))};
}

// a (> 0) with `decimals` digits after the first significant one, and the exponent.
std::string reference_scientific(double a, int decimals, int exp_digits) {
    const Digits e = exact_digits(a);
    const std::string all = e.integer + e.fraction;
    const std::size_t first = all.find_first_not_of('0');
    // This is the distance of the first non-zero digit from the units place. For 250 it is 3 - 1 -
    // 0 = 2; for 0.05, with the digits "005...", it is 1 - 1 - 2 = -2. A zero has no such digit,
    // which is why a must be above 0.
    int exponent = static_cast<int>(e.integer.size()) - 1 - static_cast<int>(first);
    std::string r = round_digit_string(all.substr(first), static_cast<std::size_t>(decimals) + 1);
    // A carry out of the first digit makes the string one longer, as when 9.99996 with three
    // decimals becomes "10000". The surplus zero is dropped and the exponent raised, giving
    // 1.000E+01.
    if (r.size() > static_cast<std::size_t>(decimals) + 1) {
        r.pop_back();
        ++exponent;
    }
    std::string exp_text = std::to_string(std::abs(exponent));
    // exp_digits is a minimum: -5 becomes -05 with two digits, while 300 keeps all three.
    if (exp_text.size() < static_cast<std::size_t>(exp_digits))
        exp_text.insert(0, static_cast<std::size_t>(exp_digits) - exp_text.size(), '0');
    return r.substr(0, 1) + "." + r.substr(1) + "E" + (exponent < 0 ? "-" : "+") + exp_text;
}

// A text that is already wide enough comes back unchanged, not cut, so the caller has to handle a
// field that overflows.
std::string right_aligned(const std::string& t, std::size_t w) {
    return t.size() >= w ? t : std::string(w - t.size(), ' ') + t;
}

std::string reference_field_16_8(double v, Rules r) {
    const Digits d = reference_fixed(std::fabs(v), 8);
    // Whether a digit shows is judged after rounding. -1e-9 rounds to 0.00000000, so the Linux
    // rules drop its minus and the Windows rules keep it.
    const bool shows_digit = d.integer != "0" || d.fraction.find_first_not_of('0') != std::string::npos;
    const bool minus = std::signbit(v) && (r == Rules::windows || shows_digit);
    const std::string t = std::string(minus ? "-" : "") + d.integer + "." + d.fraction;
    // The minus is counted in the length, so a negative value overflows one integer digit sooner
    // than a positive one.
    return t.size() > 16 ? std::string(16, '*') : right_aligned(t, 16);
}

// The single 0 before the point is not significant, so 0.5 counts 0 digits and gets its full 16 or
// 17 decimals, while 12.3 counts 2. This works for values from 0.1 up, whose first decimal is not
// a zero.
int significant_integer_digits(double a) {
    const Digits e = exact_digits(a);
    return e.integer == "0" ? 0 : static_cast<int>(e.integer.size());
}

// This does not model the rule that subnormals are written as zeros, so the sweep must not contain
// any.
std::string reference_free_windows(double v) {
    const double k = std::fabs(v);
    const std::string sign = std::signbit(v) ? "-" : "";
    if (k == 0.0 || (k >= 0.1 && k < 1e17)) {
        const int n = k == 0.0 ? 16 : 17 - significant_integer_digits(k);
        const Digits d = reference_fixed(k, n);
        // The five trailing blanks take the place of an exponent such as E+017, so both forms fill
        // 25 columns.
        return right_aligned(sign + d.integer + "." + d.fraction, 20) + "     ";
    }
    return right_aligned(sign + reference_scientific(k, 16, 3), 25);
}

std::string reference_free_gnulinux(double v) {
    const double a = std::fabs(v);
    // Zero returns before the sign is looked at, so -0.0 gets the same text as 0.0. It must also
    // not reach reference_scientific, which needs a non-zero digit.
    if (a == 0.0) return "0.000000000000000E+00";
    const std::string sign = std::signbit(v) ? "-" : "";
    if (a >= 0.1 && a < 1e16) {
        const Digits d = reference_fixed(a, 16 - significant_integer_digits(a));
        return sign + d.integer + "." + d.fraction;
    }
    return sign + reference_scientific(a, 15, 2);
}

// Stops a sweep after a few mismatches, so one fault does not flood the log.
class Mismatches {
public:
    // The result tells the caller whether to go on. It turns false at the fifth mismatch, so a
    // sweep that stops then has logged five failures at most.
    bool check(const std::string& got, const std::string& want, double v) {
        if (got == want) return true;
        ++count_;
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
    // With these decades the values run from about 1e-12 to nearly 1e9, so the sweep holds numbers
    // that round to all zeros as well as numbers too large for the field.
    std::uniform_int_distribution<int> decade(-12, 8);
    std::uniform_int_distribution<std::int64_t> ticks(0, 20000000000000);
    std::uniform_int_distribution<int> pow2(1, 12);
    std::vector<double> v;
    for (int i = 0; i < 100000; ++i) v.push_back(unit(gen) * std::pow(10.0, decade(gen)));
    // Ties come from denominators of 2^9: 1/512 = 0.001953125 has a 5 as its ninth and last
    // decimal. The other powers give values with fewer decimals or with more digits after the
    // ninth.
    for (int i = 0; i < 50000; ++i)  // k / 2^j: exact ties at the 8th decimal among them
        v.push_back(std::ldexp(static_cast<double>(ticks(gen) % (std::int64_t{1} << 33)), -pow2(gen)));
    for (int i = 0; i < 50000; ++i) {  // decimals ending in 5 at the 9th place, nearest double either side
        const std::int64_t t = ticks(gen) % 2000000000000000;
        // Adding 100000000 and dropping the leading 1 keeps the zeros after the point: a t of 123
        // gives 100000123, then "00000123", and so the text "0.000001235".
        const std::string s =
            std::to_string(t / 100000000) + "." + std::to_string(100000000 + t % 100000000).substr(1) + "5";
        double x = 0;
        std::from_chars(s.data(), s.data() + s.size(), x);
        // The nearest double to such a decimal usually lies a little above or below the tie. With
        // both neighbours added, the rounding must decide correctly on either side of it.
        v.push_back(x);
        v.push_back(below(x));
        v.push_back(std::nextafter(x, inf));
    }
    for (double edge : {9999999.99999999, 9999999.999999995, 999999.99999999, 999999.999999995, 0.000000005, 0x1p52,
                        0x1p53, 1e16, 1e-300})
        for (double x : {below(edge), edge, std::nextafter(edge, inf)}) v.push_back(x);
    // The count is taken before the loop because the vector grows inside it; testing against
    // v.size() would never end. The negated copies are needed for the minus, which changes both
    // the sign rules and the room in the field.
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) v.push_back(-v[i]);
    return v;
}

TEST(ExactRounding, ValueFieldMatchesExactReference) {
    const std::vector<double> values = field_sweep_values();
    for (const Rules r : {Rules::windows, Rules::gnulinux}) {
        // Each rule set has its own count, and the break leaves the inner loop alone, so
        // mismatches under the Windows rules do not keep the Linux sweep from running.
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
        // The sign bit is cleared because the negative copies are added at the end.
        std::uint64_t bits = gen() & ~(std::uint64_t{1} << 63);
        // An exponent field of all ones marks infinities and NaNs, for which the exact reference
        // has no digits.
        if ((bits >> 52) == 0x7ff) continue;
        // Setting the lowest exponent bit turns a subnormal into a normal number. Left as it was,
        // it would be written as zero under the Windows rules while the reference printed its
        // digits.
        if ((bits >> 52) == 0) bits |= std::uint64_t{1} << 52;  // subnormals are covered by the tables
        v.push_back(std::bit_cast<double>(bits));
    }
    for (int i = 0; i < 2000; ++i) v.push_back(unit(gen) * std::pow(10.0, decade(gen)));
    // The range covers the limits 0.1, 1e16 and 1e17 where the form changes, and the powers
    // between them where one more integer digit takes away a decimal.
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
    Mismatches windows;
    Mismatches gnulinux;
    for (double x : values) {
        // Both rule sets share this loop, so the first to reach its fifth mismatch ends the sweep
        // for the other too.
        if (!windows.check(free_double(x, Rules::windows), reference_free_windows(x), x)) break;
        if (!gnulinux.check(free_double(x, Rules::gnulinux), reference_free_gnulinux(x), x)) break;
    }
}

}  // namespace
