// The free-format reader: a fast path for the plain one-line record, and the
// full rules for everything else.
//
// The fast path reads only lines on which it is sure of the full rules'
// result, so every new rule (a separator, a value form, a line end) must come
// with a check in read_plain_line that turns down every line the new rule
// would read differently; the reader test of plain lines compares both paths.
#include "reader.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

namespace mk {
namespace {

constexpr std::uint64_t integer_limit = 2147483648u;  // magnitude allowed after a minus sign
constexpr std::uint64_t repeat_limit = 200000000u;
constexpr std::size_t text_room = 300;

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_sign(int c) { return c == '+' || c == '-'; }
int lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
bool is_exponent_letter(int c) {
    const int l = lower(c);
    return l == 'e' || l == 'd' || l == 'q';
}
bool starts_inf_or_nan(int c) {
    const int l = lower(c);
    return l == 'i' || l == 'n';
}

// Windows rules: a semicolon separates like a comma. Linux rules: it is an
// ordinary character of the value it stands in.
bool is_comma(int c, Rules rules) { return c == ',' || (c == ';' && is_windows(rules)); }

// Digits as a magnitude, saturating just above the limit so that a long run
// of digits cannot wrap.
std::uint64_t magnitude(const std::string& digits, std::uint64_t limit) {
    std::uint64_t m = 0;
    for (const char ch : digits) {
        m = m * 10 + static_cast<std::uint64_t>(ch - '0');
        if (m > limit) return limit + 1;
    }
    return m;
}

double quiet_nan(bool negative) { return std::bit_cast<double>(negative ? 0xFFF8000000000000u : 0x7FF8000000000000u); }

const unsigned char* skip_plain_blanks(const unsigned char* p, const unsigned char* end) {
    while (p < end && is_blank(*p)) ++p;
    return p;
}

// A sign and digits within 32 bits; nullptr for anything else.
const unsigned char* scan_plain_integer(const unsigned char* p, const unsigned char* end, std::int32_t& out) {
    bool negative = false;
    if (p < end && is_sign(*p)) negative = *p++ == '-';
    const unsigned char* const digits = p;
    std::uint64_t m = 0;
    while (p < end && is_digit(*p)) {
        m = m * 10 + static_cast<std::uint64_t>(*p - '0');
        if (m > integer_limit) return nullptr;
        ++p;
    }
    if (p == digits || (!negative && m == integer_limit)) return nullptr;
    const std::int64_t v = negative ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
    out = static_cast<std::int32_t>(v);
    return p;
}

// A decimal real with an optional E exponent: [sign] digits [. digits] [E [sign] digits],
// at least one mantissa digit; nullptr for anything else.
const unsigned char* scan_plain_real(const unsigned char* p, const unsigned char* end) {
    if (p < end && is_sign(*p)) ++p;
    const unsigned char* const first = p;
    while (p < end && is_digit(*p)) ++p;
    bool digit = p != first;
    if (p < end && *p == '.') {
        const unsigned char* const fraction = ++p;
        while (p < end && is_digit(*p)) ++p;
        digit = digit || p != fraction;
    }
    if (!digit) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && is_sign(*p)) ++p;
        if (p == end || !is_digit(*p)) return nullptr;
        while (p < end && is_digit(*p)) ++p;
    }
    return p;
}

// The record's line end: blanks, then LF or CR LF, or other text up to the
// LF, which the full rules skip just the same. nullptr when the line ends in
// any other way or not inside the buffer.
const unsigned char* pass_plain_line_end(const unsigned char* p, const unsigned char* end) {
    p = skip_plain_blanks(p, end);
    if (p == end) return nullptr;
    if (*p == '\n') return p + 1;
    if (*p == '\r') return p + 1 < end && p[1] == '\n' ? p + 2 : nullptr;
    if (*p == ',' || *p == ';' || *p == '/') return nullptr;
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return lf == nullptr ? nullptr : static_cast<const unsigned char*>(lf) + 1;
}

std::int32_t& integer_field(PedRecord& rec, int position) {
    switch (position) {
    case 1: return rec.id;
    case 2: return rec.sire;
    case 3: return rec.dam;
    case 4: return rec.origid;
    case 5: return rec.aux1;
    default: return rec.aux2;
    }
}

}  // namespace

