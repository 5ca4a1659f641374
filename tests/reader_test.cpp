// The free-format reader under both rule sets: a table of inputs with the
// values, outcome and fault each read must give, read in refills of several
// sizes so that the plain-line shortcut and the full rules must agree.
#include "reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace mk {
namespace {

// Hands out a string in refills of at most `chunk` bytes; 1-byte refills
// keep every line across a refill boundary and so off the plain-line path.
class StringSource final : public ByteSource {
public:
    // chunk must be above 0; with 0 the first refill would already look like the end of the text.
    StringSource(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
    std::size_t fill(unsigned char* buf, std::size_t cap) override {
        // A refill is bounded by the caller's room, the chunk size and the text that is left. at_
        // never passes the end of text_, so the subtraction cannot wrap, and at the end the result
        // is 0 on every further call.
        const std::size_t n = std::min({cap, chunk_, text_.size() - at_});
        std::memcpy(buf, text_.data() + at_, n);
        at_ += n;
        return n;
    }
    // This resets the source alone. Bytes a Reader has already taken stay in its buffer, so a test
    // must also call restart on the reader.
    void rewind() { at_ = 0; }

private:
    std::string text_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

constexpr std::size_t whole = Reader::refill_size;
// The full refill size lets short inputs arrive whole, while 1, 2 and 5 cut values, repeat counts
// and CR LF pairs at different places.
constexpr std::array<std::size_t, 4> chunk_sizes{whole, 1, 2, 5};

// Each variable starts at a value of its own, so that a kept value and a
// value written to the wrong variable both show.
constexpr std::array<std::int32_t, 6> start_ints{-9101, -9102, -9103, -9104, -9105, -9106};
constexpr double start_finb = -9107.25;

// In the tables: the variable still holds its start value.
constexpr std::int64_t S = std::numeric_limits<std::int64_t>::min();
constexpr double SF = start_finb;

const double inf = std::numeric_limits<double>::infinity();
const double qnan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
// The two NaN patterns differ in the sign bit alone. They are spelled out as bits because the
// results are compared bit by bit, which tells -nan from nan.
const double neg_qnan = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});

// One Vars object serves all reads of an input, so a value that a later record leaves out still
// shows what an earlier one put there.
struct Vars {
    std::array<std::int32_t, 6> i = start_ints;
    double f = start_finb;
    // The record refers to i and f themselves: a test passes rec() to read and then looks at the
    // members for the result. The Vars object must therefore outlive the read.
    PedRecord rec() { return {i[0], i[1], i[2], i[3], i[4], i[5], f}; }
};

// A fault as the reader gives it: its kind and the position it names.
struct FaultAt {
    Fault fault = Fault::none;
    // Positions count from 1; 1 to 6 are the integers and 7 is the real.
    int item = 0;
};

struct Expect {
    ReadOutcome outcome;
    FaultAt at;  // of a fault
    // These are 64-bit so that the marker S, the smallest 64-bit integer, cannot be mistaken for a
    // value the reader might store in a 32-bit variable.
    std::array<std::int64_t, 6> ints;
    // There is no marker translation here: SF is the start value itself, so it is compared like
    // any other number.
    double finb;
};

Expect rec(std::array<std::int64_t, 6> v, double f) { return {ReadOutcome::record, {}, v, f}; }
// An end of file can still come with changed variables, since values read before the input ran out
// stay stored. The expected values are therefore given here too.
Expect eof(std::array<std::int64_t, 6> v, double f) { return {ReadOutcome::end_of_file, {}, v, f}; }
Expect fault(FaultAt at, std::array<std::int64_t, 6> v, double f) { return {ReadOutcome::fault, at, v, f}; }
const std::array<std::int64_t, 6> none_read{S, S, S, S, S, S};
const std::array<std::int64_t, 6> one_to_six{1, 2, 3, 4, 5, 6};

FaultAt bad_int(int item) { return {Fault::bad_integer, item}; }
FaultAt overflow(int item) { return {Fault::integer_overflow, item}; }
FaultAt zero_repeat(int item) { return {Fault::zero_repeat, item}; }
FaultAt repeat_overflow(int item) { return {Fault::repeat_overflow, item}; }
// Both the kind and the position are fixed, because these faults can be expected at the real
// alone, the seventh value.
const FaultAt read_type{Fault::read_type, 7};
const FaultAt bad_real{Fault::bad_real, 7};
const FaultAt float_read{Fault::float_read, 7};
FaultAt fault_at(Fault f, int item) { return {f, item}; }

// The reads of one input under one rule set. Unless the last read faulted,
// one more read meets the end of file, nothing changed.
using Reads = std::vector<Expect>;

// An input with what its reads give under each rule set.
struct Row {
    std::string name;
    std::string input;
    Reads windows;
    Reads gnulinux;
};

// A row that both rule sets read alike.
Row alike(std::string name, std::string input, const Reads& reads) {
    // The reads go into both columns, so run_row still checks each rule set separately against
    // them.
    return {std::move(name), std::move(input), reads, reads};
}

std::string show(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else if (static_cast<unsigned char>(ch) >= 0x80) out += "\\x" + std::to_string(static_cast<unsigned char>(ch));
        else out += ch;
    }
    return out;
}

// Outcomes and faults by name, for failure messages.
std::string_view name(ReadOutcome o) {
    // The switch has no default, which lets a compiler warn when an outcome is added without a
    // name. Comparing names instead of enum values makes a failure print words.
    switch (o) {
    case ReadOutcome::record: return "record";
    case ReadOutcome::end_of_file: return "end of file";
    case ReadOutcome::fault: return "fault";
    }
    return "?";
}

