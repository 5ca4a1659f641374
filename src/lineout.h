// Line layout: free-format lines and fixed-width lines.
//
// A line is assembled here in a small fixed buffer and handed over whole,
// line end included; nothing here allocates or touches a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rules.h"

namespace mk {

// Line end of every line on standard output and in the two output files.
inline constexpr std::string_view line_end(Rules r) {
    return is_windows(r) ? std::string_view("\r\n", 2) : std::string_view("\n", 1);
}

// Item writers, exported for the tests. Each writes into out and returns the
// number of characters written; the free-format writers need room for 40.
std::size_t put_free_integer(char* out, std::int32_t v, Rules r);  // 11 columns (Windows) or shortest
std::size_t put_free_double(char* out, double v, Rules r);         // 25 columns (Windows) or shortest
// v right-aligned in w columns, w asterisks when it does not fit. The
// program's widths: 8 (gamete and parent numbers), 11 (the Windows free
// integer), 12 (the progress line's running numbers), 15 (gamete codes).
std::size_t put_int_field(char* out, std::int32_t v, int w);
// The element lines' value: 16 columns, 8 decimals, 16 asterisks when the
// value does not fit.
std::size_t put_value_field(char* out, double v, Rules r);

// A free-format line: one blank before the first item and between any two
// items except text after text. Both rule sets join items alike; they differ
// in how wide a number is written.
//
// The line holds up to 510 characters before its line end; a text beyond
// that is cut and a number that does not fit is left out.
class FreeLine {
public:
    explicit FreeLine(Rules r) : rules_(r) {}
    FreeLine& text(std::string_view t);
    FreeLine& integer(std::int32_t v);
    FreeLine& real(double v);
    // The line with its line end.
    std::string_view finish();

private:
    void before_item(bool is_text);
    void append(const char* s, std::size_t len);
    // Two bytes stay free for the line end; no item is written past room().
    std::size_t room() const { return sizeof buf_ - 2 - n_; }
    Rules rules_;
    char buf_[512];
    std::size_t n_ = 0;
    bool first_ = true;
    bool prev_text_ = false;
};

// A fixed-width line: a literal and fields, nothing between them.
//
// The line holds up to 254 characters before its line end; a literal beyond
// that is cut and a field that does not fit is left out.
class FixedLine {
public:
    explicit FixedLine(Rules r) : rules_(r) {}
    FixedLine& literal(std::string_view t);
    FixedLine& int_field(std::int32_t v, int w);  // as put_int_field
    // The line with its line end.
    std::string_view finish();

private:
    // Two bytes stay free for the line end; no field is written past room().
    std::size_t room() const { return sizeof buf_ - 2 - n_; }
    Rules rules_;
    char buf_[256];
    std::size_t n_ = 0;
};

// The two fixed-width lines of the output files, written many millions of
// times: laid out straight into a stream buffer (room for
// longest_output_line bytes), line end included; each returns its length.
inline constexpr std::size_t longest_output_line = 34;
// Element line: row and column gamete in 8 columns each, value in 16 with 8 decimals.
std::size_t put_element_line(char* out, std::int32_t row, std::int32_t col, double value, Rules r);
// Code line: gamete number in 8 columns, gamete code in 15.
std::size_t put_code_line(char* out, std::int32_t gamete, std::int32_t code, Rules r);

}  // namespace mk