Reader::Reader(ByteSource& src, Rules rules) : src_(src), rules_(rules) {
    try {
        text_.reserve(text_room);
    } catch (const std::bad_alloc&) {
        // The text then grows when first needed, or the read reports no memory.
    }
}

void Reader::restart() {
    pos_ = len_ = 0;
    at_eof_ = false;
    pushed_ = no_char;
}

std::size_t Reader::held_bytes() const { return (len_ - pos_) + text_.capacity(); }

ReadResult Reader::read(PedRecord rec) {
    pushed_ = no_char;  // a character put back by the previous read is dropped
    if (read_plain_line(rec)) return {};
    res_ = ReadResult{};
    line_end_ = comma_ = slash_ = false;
    last_ = no_char;
    rep_left_ = 0;
    try {
        read_positions(rec);
    } catch (const std::bad_alloc&) {
        res_ = ReadResult{};
        res_.outcome = ReadOutcome::fault;
        res_.fault = Fault::no_memory;
        res_.item = position_;
    }
    return std::move(res_);
}

// --- the common case -----------------------------------------------------------
//
// Six integers and a decimal real on one line, blank separated, ending in LF
// or CR LF (possibly after further text, which is skipped), all inside the
// buffer. Nothing is assigned or consumed unless the
// whole line qualifies; any other line is left to the full rules, which give
// the same result for these lines.

bool Reader::read_plain_line(PedRecord& rec) {
    if (pos_ == len_ && !refill()) return false;
    const unsigned char* const end = buf_ + len_;
    const unsigned char* p = skip_plain_blanks(buf_ + pos_, end);
    std::int32_t v[6];
    for (std::int32_t& x : v) {
        p = scan_plain_integer(p, end, x);
        if (p == nullptr || p == end || !is_blank(*p)) return false;
        p = skip_plain_blanks(p, end);
    }
    const unsigned char* real_first = p;
    p = scan_plain_real(p, end);
    if (p == nullptr || p == end || !(is_blank(*p) || *p == '\n' || *p == '\r')) return false;
    if (*real_first == '+') ++real_first;
    double f = 0.0;
    const char* const last = reinterpret_cast<const char*>(p);
    const auto [stop, ec] = std::from_chars(reinterpret_cast<const char*>(real_first), last, f);
    if (ec != std::errc() || stop != last) return false;  // out of range: the full rules decide
    p = pass_plain_line_end(p, end);
    if (p == nullptr) return false;
    rec.id = v[0];
    rec.sire = v[1];
    rec.dam = v[2];
    rec.origid = v[3];
    rec.aux1 = v[4];
    rec.aux2 = v[5];
    rec.finb = f;
    pos_ = static_cast<std::size_t>(p - buf_);
    return true;
}

// --- one record read by the full rules -----------------------------------------

void Reader::read_positions(PedRecord& rec) {
    position_ = 1;
    if (!read_first(rec)) return;
    for (position_ = 2; position_ <= 7; ++position_)
        if (!read_next(rec)) return;
    end_record();
}

bool Reader::read_first(PedRecord& rec) {
    skip_blanks();
    const int c = take();
    if (c == eof_code) {
        end_of_file();
        return false;
    }
    put_back();
    if (!is_separator(c)) return read_value(rec);
    separator_step();
    if (!comma_ && line_end_) {
        continuation_step();
        if (!slash_) return read_value(rec);
    }
    return true;  // value 1 is null
}

bool Reader::read_next(PedRecord& rec) {
    if (rep_left_ > 0) return use_repetition(rec);
    if (slash_) return true;
    if (line_end_) {
        continuation_step();
    } else {
        skip_blanks();
        if (line_end_) continuation_step();
    }
    if (slash_) return true;
    return read_value(rec);
}

bool Reader::use_repetition(PedRecord& rec) {
    --rep_left_;
    if (rep_null_) return true;
    if (position_ == 7) {
        fail(Fault::read_type);
        return false;
    }
    integer_field(rec, position_) = rep_value_;
    return true;
}

bool Reader::read_value(PedRecord& rec) {
    const Item it = position_ == 7 ? read_real(rec.finb) : read_integer(integer_field(rec, position_));
    if (it.got == Got::stop) return false;
    if (it.count > 1) {
        rep_left_ = it.count - 1 < 6 ? it.count - 1 : 6;  // more than the positions left are dropped
        rep_null_ = it.got == Got::null;
        if (position_ < 7) rep_value_ = integer_field(rec, position_);
    }
    return true;
}