std::string_view name(Fault f) {
    switch (f) {
    case Fault::none: return "none";
    case Fault::bad_integer: return "bad_integer";
    case Fault::integer_overflow: return "integer_overflow";
    case Fault::zero_repeat: return "zero_repeat";
    case Fault::repeat_overflow: return "repeat_overflow";
    case Fault::read_type: return "read_type";
    case Fault::bad_real: return "bad_real";
    case Fault::float_read: return "float_read";
    case Fault::no_memory: return "no_memory";
    case Fault::real_range: return "real_range";
    case Fault::quoted_value: return "quoted_value";
    case Fault::parenthesised_value: return "parenthesised_value";
    }
    return "?";
}

void check(const Expect& e, const ReadResult& r, const Vars& v) {
    EXPECT_EQ(name(r.outcome), name(e.outcome));
    // Kind and position are compared for faults alone; for other outcomes the expectation leaves
    // them at their defaults and says nothing about them.
    if (e.outcome == ReadOutcome::fault) {
        EXPECT_EQ(name(r.fault), name(e.at.fault));
        EXPECT_EQ(r.item, e.at.item);
    }
    for (std::size_t k = 0; k < 6; ++k) {
        // S is replaced by the start value of the same variable. Because the six start values
        // differ, a value stored one position off fails at both places.
        const std::int64_t want = e.ints[k] == S ? start_ints[k] : e.ints[k];
        EXPECT_EQ(v.i[k], want) << "variable " << k + 1;
    }
    // The bits are compared because == would take -0.0 for 0.0 and would reject a NaN even against
    // itself.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v.f), std::bit_cast<std::uint64_t>(e.finb))
        << "finb " << v.f << " expected " << e.finb;
}

void run_row(const Row& row) {
    for (const Rules rules : {Rules::windows, Rules::gnulinux}) {
        // This is a copy, as one more expected read may be appended. A row must list at least one
        // read, since back() needs an element.
        Reads reads = is_windows(rules) ? row.windows : row.gnulinux;
        // The added read must meet the end of file and leave every variable alone. For "1 2 3 4 5
        // 6 0.5" that means a record and then an end of file with the same seven values; a row
        // that already ends with the end of file must give it a second time.
        if (reads.back().outcome != ReadOutcome::fault) {
            Expect last = reads.back();
            last.outcome = ReadOutcome::end_of_file;
            reads.push_back(last);
        }
        for (const std::size_t chunk : chunk_sizes) {
            SCOPED_TRACE(row.name + " |" + show(row.input) + "| " + (is_windows(rules) ? "windows" : "gnulinux") +
                         " refills of " + std::to_string(chunk));
            // Source, reader and variables are made anew for each chunk size, so nothing buffered
            // or stored in one run can help the next.
            StringSource src(row.input, chunk);
            Reader reader(src, rules);
            Vars v;
            for (std::size_t n = 0; n < reads.size(); ++n) {
                SCOPED_TRACE("read " + std::to_string(n + 1));
                const ReadResult r = reader.read(v.rec());
                check(reads[n], r, v);
            }
        }
    }
}

// A record "1 2 3 4 5 6 <text>" whose seventh value is under test.
std::string seventh(std::string_view text) { return "1 2 3 4 5 6 " + std::string(text) + "\n"; }

// What follows the seventh value on its line is dropped with the record. On a last line without a
// line end, blanks or a comma after value 7 still give a record, but an x or a slash gives the end
// of file, although all seven variables have been written by then. A semicolon or a lone CR
// separates values under the Windows rules and is a bad character under the Linux rules.
std::vector<Row> layout_rows() {
    return {
        alike("single blanks", "1 2 3 4 5 6 0.5\n", {rec(one_to_six, 0.5)}),
        alike("blanks, tabs and commas", "1,2 ,\t3 , 4\t\t5  6,0.25\n", {rec(one_to_six, 0.25)}),
        {"semicolons among the separators",
         "1;2 ; 3,4\t;5 6;0.25\n",
         {rec(one_to_six, 0.25)},
         {fault(bad_int(1), none_read, SF)}},
        {"semicolon after value 1", "1;2 3 4 5 6 0.5\n", {rec(one_to_six, 0.5)}, {fault(bad_int(1), none_read, SF)}},
        alike("record over several lines", "\n \n1\n\n  \n2 3\n\t\n4 5 6\n\n0.5\n7 8 9 10 11 12 1.5\n",
              {rec(one_to_six, 0.5), rec({7, 8, 9, 10, 11, 12}, 1.5)}),
        alike("empty file", "", {eof(none_read, SF)}),
        alike("blank lines only", "  \n\n \t \n", {eof(none_read, SF)}),
        alike("CR LF line ends", "1 2 3 4 5 6 0.5\r\n\r\n7 8 9 10 11 12 1.5\r\n",
              {rec(one_to_six, 0.5), rec({7, 8, 9, 10, 11, 12}, 1.5)}),
        {"lone CR line ends",
         "1 2 3 4 5 6 0.5\r7 8 9 10 11 12 1.5\r",
         {eof(one_to_six, 0.5)},
         {fault(bad_real, one_to_six, SF)}},
        {"lone CR between values",
         "1 2\r3 4 5 6 0.5\n",
         {rec(one_to_six, 0.5)},
         {fault(bad_int(2), {1, S, S, S, S, S}, SF)}},
        {"two CRs between values",
         "1 2\r\r3 4 5 6 0.5\n",
         {rec(one_to_six, 0.5)},
         {fault(bad_int(2), {1, S, S, S, S, S}, SF)}},
        {"CR before the end of file", "1 2 3 4 5 6 0.5\r", {rec(one_to_six, 0.5)}, {fault(bad_real, one_to_six, SF)}},
        // Windows rules: the second CR is put back and dropped with the
        // record, so the LF then reads as an empty line.
        {"CR CR LF",
         "1 2 3 4 5 6 0.5\r\r\n7 7 7 7 7 7 7\n",
         {rec(one_to_six, 0.5), rec({7, 7, 7, 7, 7, 7}, 7.0)},
         {fault(bad_real, one_to_six, SF), rec({7, 7, 7, 7, 7, 7}, 7.0)}},
        alike("six values on a line", "1 2 3 4 5 6\n0.5 9 9\n7 8 9 10 11 12 13\n",
              {rec(one_to_six, 0.5), rec({7, 8, 9, 10, 11, 12}, 13.0)}),
        alike("more than seven values", "1 2 3 4 5 6 0.5 99 98\n7 8 9 10 11 12 13 7 8 9 10 11 12 13\n",
              {rec(one_to_six, 0.5), rec({7, 8, 9, 10, 11, 12}, 13.0)}),
        alike("last line ends at value 7", "1 2 3 4 5 6 0.5", {rec(one_to_six, 0.5)}),
        alike("last line ends in blanks", "1 2 3 4 5 6 0.5  ", {rec(one_to_six, 0.5)}),
        alike("last line ends in a comma", "1 2 3 4 5 6 0.5 , ", {rec(one_to_six, 0.5)}),
        alike("last line ends in other text", "1 2 3 4 5 6 0.5 x", {eof(one_to_six, 0.5)}),
        alike("last line ends in a slash", "1 2 3 4 5 6 0.5/", {eof(one_to_six, 0.5)}),
        alike("end of file inside a record", "1 2 3", {eof({1, 2, 3, S, S, S}, SF)}),
        alike("end of file after a record and blanks", "1 2 3 4 5 6 0.5\n  \n", {rec(one_to_six, 0.5)}),
    };
}

