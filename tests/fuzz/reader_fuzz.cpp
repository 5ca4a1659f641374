// libFuzzer target for the pedigree reader, under one rule set (chosen when
// it is built: READER_FUZZ_WINDOWS or READER_FUZZ_GNULINUX).
//
// Input: one control byte, then the pedigree bytes. The control byte picks
// the sizes of the chunks in which the byte source hands the pedigree out.
//
// Each input is read like the program reads its pedigree: records until the
// end of the file or a fault, then a restart and the same reads again. It is
// read three times: one byte per refill (so the plain-line shortcut never
// applies and every record goes through the full rules), in the fuzzed
// chunks, and in the fuzzed chunks again after a restart. The three must give
// the same results; on top of that every read is checked on its own (outcome,
// reason text, which variables it may have changed, memory held, progress),
// and an input without the bytes in which the two rule sets differ must read
// the same under the other rule set. Any violation aborts.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reader.h"
#include "report_texts.h"
#include "reports.h"

namespace {

#if defined(READER_FUZZ_WINDOWS)
constexpr mk::Rules rules = mk::Rules::windows;
#elif defined(READER_FUZZ_GNULINUX)
constexpr mk::Rules rules = mk::Rules::gnulinux;
#else
#error "define READER_FUZZ_WINDOWS or READER_FUZZ_GNULINUX"
#endif

constexpr bool windows_rules = mk::is_windows(rules);
constexpr std::size_t first_text_room = 300;  // the collected text's room before it grows

[[noreturn]] void violation(const char* what, std::size_t read_no) {
    std::fprintf(stderr, "reader_fuzz: %s (read %zu)\n", what, read_no);
    std::abort();
}

void require(bool ok, const char* what, std::size_t read_no) {
    if (!ok) violation(what, read_no);
}

// Hands the input out in chunks; sizes from a small xorshift generator
// started from the control byte. Mode 0: whole refills; 1: 1..16 bytes;
// 2: 1..300; 3: 1..refill size.
class ChunkSource final : public mk::ByteSource {
public:
    ChunkSource(const unsigned char* data, std::size_t size, unsigned control, bool one_byte)
        : data_(data), size_(size), control_(control), one_byte_(one_byte) {
        rewind();
    }

    std::size_t fill(unsigned char* buf, std::size_t cap) override {
        const std::size_t n = std::min({cap, next_chunk(), size_ - at_});
        std::memcpy(buf, data_ + at_, n);
        at_ += n;
        return n;
    }

    void rewind() {
        at_ = 0;
        state_ = 0x9E3779B9u * (control_ + 1u);
    }

    std::size_t handed_out() const { return at_; }

private:
    std::size_t next_chunk() {
        if (one_byte_) return 1;
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        switch (control_ & 3u) {
        case 0: return mk::Reader::refill_size;
        case 1: return 1 + state_ % 16;
        case 2: return 1 + state_ % 300;
        default: return 1 + state_ % mk::Reader::refill_size;
        }
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    unsigned control_;
    bool one_byte_;
    std::uint32_t state_ = 0;
};

// Values the variables hold before every read, to see which ones a read
// changed. The reader never makes this NaN (its NaNs have no payload).
constexpr std::int32_t untouched_int[6] = {-2101234561, -2101234562, -2101234563,
                                           -2101234564, -2101234565, -2101234566};
constexpr std::uint64_t untouched_finb_bits = 0x7FFADEADBEEF1234u;

struct Vars {
    std::int32_t i[6];
    double f;

    void reset() {
        std::memcpy(i, untouched_int, sizeof i);
        f = std::bit_cast<double>(untouched_finb_bits);
    }
    mk::PedRecord rec() { return {i[0], i[1], i[2], i[3], i[4], i[5], f}; }

    // Bit k-1 set: value k was changed.
    unsigned changed() const {
        unsigned m = 0;
        for (int k = 0; k < 6; ++k)
            if (i[k] != untouched_int[k]) m |= 1u << k;
        if (std::bit_cast<std::uint64_t>(f) != untouched_finb_bits) m |= 1u << 6;
        return m;
    }
};

// What one read came to, for comparing the three readings.
struct Outcome {
    mk::ReadResult res;
    std::int32_t i[6];
    std::uint64_t finb_bits;