void Reader::end_record() {
    if (line_end_) return;
    if (!skip_rest_of_line()) end_of_file();
}

// --- integer values ------------------------------------------------------------

Reader::Item Reader::read_integer(std::int32_t& var) {
    std::int32_t count = 1;
    text_.clear();
    int c = take();
    if (is_separator(c)) return null_value(1);
    if (is_digit(c)) {
        c = collect_digits(c);
        if (c != '*') return finish_integer(var, c, count, 0);
        if (!take_repeat_count(count)) return {Got::stop, 0};
        text_.clear();
        c = take();
        if (is_separator(c)) return null_value(count);
    }
    int sign = 0;
    if (is_sign(c)) {
        sign = c;
        c = take();
        if (!is_digit(c)) return malformed(c, Fault::bad_integer);
    } else if (!is_digit(c)) {
        return malformed(c, value_start_fault(c, Fault::bad_integer));
    }
    return finish_integer(var, collect_digits(c), count, sign);
}

Reader::Item Reader::finish_integer(std::int32_t& var, int c, std::int32_t count, int sign) {
    if (c != eof_code && !is_separator(c)) return malformed(c, Fault::bad_integer);
    put_back();
    separator_step();
    const std::uint64_t m = magnitude(text_, integer_limit);
    if (m > integer_limit || (sign != '-' && m == integer_limit)) {
        if (sign != 0) res_.text.push_back(static_cast<char>(sign));
        res_.text += text_;
        return fail(Fault::integer_overflow);
    }
    const std::int64_t v = sign == '-' ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
    var = static_cast<std::int32_t>(v);
    return {Got::value, count};
}

// --- real values ---------------------------------------------------------------

Reader::Item Reader::read_real(double& var) {
    text_.clear();
    point_seen_ = mantissa_digit_ = false;
    exp_at_ = std::string::npos;
    exp_letter_ = 0;
    int c = take();
    if (is_separator(c)) return null_value(1);
    if (!is_digit(c) && c != '.') return read_real_after_start(var, c, 1);
    c = collect_mantissa(c);
    if (c != '*' || point_seen_) return finish_real(var, c, 1);
    std::int32_t count = 1;
    if (!take_repeat_count(count)) return {Got::stop, 0};
    text_.clear();
    point_seen_ = mantissa_digit_ = false;
    c = take();
    if (c == eof_code) return end_of_file();
    if (is_separator(c)) return null_value(count);
    return read_real_after_start(var, c, count);
}

// From the first character of a real that is no mantissa start of its own
// (a sign, a letter), or from the character after a repeat count; an
// asterisk further on is malformed.
Reader::Item Reader::read_real_after_start(double& var, int c, std::int32_t count) {
    bool negative = false;
    if (is_sign(c)) {
        negative = c == '-';
        text_.push_back(static_cast<char>(c));
        c = take();
    } else if (!is_digit(c) && c != '.' && !starts_inf_or_nan(c)) {
        return malformed(c, value_start_fault(c, Fault::bad_real));
    }
    if (starts_inf_or_nan(c)) return read_inf_or_nan(var, c, count, negative);
    if (!is_digit(c) && c != '.') return malformed(c, Fault::bad_real);
    return finish_real(var, collect_mantissa(c), count);
}

// From the first character after the mantissa: an optional exponent, then
// the end of the value.
Reader::Item Reader::finish_real(double& var, int c, std::int32_t count) {
    const bool letter = is_exponent_letter(c);
    if (letter || is_sign(c)) {
        exp_at_ = text_.size();
        exp_letter_ = letter ? static_cast<char>(c) : 0;
        text_.push_back('e');
        if (letter) c = take();
        if (is_sign(c)) {
            text_.push_back(static_cast<char>(c));
            c = take();
        }
        if (!is_digit(c)) return malformed(c, Fault::bad_real);
        c = collect_digits(c);
    }
    if (c != eof_code && !is_separator(c)) return malformed(c, Fault::bad_real);
    put_back();
    separator_step();
    return convert_real(var, count);
}