// A null value leaves its variable as it was, so "2 ,, 8 /" after the record 1 to 6 gives 2, 2, 8,
// 4, 5, 6. A line end joins with one comma into a single separator, so "1 2", line end, ",3" has
// no null, while a comma on both sides of the line end makes value 3 null. Under the Windows rules
// a semicolon at the start of a following line does not join and makes a null. A slash ends the
// record, and the rest of its line is skipped.
std::vector<Row> null_and_slash_rows() {
    return {
        alike("nulls between commas", "1,,3,,5,,0.5\n", {rec({1, S, 3, S, 5, S}, 0.5)}),
        alike("null between commas with blanks", "1, ,3 4 5 6 7\n", {rec({1, S, 3, 4, 5, 6}, 7.0)}),
        alike("comma first on the first line", " , 2 3 4 5 6 0.5\n", {rec({S, 2, 3, 4, 5, 6}, 0.5)}),
        {"semicolon first on the first line",
         ";2 3 4 5 6 0.5\n",
         {rec({S, 2, 3, 4, 5, 6}, 0.5)},
         {fault(bad_int(1), none_read, SF)}},
        alike("comma first on a following line joins the line end", "1 2\n,3 4 5 6 0.5\n", {rec(one_to_six, 0.5)}),
        alike("comma before and after a line end", "1 2,\n,3 4 5 6 0.5\n", {rec({1, 2, S, 3, 4, 5}, 6.0)}),
        {"semicolon before, comma after a line end",
         "1 2;\n,3 4 5 6 0.5\n",
         {rec({1, 2, S, 3, 4, 5}, 6.0)},
         {fault(bad_int(2), {1, S, S, S, S, S}, SF), fault(bad_int(6), {1, 3, 4, 5, 6, S}, SF)}},
        {"semicolon first on a following line",
         "1 2\n;3 4 5 6 0.5\n",
         {rec({1, 2, S, 3, 4, 5}, 6.0)},
         {fault(bad_int(3), {1, 2, S, S, S, S}, SF)}},
        alike("comma first on the next record keeps value 1", "1 2 3 4 5 6 0.5\n,8 9 10 11 12 13\n",
              {rec(one_to_six, 0.5), rec({1, 8, 9, 10, 11, 12}, 13.0)}),
        alike("values kept from the previous record", "1 2 3 4 5 6 0.5\n2 ,, 8 /\n",
              {rec(one_to_six, 0.5), rec({2, 2, 8, 4, 5, 6}, 0.5)}),
        alike("slash after value 4", "1 2 3 4/ 9 9 9\n5 6 7 8 9 10 11\n",
              {rec({1, 2, 3, 4, S, S}, SF), rec({5, 6, 7, 8, 9, 10}, 11.0)}),
        alike("slash first in a record", "/ 1 2 3\n", {rec(none_read, SF)}),
        alike("slash first on a following line", "1 2 3\n/4 5 6\n7 7 7 7 7 7 7\n",
              {rec({1, 2, 3, S, S, S}, SF), rec({7, 7, 7, 7, 7, 7}, 7.0)}),
        alike("slash after a comma", "1 2,/ 3\n", {rec({1, 2, S, S, S, S}, SF)}),
        alike("slash before value 7", "1 2 3 4 5 6/\n", {rec(one_to_six, SF)}),
        alike("fault in value 1 keeps the previous id", "1 2 3 4 5 6 0.5\nx 2 3 4 5 6 0.5\n",
              {rec(one_to_six, 0.5), fault(bad_int(1), one_to_six, 0.5)}),
        alike("header line of words", "id sire dam\n1 2 3 4 5 6 0.5\n",
              {fault(bad_int(1), none_read, SF), rec(one_to_six, 0.5)}),
    };
}