    bool operator==(const Outcome& o) const {
        return res.outcome == o.res.outcome && res.fault == o.res.fault && res.item == o.res.item &&
               res.bad_char == o.res.bad_char && res.text == o.res.text && std::memcmp(i, o.i, sizeof i) == 0 &&
               finb_bits == o.finb_bits;
    }
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool item_fits_fault(const mk::ReadResult& r) {
    switch (r.fault) {
    case mk::Fault::bad_integer:
    case mk::Fault::integer_overflow: return r.item >= 1 && r.item <= 6;
    case mk::Fault::bad_real:
    case mk::Fault::float_read:
    case mk::Fault::read_type:
    case mk::Fault::real_range: return r.item == 7;
    case mk::Fault::zero_repeat:
    case mk::Fault::repeat_overflow:
    case mk::Fault::quoted_value:
    case mk::Fault::parenthesised_value:
    case mk::Fault::no_memory: return r.item >= 1 && r.item <= 7;
    case mk::Fault::none: break;
    }
    return false;
}

bool only_for_linux_rules(mk::Fault f) {
    return f == mk::Fault::real_range || f == mk::Fault::quoted_value || f == mk::Fault::parenthesised_value;
}

bool has_bad_char(mk::Fault f) {
    return f == mk::Fault::bad_integer || f == mk::Fault::bad_real || f == mk::Fault::quoted_value ||
           f == mk::Fault::parenthesised_value;
}

// An overflowing integer as read: an optional sign and at least one digit.
bool is_integer_text(const std::string& t) {
    std::size_t k = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (k == t.size()) return false;
    for (; k < t.size(); ++k)
        if (!is_digit(t[k])) return false;
    return true;
}

void check_fault(const mk::ReadResult& r, unsigned changed, double finb, const unsigned char* data, std::size_t size,
                 std::size_t n) {
    require(r.fault != mk::Fault::none, "a fault without its kind", n);
    require(windows_rules ? !only_for_linux_rules(r.fault) : true, "a Linux-only fault under the Windows rules", n);
    require(item_fits_fault(r), "a fault at an item its kind cannot have", n);
    require(expected::text_of(r.fault) != nullptr, "a fault without a report text", n);
    require(mk::read_fault_reason(r) == expected::windows_reason(r), "a reason text that is not the reader's", n);
    if (has_bad_char(r.fault)) {
        require(r.bad_char >= 0 && r.bad_char <= 255, "a malformed value without its character", n);
        require(std::memchr(data, r.bad_char, size) != nullptr, "a bad character that is not in the input", n);
    }
    if (r.fault == mk::Fault::quoted_value) require(r.bad_char == '\'' || r.bad_char == '"', "quoted value", n);
    if (r.fault == mk::Fault::parenthesised_value) require(r.bad_char == '(', "parenthesised value", n);
    if (r.fault == mk::Fault::integer_overflow) require(is_integer_text(r.text), "an overflow text", n);
    else if (r.fault == mk::Fault::real_range) require(!r.text.empty(), "an out-of-range text", n);
    else require(r.text.empty(), "a text with a fault that has none", n);

    // The failing value and all after it keep what they held, but for the
    // real that holds no digit, which becomes +0.0.
    unsigned kept = 0x7Fu & ~((1u << (r.item - 1)) - 1u);
    if (r.fault == mk::Fault::float_read) {
        require(std::bit_cast<std::uint64_t>(finb) == 0, "no +0.0 after a real without digits", n);
        kept &= ~(1u << 6);
    }
    require((changed & kept) == 0, "a value changed at or after the failing one", n);
}

// Blanks and line ends only, from `from` to the end: the read must meet the
// end of the file before its first value. A CR counts only before an LF, or
// anywhere under the Windows rules, where a lone CR separates too.
bool nothing_but_blank_lines(const unsigned char* data, std::size_t size, std::size_t from) {
    for (std::size_t k = from; k < size; ++k) {
        const unsigned char c = data[k];
        if (c == ' ' || c == '\t' || c == '\n') continue;
        if (c == '\r' && (windows_rules || (k + 1 < size && data[k + 1] == '\n'))) continue;
        return false;
    }
    return true;
}

// The longest run of bytes that can end up in a value's collected text.
std::size_t longest_value_run(const unsigned char* data, std::size_t size) {
    std::size_t best = 0, run = 0;
    for (std::size_t k = 0; k < size; ++k) {
        const int c = data[k];
        const bool part = is_digit(c) || c == '+' || c == '-' || c == '.' || std::strchr("eEdDqQ", c) != nullptr;
        run = part && c != 0 ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

struct Pass {
    std::vector<Outcome> outcomes;
};

// Reads until the end of the file or a fault (at most `limit` reads when
// limit > 0, for the reads after a restart), checking every read.
Pass read_through(mk::Reader& reader, ChunkSource& src, const unsigned char* data, std::size_t size, std::size_t limit,
                  bool track_position) {
    Pass pass;
    Vars v{};
    const std::size_t held_limit =
        mk::Reader::refill_size + std::max(first_text_room, 2 * (longest_value_run(data, size) + 1));
    for (std::size_t n = 1;; ++n) {
        require(n <= size + 2, "more reads than bytes: the loop does not end", n);
        // Where this read starts. One byte a refill: every byte handed out is
        // consumed, but for the one the Linux rules look at after a CR.
        std::size_t start = src.handed_out();
        if (!windows_rules && start >= 2 && data[start - 2] == '\r') --start;
        const std::size_t before = src.handed_out();

        v.reset();
        Outcome o{reader.read(v.rec()), {}, 0};
        std::memcpy(o.i, v.i, sizeof o.i);
        o.finb_bits = std::bit_cast<std::uint64_t>(v.f);
        const unsigned changed = v.changed();

        switch (o.res.outcome) {
        case mk::ReadOutcome::record:
            require(o.res.fault == mk::Fault::none, "a record with a fault", n);
            require(src.handed_out() > before || !track_position, "a record read that took no byte", n);
            break;
        case mk::ReadOutcome::end_of_file:
            require(o.res.fault == mk::Fault::none, "an end of file with a fault", n);
            break;
        case mk::ReadOutcome::fault: check_fault(o.res, changed, v.f, data, size, n); break;
        default: violation("an outcome that is none of record, end of file, fault", n);
        }
        if (track_position && nothing_but_blank_lines(data, size, start))
            require(o.res.outcome == mk::ReadOutcome::end_of_file && changed == 0,
                    "blank lines to the end, yet not the end of the file with nothing assigned", n);
        require(reader.held_bytes() <= held_limit, "the reader holds more than a refill and a value's text", n);

        pass.outcomes.push_back(o);
        if (limit > 0 && pass.outcomes.size() == limit) break;
        if (o.res.outcome == mk::ReadOutcome::fault) break;
        if (o.res.outcome == mk::ReadOutcome::end_of_file) {
            // Once at the end, a further read meets the end again and assigns nothing.
            v.reset();
            const mk::ReadResult again = reader.read(v.rec());
            require(again.outcome == mk::ReadOutcome::end_of_file && v.changed() == 0,
                    "a read after the end of the file that is not the end again", n);
            break;
        }
    }
    return pass;
}

// The reads of the other rule set, without the checks of read_through.
Pass read_under_other_rules(const unsigned char* data, std::size_t size, unsigned control) {
    constexpr mk::Rules other = windows_rules ? mk::Rules::gnulinux : mk::Rules::windows;
    ChunkSource src(data, size, control, false);
    mk::Reader reader(src, other);
    Pass pass;
    Vars v{};
    for (std::size_t n = 0; n <= size + 1; ++n) {
        v.reset();
        Outcome o{reader.read(v.rec()), {}, 0};
        std::memcpy(o.i, v.i, sizeof o.i);
        o.finb_bits = std::bit_cast<std::uint64_t>(v.f);
        pass.outcomes.push_back(o);
        if (o.res.outcome != mk::ReadOutcome::record) break;
    }
    return pass;
}

// The two rule sets read alike but for semicolons, CRs, quotes and
// parentheses, and a real beyond the double range (Windows: an infinity,
// Linux: a fault, after which nothing more is read).
bool reads_alike_under_both_rules(const unsigned char* data, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k)
        if (std::strchr(";\r'\"(", data[k]) != nullptr && data[k] != 0) return false;
    return true;
}

void require_same_under_both_rules(const Pass& mine, const Pass& other) {
    const Pass& win = windows_rules ? mine : other;
    const Pass& lin = windows_rules ? other : mine;
    const std::size_t n = std::min(win.outcomes.size(), lin.outcomes.size());
    for (std::size_t k = 0; k < n; ++k) {
        const Outcome& l = lin.outcomes[k];
        if (l.res.outcome == mk::ReadOutcome::fault && l.res.fault == mk::Fault::real_range) {
            require(win.outcomes[k].res.outcome != mk::ReadOutcome::fault ||
                        win.outcomes[k].res.fault != mk::Fault::real_range,
                    "the Windows rules refused a real beyond the range", k + 1);
            return;
        }
        require(win.outcomes[k] == l, "the two rule sets read differently", k + 1);
    }
    require(win.outcomes.size() == lin.outcomes.size(), "the two rule sets read differently", n);
}

void require_same(const Pass& a, const Pass& b, const char* what) {
    require(a.outcomes.size() == b.outcomes.size(), what, a.outcomes.size());
    for (std::size_t k = 0; k < a.outcomes.size(); ++k) require(a.outcomes[k] == b.outcomes[k], what, k + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
    if (input_size == 0) return 0;
    const unsigned control = input[0];
    const unsigned char* const data = input + 1;
    const std::size_t size = input_size - 1;

    ChunkSource bytewise(data, size, control, true);
    mk::Reader reference(bytewise, rules);
    const Pass first = read_through(reference, bytewise, data, size, 0, true);

    ChunkSource chunked(data, size, control, false);
    mk::Reader reader(chunked, rules);
    const Pass scan = read_through(reader, chunked, data, size, 0, false);
    require_same(first, scan, "refill sizes changed what was read");

    chunked.rewind();
    reader.restart();
    const Pass again = read_through(reader, chunked, data, size, scan.outcomes.size(), false);
    require_same(scan, again, "a restart did not read the same again");

    if (reads_alike_under_both_rules(data, size))
        require_same_under_both_rules(first, read_under_other_rules(data, size, control));
    return 0;
}