Reader::Item Reader::read_inf_or_nan(double& var, int c, std::int32_t count, bool negative) {
    if (lower(c) == 'i') {
        if (!expect_letters("nf")) return {Got::stop, 0};
        c = take();
        if (c != eof_code && !is_separator(c)) {
            if (lower(c) != 'i') return malformed(c, Fault::bad_real);
            if (!expect_letters("nity")) return {Got::stop, 0};
            c = take();
            if (c != eof_code && !is_separator(c)) return malformed(c, Fault::bad_real);
        }
        const double inf = std::numeric_limits<double>::infinity();
        return accept_real(var, negative ? -inf : inf, count);
    }
    if (!expect_letters("an")) return {Got::stop, 0};
    c = take();
    if (c == '(') {
        do c = take();
        while (c != ')' && c != eof_code && !is_separator(c));
        if (c != ')') return malformed(c, Fault::bad_real);
        c = take();
    }
    if (c != eof_code && !is_separator(c)) return malformed(c, Fault::bad_real);
    return accept_real(var, quiet_nan(negative), count);
}

// c was the value's terminator, a separator character or the end of file.
Reader::Item Reader::accept_real(double& var, double v, std::int32_t count) {
    put_back();
    separator_step();
    var = v;
    return {Got::value, count};
}

Reader::Item Reader::convert_real(double& var, std::int32_t count) {
    if (!mantissa_digit_) {
        var = 0.0;
        return fail(Fault::float_read);
    }
    const char* first = text_.data();
    const char* const last = first + text_.size();
    if (*first == '+') ++first;
    double v = 0.0;
    const auto [stop, ec] = std::from_chars(first, last, v);
    if (ec == std::errc::result_out_of_range) {
        const bool negative = text_[0] == '-';
        if (rounds_to_zero()) {
            v = negative ? -0.0 : 0.0;
        } else if (is_windows(rules_)) {
            // Windows rules: beyond the double range is an infinity; Linux rules: a fault.
            v = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        } else {
            res_.text = real_as_read();
            return fail(Fault::real_range);
        }
    } else if (ec != std::errc() || stop != last) {
        var = 0.0;
        return fail(Fault::float_read);
    }
    var = v;
    return {Got::value, count};
}

// For a conversion out of range: whether the value lies below the double
// range rather than beyond it, from the decimal exponent of its leading digit.
bool Reader::rounds_to_zero() const {
    const std::size_t mantissa_end = exp_at_ == std::string::npos ? text_.size() : exp_at_;
    std::int64_t lead = 0;  // power of ten of the first nonzero digit, before the exponent
    std::int64_t fraction_place = 0;
    bool in_fraction = false, found = false;
    for (std::size_t i = 0; i < mantissa_end; ++i) {
        const char ch = text_[i];
        if (ch == '.') {
            in_fraction = true;
        } else if (!is_digit(ch)) {
            continue;  // the sign
        } else if (in_fraction) {
            ++fraction_place;
            if (!found && ch != '0') {
                found = true;
                lead = -fraction_place;
            }
        } else if (found) {
            ++lead;
        } else if (ch != '0') {
            found = true;
        }
    }
    std::int64_t exponent = 0;
    bool negative_exponent = false;
    if (exp_at_ != std::string::npos) {
        for (std::size_t i = exp_at_ + 1; i < text_.size(); ++i) {
            const char ch = text_[i];
            if (ch == '-') negative_exponent = true;
            else if (is_digit(ch) && exponent < 1000000000000) exponent = exponent * 10 + (ch - '0');
        }
    }
    return (negative_exponent ? lead - exponent : lead + exponent) < 0;
}

// The collected text with the exponent mark as it stood in the input.
std::string Reader::real_as_read() const {
    if (exp_at_ == std::string::npos) return text_;
    std::string s = text_.substr(0, exp_at_);
    if (exp_letter_ != 0) s.push_back(exp_letter_);
    s.append(text_, exp_at_ + 1);
    return s;
}

// --- pieces shared by both types -----------------------------------------------

bool Reader::take_repeat_count(std::int32_t& count) {
    const std::uint64_t r = magnitude(text_, repeat_limit);
    if (r == 0 || r > repeat_limit) {
        fail(r == 0 ? Fault::zero_repeat : Fault::repeat_overflow);
        return false;
    }
    count = static_cast<std::int32_t>(r);
    return true;
}

// Collects c and the digits after it; returns the first other character.
int Reader::collect_digits(int c) {
    do {
        text_.push_back(static_cast<char>(c));
        c = take();
    } while (is_digit(c));
    return c;
}