// "1 3*0 5 6 0.5" puts 0 into values 2 to 4, and "2*" without a value stands for two nulls. Copies
// left over after value 7 are dropped and do not carry into the next record. An integer repeated
// as far as value 7, as in "7*1", is a fault and not a conversion. The count has to be plain
// digits from 1 to 200000000; a sign or a point before the asterisk makes the value malformed.
std::vector<Row> repeat_rows() {
    return {
        alike("3*0 as value 2", "1 3*0 5 6 0.5\n", {rec({1, 0, 0, 0, 5, 6}, 0.5)}),
        alike("2* as value 5", "1 2 3 4 2* 0.5\n", {rec({1, 2, 3, 4, S, S}, 0.5)}),
        alike("2* as value 6 covers value 7", "1 2 3 4 5 2*\n8 8 8 8 8 8 8\n",
              {rec({1, 2, 3, 4, 5, S}, SF), rec({8, 8, 8, 8, 8, 8}, 8.0)}),
        alike("7*1 reaches value 7", "7*1\n", {fault(read_type, {1, 1, 1, 1, 1, 1}, SF)}),
        alike("3* nulls first", "3* 4 5 6 0.5\n", {rec({S, S, S, 4, 5, 6}, 0.5)}),
        alike("repeat count with leading zeros", "1 003*7 5 6 0.5\n", {rec({1, 7, 7, 7, 5, 6}, 0.5)}),
        alike("repeated negative value", "1 2*-3 4 5 6 0.5\n", {rec({1, -3, -3, 4, 5, 6}, 0.5)}),
        alike("repeated real", seventh("3*0.5"), {rec(one_to_six, 0.5)}),
        alike("repeated null real", seventh("5*"), {rec(one_to_six, SF)}),
        alike("repeat count at its limit", seventh("200000000*0.5"), {rec(one_to_six, 0.5)}),
        alike("0*5", "0*5 2 3 4 5 6 0.5\n", {fault(zero_repeat(1), none_read, SF)}),
        alike("000*5 as value 2", "1 000*5\n", {fault(zero_repeat(2), {1, S, S, S, S, S}, SF)}),
        alike("repeat count above its limit", "1 200000001*5\n", {fault(repeat_overflow(2), {1, S, S, S, S, S}, SF)}),
        alike("huge repeat count", "1 99999999999999999999*5\n", {fault(repeat_overflow(2), {1, S, S, S, S, S}, SF)}),
        alike("repeat count above its limit at value 7", seventh("200000001*0.5"),
              {fault(repeat_overflow(7), one_to_six, SF)}),
        alike("zero repeat count at value 7", seventh("0*0.5"), {fault(zero_repeat(7), one_to_six, SF)}),
        alike("minus before the asterisk", "1 -2*3 4 5 6 0.5\n", {fault(bad_int(2), {1, S, S, S, S, S}, SF)}),
        alike("plus before the asterisk", "1 +2*3 4 5 6 0.5\n", {fault(bad_int(2), {1, S, S, S, S, S}, SF)}),
        alike("point before the asterisk", "1 2.*3 4 5 6 0.5\n", {fault(bad_int(2), {1, S, S, S, S, S}, SF)}),
        alike("point before the asterisk of a real", seventh("2.*0.5"), {fault(bad_real, one_to_six, SF)}),
        alike("sign before the asterisk of a real", seventh("-2*0.5"), {fault(bad_real, one_to_six, SF)}),
        alike("blank before the asterisk", "1 2 *3 4 5 6 0.5\n", {fault(bad_int(3), {1, 2, S, S, S, S}, SF)}),
        alike("second asterisk", "1 2*3*4\n", {fault(bad_int(2), {1, S, S, S, S, S}, SF)}),
        alike("second asterisk in a real", seventh("2*3*4"), {fault(bad_real, one_to_six, SF)}),
        alike("repeat count before the end of file", "1 2*", {eof({1, S, S, S, S, S}, SF)}),
        alike("repeat count of a real before the end of file", "1 2 3 4 5 6 2*", {eof(one_to_six, SF)}),
    };
}

