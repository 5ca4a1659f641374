// Free-format reader of pedigree records.
//
// One call of Reader::read takes the next record (six 32-bit integers and a
// double) from a byte source, value by value, assigning each variable as soon
// as its value has been read. It ends as a record, the end of the file, or a
// fault with its reason; what a caller does with the last two is its own
// business (the first pass looks at the sign of a status, the second pass
// hands the outcome to the file layer's failure report).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rules.h"

namespace mk {

// Where the reader's bytes come from. fill() is called once per refill, never
// per byte; 0 means the end of the file (a refused read counts as that too).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t fill(unsigned char* buf, std::size_t cap) = 0;
};

// The seven variables of one read, in record order. They are the caller's:
// the reader assigns them only as the values are read.
struct PedRecord {
    std::int32_t& id;
    std::int32_t& sire;
    std::int32_t& dam;
    std::int32_t& origid;
    std::int32_t& aux1;
    std::int32_t& aux2;
    double& finb;
};

enum class ReadOutcome { record, end_of_file, fault };

// The kinds of fault; their report texts are in src/reports.cpp.
enum class Fault {
    none,
    bad_integer,          // a malformed integer (bad_char: where it stopped)
    integer_overflow,     // an integer beyond 32 bits (text: as read)
    zero_repeat,          // a repeat count of 0
    repeat_overflow,      // a repeat count above 200000000
    read_type,            // repetitions of an integer that reach the real
    bad_real,             // a malformed real (bad_char: where it stopped)
    float_read,           // a real whose mantissa holds no digit
    no_memory,            // no room for the collected text
    real_range,           // Linux rules only: a real beyond the double range (text: as read)
    quoted_value,         // Linux rules only: a numeric value that starts with ' or "
    parenthesised_value,  // Linux rules only: a numeric value that starts with (
};

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::record;
    Fault fault = Fault::none;
    int item = 0;       // position 1..7 of the failing value
    int bad_char = -1;  // the character a malformed value stopped at
    std::string text;   // an overflowing integer or real as read (sign included)
};

class Reader {
public:
    static constexpr std::size_t refill_size = 8192;

    Reader(ByteSource& src, Rules rules);

    ReadResult read(PedRecord rec);

    // After a rewind of the source: forget buffered bytes and the end of file.
    void restart();

    // Bytes held between reads (for tests of the memory bound): the buffered
    // bytes not yet consumed plus the room of the collected text.
    std::size_t held_bytes() const;

private:
    // Character codes besides the bytes 0..255.
    static constexpr int eof_code = -1;
    static constexpr int no_char = -2;    // the put-back slot is empty
    static constexpr int stray_cr = 256;  // Linux rules: a CR not before an LF, a character of the value

    // What reading one value came to. `stop` means the read ends: the
    // outcome (fault or end of file) is already in the result.
    enum class Got { value, null, stop };
    struct Item {
        Got got;
        std::int32_t count;  // repeat count, 1 without one
    };

    // The common record, a plain line entirely inside the buffer.
    bool read_plain_line(PedRecord& rec);

    // The full rules.
    void read_positions(PedRecord& rec);
    bool read_first(PedRecord& rec);
    bool read_next(PedRecord& rec);
    bool use_repetition(PedRecord& rec);
    bool read_value(PedRecord& rec);
    void end_record();

    Item read_integer(std::int32_t& var);
    Item finish_integer(std::int32_t& var, int c, std::int32_t count, int sign);
    Item read_real(double& var);
    Item read_real_after_start(double& var, int c, std::int32_t count);
    Item finish_real(double& var, int c, std::int32_t count);
    Item read_inf_or_nan(double& var, int c, std::int32_t count, bool negative);
    Item accept_real(double& var, double v, std::int32_t count);
    Item convert_real(double& var, std::int32_t count);
    bool rounds_to_zero() const;
    std::string real_as_read() const;

    bool take_repeat_count(std::int32_t& count);
    int collect_digits(int c);
    int collect_mantissa(int c);
    bool expect_letters(const char* letters);

    Item null_value(std::int32_t count);
    Item malformed(int c, Fault f);
    Item fail(Fault f);
    Item end_of_file();
    Fault value_start_fault(int c, Fault otherwise) const;
    bool is_separator(int c) const;

    // Moves on the input.
    int take();
    void put_back() { pushed_ = last_; }
    void skip_blanks();
    bool skip_rest_of_line();
    void separator_step();
    void continuation_step();
    bool refill();
    int classify_cr();

    ByteSource& src_;
    Rules rules_;
    unsigned char buf_[refill_size];
    std::size_t pos_ = 0, len_ = 0;
    bool at_eof_ = false;
    std::string text_;  // collected text of the current value, reused between reads

    // State of one record read, set afresh by every read.
    ReadResult res_;        // handed to the caller when the read ends
    int pushed_ = no_char;  // put-back character
    int last_ = no_char;    // latest character taken
    bool line_end_ = false;
    bool comma_ = false;
    bool slash_ = false;
    int position_ = 1;
    int rep_left_ = 0;
    bool rep_null_ = false;
    std::int32_t rep_value_ = 0;
    // Shape of the real being collected.
    bool point_seen_ = false;
    bool mantissa_digit_ = false;
    std::size_t exp_at_ = std::string::npos;  // index of the exponent mark in text_
    char exp_letter_ = 0;                     // the mark as read, 0 for the sign-only form
};

}  // namespace mk