// Collects digits and at most one point; returns the first other character
// (a second point included).
int Reader::collect_mantissa(int c) {
    for (;; c = take()) {
        if (is_digit(c)) mantissa_digit_ = true;
        else if (c == '.' && !point_seen_) point_seen_ = true;
        else return c;
        text_.push_back(static_cast<char>(c));
    }
}

bool Reader::expect_letters(const char* letters) {
    for (; *letters != 0; ++letters) {
        const int c = take();
        if (lower(c) != *letters) {
            malformed(c, Fault::bad_real);
            return false;
        }
    }
    return true;
}

Reader::Item Reader::null_value(std::int32_t count) {
    put_back();
    separator_step();
    return {Got::null, count};
}

Reader::Item Reader::malformed(int c, Fault f) {
    if (c == eof_code) return end_of_file();
    if (c != '\n') skip_rest_of_line();
    res_.bad_char = c == stray_cr ? '\r' : c;
    return fail(f);
}

Reader::Item Reader::fail(Fault f) {
    res_.outcome = ReadOutcome::fault;
    res_.fault = f;
    res_.item = position_;
    return {Got::stop, 0};
}

Reader::Item Reader::end_of_file() {
    res_.outcome = ReadOutcome::end_of_file;
    return {Got::stop, 0};
}

// Windows rules: every malformed start is a bad number. Linux rules: a quote
// or an opening parenthesis where a number starts has a fault of its own.
Fault Reader::value_start_fault(int c, Fault otherwise) const {
    if (is_windows(rules_)) return otherwise;
    if (c == '\'' || c == '"') return Fault::quoted_value;
    if (c == '(') return Fault::parenthesised_value;
    return otherwise;
}

// The separator characters. A stray CR under the Linux rules arrives as
// stray_cr and so is none.
bool Reader::is_separator(int c) const {
    return is_blank(c) || is_comma(c, rules_) || c == '/' || c == '\r' || c == '\n';
}

// --- moves on the input --------------------------------------------------------

bool Reader::refill() {
    if (at_eof_) return false;
    pos_ = 0;
    len_ = src_.fill(buf_, refill_size);
    if (len_ == 0) at_eof_ = true;
    return len_ != 0;
}

// A CR directly before an LF belongs to the line end under both rules.
// Windows rules: any other CR is a separator too. Linux rules: it is a
// character of the value it stands in.
int Reader::classify_cr() {
    if (is_windows(rules_)) return '\r';
    if (pos_ == len_ && !refill()) return stray_cr;
    return buf_[pos_] == '\n' ? '\r' : stray_cr;
}

int Reader::take() {
    int c = eof_code;
    if (pushed_ != no_char) {
        c = pushed_;
        pushed_ = no_char;
    } else if (pos_ < len_ || refill()) {
        c = buf_[pos_++];
        if (c == '\r') c = classify_cr();
    }
    last_ = c;
    line_end_ = c == '\n' || c == '\r' || c == eof_code;
    return c;
}

void Reader::skip_blanks() {
    while (is_blank(take())) {
    }
    put_back();
}

// Takes characters up to and including the next LF; false when the file
// ends first.
bool Reader::skip_rest_of_line() {
    int c = 0;
    do c = take();
    while (c != '\n' && c != eof_code);
    return c == '\n';
}

void Reader::separator_step() {
    skip_blanks();
    comma_ = false;
    const int c = take();
    if (is_comma(c, rules_)) {
        comma_ = true;
        skip_blanks();
    } else if (c == '/') {
        slash_ = true;
    } else if (c == '\r') {
        const int next = take();
        if (next != '\n' && next != eof_code) put_back();  // a lone CR separates like a blank
    } else if (c != '\n' && c != eof_code) {
        put_back();
    }
}

// Between values at a line end: passes over empty lines and lone CRs; a
// comma first on the next line joins the line end unless a comma or
// semicolon came just before it.
void Reader::continuation_step() {
    for (;;) {
        skip_blanks();
        const int c = take();
        if (c == eof_code) return;
        if (c == '\r' || c == '\n') continue;
        // Bare, not is_comma: only a comma joins the line end. A semicolon
        // here is a null value of its own under the Windows rules and a
        // character of the value under the Linux rules.
        if (c == ',') {
            if (comma_) {
                put_back();
                return;
            }
            skip_blanks();
            if (last_ == '\r' || last_ == '\n') continue;
            return;
        }
        if (c == '/') slash_ = true;
        else put_back();
        return;
    }
}

}  // namespace mk