// A faulty integer leaves its own variable and the later ones alone, while the values before it
// stay stored. Leading zeros do not count towards an overflow, however many there are. Quotes and
// parentheses are plain bad integers under the Windows rules but have fault kinds of their own
// under the Linux rules.
std::vector<Row> integer_rows() {
    std::vector<Row> rows{
        alike("32-bit limits, signs and leading zeros",
              "2147483647 -2147483648 +5 007 -0 0000000000000000000000000000002147483647 0\n",
              {rec({2147483647, -2147483648LL, 5, 7, 0, 2147483647}, 0.0)}),
        alike("2147483648", "1 2147483648 3\n", {fault(overflow(2), {1, S, S, S, S, S}, SF)}),
        alike("-2147483649", "1 2 -2147483649 4\n", {fault(overflow(3), {1, 2, S, S, S, S}, SF)}),
        alike("many digits", "1 2 3 99999999999999999999999 5 6 7\n", {fault(overflow(4), {1, 2, 3, S, S, S}, SF)}),
        alike("byte-order mark",
              "\xEF\xBB\xBF"
              "1 2 3 4 5 6 0.5\n",
              {fault(bad_int(1), none_read, SF)}),
        alike("sign alone before the end of file", "1 -", {eof({1, S, S, S, S, S}, SF)}),
        alike("sign before the line end", "1 +\n2 3 4 5 6 7 8\n",
              {fault(bad_int(2), {1, S, S, S, S, S}, SF), rec({2, 3, 4, 5, 6, 7}, 8.0)}),
        {"quote",
         "1 '2' 3 4 5 6 0.5\n",
         {fault(bad_int(2), {1, S, S, S, S, S}, SF)},
         {fault(fault_at(Fault::quoted_value, 2), {1, S, S, S, S, S}, SF)}},
        {"quote after a repeat count",
         "1 2*\"2\" 3 4 5 6 0.5\n",
         {fault(bad_int(2), {1, S, S, S, S, S}, SF)},
         {fault(fault_at(Fault::quoted_value, 2), {1, S, S, S, S, S}, SF)}},
        {"parenthesis",
         "1 (2) 3 4 5 6 0.5\n",
         {fault(bad_int(2), {1, S, S, S, S, S}, SF)},
         {fault(fault_at(Fault::parenthesised_value, 2), {1, S, S, S, S, S}, SF)}},
    };
    // Malformed integers: the fault names the position, the rest of the line is skipped.
    const std::vector<std::pair<std::string, int>> malformed{
        {"1 2.5 3 4 5 6 0.5", 2}, {"1 2 3e5 4 5 6 0.5", 3}, {"1 2 3 4x 5 6 7", 4},  {"1 - 5 4 5 6 0.5", 2},
        {"1 2 5- 4 5 6 7", 3},    {"1 2 3 4 5 six 7", 6},   {"1 2 3 4 5 +-6 7", 6},
    };
    for (const auto& [text, item] : malformed) {
        std::array<std::int64_t, 6> kept = none_read;
        // The texts count upwards from 1 until the bad value, so for a fault at item 3 the
        // variables 1 and 2 hold 1 and 2 and the other four still hold their start values.
        for (int k = 0; k + 1 < item; ++k) kept[static_cast<std::size_t>(k)] = k + 1;
        // The line of nines shows that the reader goes on with the next line after a fault and
        // takes nothing from the rest of the bad one.
        rows.push_back(alike("malformed integer", text + "\n9 9 9 9 9 9 9\n",
                             {fault(bad_int(item), kept, SF), rec({9, 9, 9, 9, 9, 9}, 9.0)}));
    }
    return rows;
}

std::vector<Row> real_rows() {
    std::vector<Row> rows;
    // E, D and Q all start an exponent, and a sign alone does as well: "1.0+3" is 1000. The limits
    // follow rounding to the nearest double: 2.4e-324 is less than half the smallest subnormal and
    // gives 0, 2.5e-324 is more than half and gives that subnormal. 9007199254740993 is 2^53 + 1,
    // halfway between two doubles, and goes to the even one, 2^53.
    const std::vector<std::pair<std::string, double>> accepted{
        {"1", 1.0},
        {"5.", 5.0},
        {".5", 0.5},
        {"-.25", -0.25},
        {"+.5", 0.5},
        {"1.5e-3", 1.5e-3},
        {"1.5D-3", 1.5e-3},
        {"1.5d-3", 1.5e-3},
        {"1.5q2", 150.0},
        {"1.5Q+2", 150.0},
        {"1.5E+2", 150.0},
        {"1.0+3", 1000.0},
        {"1-3", 0.001},
        {".5-1", 0.05},
        {"-0", -0.0},
        {"1e-999", 0.0},
        {"-1e-999", -0.0},
        {"2.4e-324", 0.0},
        {"2.5e-324", 4.9406564584124654e-324},
        {"1e-310", 1e-310},
        {"0." + std::string(57, '0') + "1e-260", 1e-318},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
        {"9007199254740993", 9007199254740992.0},
        {"0e999999", 0.0},
        {"000000000000000000000000000001e-5", 1e-5},
        {"INF", inf},
        {"+Inf", inf},
        {"-Infinity", -inf},
        {"iNfInItY", inf},
        {"nan", qnan},
        {"NaN()", qnan},
        {"NaN(x1)", qnan},
        {"nAn(a(b)", qnan},
        {"-nan", neg_qnan},
        {"-NaN(1)", neg_qnan},
    };
    for (const auto& [text, value] : accepted)
        rows.push_back(alike("real " + text, seventh(text), {rec(one_to_six, value)}));

    // Beyond the double range: an infinity, or under the Linux rules a fault.
    const std::vector<std::pair<std::string, double>> beyond{
        {"1e999", inf}, {"-1e999", -inf}, {"1.8e308", inf},
        {"1d400", inf}, {"1.0+999", inf}, {"1" + std::string(400, '0'), inf},
    };
    // Under the Windows rules the record is accepted with an infinity of the right sign. Under the
    // Linux rules the same text is a fault at value 7, and the real keeps its start value.
    for (const auto& [text, value] : beyond)
        rows.push_back({"real " + text,
                        seventh(text),
                        {rec(one_to_six, value)},
                        {fault(fault_at(Fault::real_range, 7), one_to_six, SF)}});

    // Near misses of the accepted forms: an exponent without digits, a second point, letters after
    // a complete number or an unfinished infinity. In contrast to a mantissa without digits, these
    // leave the real unchanged.
    for (const char* text :
         {"1.5.2", "1e",      "1e+",       "1.5x", "1.5e3x", "1.5e3.",  "1+",       "--1", "+",   "e5",   "infx",
          "info",  "infinit", "infinityy", "nax",  "nan(x",  "nan(x)y", "nan(a b)", "*",   "2.*", "1.5*2"})
        rows.push_back(alike(std::string("malformed real ") + text, seventh(text) + "9 9 9 9 9 9 9\n",
                             {fault(bad_real, one_to_six, SF), rec({9, 9, 9, 9, 9, 9}, 9.0)}));

    // A mantissa without digits sets the variable to 0.
    for (const char* text : {".", "-.", ".e5", "+.E-3", ".-3"})
        rows.push_back(alike(std::string("no digits ") + text, seventh(text), {fault(float_read, one_to_six, 0.0)}));

    // The input stops inside the value, so the outcome is the end of file and not a bad real. "1e"
    // shows the difference: followed by a line end it is in the malformed list above, here it just
    // ends.
    for (const char* text : {"1e", "-", "in", "infin", "nan(", "na", "1.5d", "1.5d-"})
        rows.push_back(alike(std::string("end of file inside ") + text, "1 2 3 4 5 6 " + std::string(text),
                             {eof(one_to_six, SF)}));

    // These two are complete when the input stops, so they count as values, in contrast to "infin"
    // and "nan(" above.
    rows.push_back(alike("real ends at the end of file", "1 2 3 4 5 6 -inf", {rec(one_to_six, -inf)}));
    rows.push_back(alike("NaN ends at the end of file", "1 2 3 4 5 6 nan(q)", {rec(one_to_six, qnan)}));
    // The comma ends value 7, which is therefore 0, and the 25 after it is dropped with the rest
    // of the line.
    rows.push_back(alike("comma is no decimal point", "1 2 3 4 5 6 0,25\n7 7 7 7 7 7 7\n",
                         {rec(one_to_six, 0.0), rec({7, 7, 7, 7, 7, 7}, 7.0)}));
    rows.push_back({"quoted real",
                    seventh("\"0.5\""),
                    {fault(bad_real, one_to_six, SF)},
                    {fault(fault_at(Fault::quoted_value, 7), one_to_six, SF)}});
    rows.push_back({"complex value",
                    seventh("(1.0,2.0)"),
                    {fault(bad_real, one_to_six, SF)},
                    {fault(fault_at(Fault::parenthesised_value, 7), one_to_six, SF)}});
    return rows;
}

TEST(Reader, LayoutOfRecords) {
    for (const Row& row : layout_rows()) run_row(row);
}

TEST(Reader, NullValuesAndSlashes) {
    for (const Row& row : null_and_slash_rows()) run_row(row);
}

TEST(Reader, RepeatCounts) {
    for (const Row& row : repeat_rows()) run_row(row);
}

TEST(Reader, IntegerValues) {
    for (const Row& row : integer_rows()) run_row(row);
}

TEST(Reader, RealValues) {
    for (const Row& row : real_rows()) run_row(row);
}

enum class Set { both, windows, gnulinux };

// Both comparisons must come out the same. For Set::gnulinux with the Windows rules they are false
// and true, so the case is skipped; with the Linux rules both are false and it runs.
bool applies(Set s, Rules r) { return s == Set::both || (s == Set::windows) == (r == Rules::windows); }

// What the Linux failure report shows: the offending character, or the
// number as it was read.
TEST(Reader, FaultDetails) {
    struct Case {
        Set set;
        std::string input;
        Fault fault;
        // -1 means that the fault names no character, as for a number that is out of range.
        // Otherwise this is the byte as a number from 0 to 255, so 0xEF must not arrive as a
        // negative char.
        int bad_char;
        // The number is expected exactly as spelled in the input, with its sign, leading zeros and
        // exponent letter, but without a repeat count: "2*+0002147483648" gives "+0002147483648".
        std::string text;
    };
    const std::vector<Case> cases{
        {Set::both, "1 2.5\n", Fault::bad_integer, '.', ""},
        {Set::both, "1 -\n", Fault::bad_integer, '\n', ""},
        {Set::both,
         "\xEF\xBB\xBF"
         "1\n",
         Fault::bad_integer, 0xEF, ""},
        {Set::both, "1 2147483648\n", Fault::integer_overflow, -1, "2147483648"},
        {Set::both, "1 -2147483649\n", Fault::integer_overflow, -1, "-2147483649"},
        {Set::both, "1 2*+0002147483648\n", Fault::integer_overflow, -1, "+0002147483648"},
        {Set::both, seventh("1.5x"), Fault::bad_real, 'x', ""},
        {Set::gnulinux, "1;2\n", Fault::bad_integer, ';', ""},
        {Set::gnulinux, "1 2\r3\n", Fault::bad_integer, '\r', ""},
        {Set::gnulinux, "1 '2'\n", Fault::quoted_value, '\'', ""},
        {Set::gnulinux, seventh("1e999"), Fault::real_range, -1, "1e999"},
        {Set::gnulinux, seventh("-1D400"), Fault::real_range, -1, "-1D400"},
        {Set::gnulinux, seventh("1.0+999"), Fault::real_range, -1, "1.0+999"},
        {Set::gnulinux, seventh("+1.5q+400"), Fault::real_range, -1, "+1.5q+400"},
    };
    for (const Case& c : cases) {
        for (const Rules rules : {Rules::windows, Rules::gnulinux}) {
            if (!applies(c.set, rules)) continue;
            SCOPED_TRACE(show(c.input));
            StringSource src(c.input, whole);
            Reader reader(src, rules);
            Vars v;
            const ReadResult r = reader.read(v.rec());
            EXPECT_EQ(name(r.outcome), name(ReadOutcome::fault));
            EXPECT_EQ(name(r.fault), name(c.fault));
            EXPECT_EQ(r.bad_char, c.bad_char);
            EXPECT_EQ(r.text, c.text);
        }
    }
}

// Lines near the edge of the plain one-line form, read in every refill size
// and under both rules: the plain-line path must not change any result.
TEST(Reader, PlainLinesReadAsByTheFullRules) {
    // Some of these lines change how the next one is read. One that ends in a slash or lacks its
    // seventh value behaves differently from a complete one, and a comma at the start of a line
    // makes a null. Shuffled together in the mixed file, they test such combinations too.
    const std::vector<std::string> lines{
        "1 2 3 4 5 6 0.5\n",
        "  1\t2 3  4 5 6 0.5  \r\n",
        "-2147483648 2147483647 +0 -0 007 0 -1.5e-3\n",
        "2147483648 2 3 4 5 6 0.5\n",
        "1 2 3 4 5 -2147483649 0.5\n",
        "1 2 3 4 5 6 1e999\n",
        "1 2 3 4 5 6 -1e-400\n",
        "1 2 3 4 5 6 4.9e-324\n",
        "1 2 3 4 5 6 +.5\n",
        "1 2 3 4 5 6 5.\n",
        "1 2 3 4 5 6 .\n",
        "1 2 3 4 5 6 1.E5\n",
        "1 2 3 4 5 6 1e\n",
        "1 2 3 4 5 6 1e+5 extra text\n",
        "1 2 3 4 5 6 0.5 ,\n",
        "1 2 3 4 5 6 0.5 ,\r\n",
        "1 2 3 4 5 6 0.5 ,\r\n,8 9 10 11 12 13 14\n",
        "1 2 3 4 5 6 0.5,\n,8 9 10 11 12 13 14\n",
        "1 2 3 4 5 6 0.5;\n",
        "1 2 3 4 5 6 0.5/\n",
        "1 2 3 4 5 6 0.5\r\r\n",
        "1 2 3 4 5 6 0.5\r7\n",
        "1 2 3 4 5 6 0.5 \r\n",
        "1 2 3 4 5 6 0.5\t\r x\n",
        "1 2 3 4 5 6 1.5D3\n",
        "1 2 3 4 5 6 1.0+3\n",
        "1 2 3 4 5 6 3*0.5\n",
        "1 2 3 4 5 6\n",
        "1 2 3 4 5 6 7 8\n",
        "1 2 3 4 5 6,7\n",
        "1,2 3 4 5 6 7\n",
        "1 2 3 4 5 6 inf\n",
        "1 2 3 4 5 6 nan\n",
        "1 2 3 4 5 6 0.1000000000000000055511151231257827021181583404541015625\n",
        "1 2 3 4 5 6 00000000000000000000000000000000000000000000000000000000000000001\n",
        "\n",
        " \r\n",
        "x\n",
    };
    // Every line alone, then a long mixed file whose lines cross refill boundaries.
    std::vector<std::string> inputs(lines);
    // The raw numbers of mt19937 are fixed by the standard, and taking a plain remainder instead
    // of a library distribution keeps the mixed file the same with every library.
    std::mt19937 gen(20240611);  // fixed random state: the same file every run
    std::string mixed;
    while (mixed.size() < 5 * Reader::refill_size) mixed += lines[gen() % lines.size()];
    inputs.push_back(mixed);

    struct Outcome {
        ReadResult r;
        // This is a copy taken after each read, so a later read into the same variables cannot
        // change what was recorded.
        Vars v;
    };
    for (const std::string& input : inputs) {
        for (const Rules rules : {Rules::windows, Rules::gnulinux}) {
            std::vector<std::vector<Outcome>> runs;
            // 7 and 4099 are primes, so the cuts between refills drift through the lines instead
            // of falling at the same place each time.
            for (const std::size_t chunk : {whole, std::size_t{1}, std::size_t{7}, std::size_t{4099}}) {
                StringSource src(input, chunk);
                Reader reader(src, rules);
                Vars v;
                std::vector<Outcome> run;
                for (;;) {
                    const ReadResult r = reader.read(v.rec());
                    run.push_back({r, v});
                    // The loop goes on after a fault, because the reader can resume at the next
                    // line. The end of file is the one way out.
                    if (r.outcome == ReadOutcome::end_of_file) break;
                }
                runs.push_back(std::move(run));
            }
            SCOPED_TRACE(show(input.substr(0, 200)));
            // Every run is held against the first one, with full refills. The test has no expected
            // values of its own; it shows that the refill size changes nothing, not that a result
            // is right.
            for (std::size_t k = 1; k < runs.size(); ++k) {
                // The sizes must agree before the loop below indexes both runs with the same n, so
                // this check has to be a fatal one.
                ASSERT_EQ(runs[k].size(), runs[0].size());
                for (std::size_t n = 0; n < runs[0].size(); ++n) {
                    const Outcome& a = runs[0][n];
                    const Outcome& b = runs[k][n];
                    ASSERT_EQ(name(a.r.outcome), name(b.r.outcome)) << "read " << n;
                    ASSERT_EQ(name(a.r.fault), name(b.r.fault)) << "read " << n;
                    ASSERT_EQ(a.r.item, b.r.item) << "read " << n;
                    ASSERT_EQ(a.r.bad_char, b.r.bad_char) << "read " << n;
                    ASSERT_EQ(a.r.text, b.r.text) << "read " << n;
                    ASSERT_EQ(a.v.i, b.v.i) << "read " << n;
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.v.f), std::bit_cast<std::uint64_t>(b.v.f)) << "read " << n;
                }
            }
        }
    }
}

// After a rewind and a restart the next read takes the first record again,
// whether the restart comes at the end of the file or in the middle of a
// refill whose bytes are still buffered.
TEST(Reader, RestartReadsFromTheStartAgain) {
    struct Case {
        std::string input;
        // The number of entries is also the number of reads. The first case reads the end of file
        // twice, so the restart must work even after the end has been met again.
        std::vector<ReadOutcome> before;  // the reads before the restart
        std::int32_t id_before;           // value 1 after them
        // This has to hold for both chunk sizes. The first line has 16 bytes, and refills of 3
        // bring in at least 18, so some bytes of the second line are waiting at the restart even
        // then.
        bool buffered;                    // input bytes still buffered at the restart
    };
    const std::vector<Case> cases{
        {"1 2 3 4 5 6 0.5\n7 8 9 10 11 12 1.5",
         {ReadOutcome::record, ReadOutcome::record, ReadOutcome::end_of_file, ReadOutcome::end_of_file},
         7,
         false},
        {"1 2 3 4 5 6 0.5\n7 8 9 10 11 12 1.5\n", {ReadOutcome::record}, 1, true},
    };
    for (const Case& c : cases) {
        for (const Rules rules : {Rules::windows, Rules::gnulinux}) {
            for (const std::size_t chunk : {std::size_t{3}, whole}) {
                SCOPED_TRACE(show(c.input) + " after " + std::to_string(c.before.size()) + " reads, " +
                             (is_windows(rules) ? "windows" : "gnulinux") + " refills of " + std::to_string(chunk));
                StringSource src(c.input, chunk);
                Reader reader(src, rules);
                Vars v;
                for (const ReadOutcome o : c.before) EXPECT_EQ(name(reader.read(v.rec()).outcome), name(o));
                EXPECT_EQ(v.i[0], c.id_before);
                // The count is taken before the restart, so the check below can tell whether
                // waiting bytes were dropped. If nothing was waiting, it must stay the same.
                const std::size_t held = reader.held_bytes();
                // Both steps are needed. Without the rewind the reader would find no first record
                // in the source; without the restart it would first use up the bytes it still
                // holds from the old position.
                src.rewind();
                reader.restart();
                if (c.buffered) EXPECT_LT(reader.held_bytes(), held) << "buffered bytes kept";
                else EXPECT_EQ(reader.held_bytes(), held);
                EXPECT_EQ(name(reader.read(v.rec()).outcome), name(ReadOutcome::record));
                // The value alone shows where the read began: an id of 7 would mean that the
                // second record was read instead of the first.
                EXPECT_EQ(v.i[0], 1);
                EXPECT_EQ(v.f, 0.5);
            }
        }
    }
}

TEST(Reader, HeldBytesStayBounded) {
    std::string input;
    std::mt19937 gen(7);  // fixed random state
    for (int k = 1; k <= 60000; ++k) {
        const std::string id = std::to_string(k);
        // The four shapes are a plain line, a record spread over lines with CR LF ends, one with
        // commas, nulls and extra text, and one with a repeat count and a real of more than 200
        // characters. All carry the running number as value 1.
        switch (gen() % 4) {
        case 0: input += id + " 0 0 " + id + " 1 2 0.125\n"; break;
        case 1: input += id + "\t0 0\r\n" + id + " 1 2\r\n\r\n.25\r\n"; break;
        case 2: input += id + ",0,0 , " + id + ",,, 1e-3 extra\n"; break;
        default: input += id + " 0 0 " + id + " 2*3 " + std::string(200, '9') + "e-200\n"; break;
        }
    }
    for (const std::size_t chunk : {whole, std::size_t{13}}) {
        StringSource src(input, chunk);
        Reader reader(src, Rules::windows);
        Vars v;
        std::size_t most = 0;
        int records = 0;
        for (;;) {
            const ReadResult r = reader.read(v.rec());
            // The peak is taken after every read, the last one included, since the buffer may grow
            // in the middle of the file and shrink again later.
            most = std::max(most, reader.held_bytes());
            if (r.outcome != ReadOutcome::record) {
                EXPECT_EQ(name(r.outcome), name(ReadOutcome::end_of_file));
                break;
            }
            ++records;
            // Value 1 has to equal the number of records read so far, so a record that is lost,
            // doubled or split stops the test at once.
            ASSERT_EQ(v.i[0], records);
        }
        EXPECT_EQ(records, 60000);
        // The bound is one refill plus a small remainder, such as a value cut by the end of a
        // refill. A reader that kept the lines it had finished with would go far beyond it over
        // 60000 records.
        EXPECT_LE(most, Reader::refill_size + 512);
    }
}

// Nothing limits the length of a value or of a line.
TEST(Reader, LongValuesAndLines) {
    // The id is 100000 zeros and 42. The real has a 1 at the 30001st decimal and an exponent of
    // 30001, which cancel to exactly 1, so a reader that cut or limited either part would give
    // another value. The blanks and the 50000 letters after it have to be skipped.
    const std::string input = std::string(100000, '0') + "42 " + std::string(5000, ' ') + "2 3 4 5 6 " +
                              std::string(30000, '0') + "." + std::string(30000, '0') + "1e30001" +
                              std::string(20000, ' ') + std::string(50000, 'x') + "\n7 7 7 7 7 7 7\n";
    for (const Rules rules : {Rules::windows, Rules::gnulinux}) {
        // With refills of 1000 bytes, both long values and the skipped text run over many refills.
        StringSource src(input, 1000);
        Reader reader(src, rules);
        Vars v;
        EXPECT_EQ(name(reader.read(v.rec()).outcome), name(ReadOutcome::record));
        EXPECT_EQ(v.i[0], 42);
        EXPECT_EQ(v.f, 1.0);
        // This read shows that the whole long tail was dropped: a letter left over from it would
        // make value 1 a fault.
        EXPECT_EQ(name(reader.read(v.rec()).outcome), name(ReadOutcome::record));
        EXPECT_EQ(v.i[0], 7);
        EXPECT_EQ(name(reader.read(v.rec()).outcome), name(ReadOutcome::end_of_file));
    }
}

}  // namespace
}  // namespace mk
