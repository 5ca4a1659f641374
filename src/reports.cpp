#include "reports.h"

#include <cerrno>
#include <cstring>

#include "lineout.h"

namespace mk {
namespace {

std::string with_item(const char* before, int item, const char* after) { return before + std::to_string(item) + after; }

// The text is copied into a string at once, because a later strerror call may overwrite the buffer
// it returns.
std::string system_text(int err) { return std::strerror(err); }

// The tag word that opens the Windows reason line.
constexpr std::string_view tag_word = "Morvak";

// A report without a file name is about a unit whose open failed.
bool names_file(Cause c) { return c != Cause::open_refused && c != Cause::already_open; }

// ---- The Windows rules: a locus line, then the reason line; status 2.

std::string windows_reason(const Failure& f) {
    const std::string name(f.file);
    switch (f.cause) {
    case Cause::already_open: return "File already opened in another unit";
    case Cause::open_refused:
        if (f.is_directory || f.err == EISDIR) return "'" + name + "' is a directory";
        if (f.err == ENOENT) return "File '" + name + "' does not exist";
        if (f.err == EACCES) return "Permission denied trying to open file '" + name + "'";
        return system_text(f.err);
    case Cause::end_of_file: return "End of file";
    case Cause::read_fault: return read_fault_reason(f.read);
    case Cause::read_refused:
    case Cause::rewind_refused:
    case Cause::write_refused:
    case Cause::cut_refused: return system_text(f.err);
    }
    return {};
}

Report windows_report(const Failure& f, const Place& where) {
    // The parenthesis stays open so that the file name can be added: unit 5 with file x gives
    // "(unit = 5, file = 'x')", while a failed open gives just "(unit = 5)".
    std::string s = "At line " + std::to_string(f.line) + " of file " + std::string(where.source_unit) +
                    " (unit = " + std::to_string(f.unit);
    if (names_file(f.cause)) s += ", file = '" + std::string(f.file) + "'";
    s += ")\n";
    s += std::string(tag_word) + " runtime error: " + windows_reason(f) + "\n";
    return {s, 2};
}

// ---- The Linux rules: a report line and a traceback; status by level.

struct Line {
    // Holds no line end; gnulinux_report adds it before the traceback.
    std::string text;
    // Becomes the exit status: 4 for a malformed value or an integer overflow, 12 for the end of
    // the file, 8 for the rest.
    int level;
};

std::string unit_suffix(int unit) { return " (unit=" + std::to_string(unit) + ")."; }

std::string system_error(int err, const char* op, int unit) {
    return system_text(err) + " (" + op + ", errno=" + std::to_string(err) + ", unit=" + std::to_string(unit) + ").";
}

// A negative code means there is no character to show, as with the default bad_char of -1, and
// adds nothing to the message.
std::string printable(int ch) { return ch < 0 ? std::string() : std::string(1, static_cast<char>(ch)); }

Line gnulinux_read_fault(const ReadResult& r, int unit) {
    const std::string at = unit_suffix(unit);
    switch (r.fault) {
    case Fault::bad_integer: return {"Invalid decimal character " + printable(r.bad_char) + " was detected" + at, 4};
    case Fault::integer_overflow: return {"The number " + r.text + " is out of range for a 32-bit INTEGER" + at, 4};
    case Fault::bad_real:
        return {"Invalid character " + printable(r.bad_char) + " was detected in a REAL value" + at, 4};
    case Fault::float_read: return {"A REAL value holds no digits" + at, 4};
    case Fault::zero_repeat:
    case Fault::repeat_overflow: return {"A bad repeat count was found in a numeric field" + at, 8};
    case Fault::read_type: return {"An INTEGER value was repeated into a REAL item" + at, 8};
    case Fault::real_range: return {"The REAL value " + r.text + " is out of range" + at, 8};
    case Fault::quoted_value: return {"A quoted value was found in a numeric field" + at, 8};
    case Fault::parenthesised_value: return {"A parenthesised value was found in a numeric field" + at, 8};
    case Fault::no_memory: return {system_error(ENOMEM, "read", unit), 8};
    // Leaves the switch for the general message below, so a read fault without a reason still
    // yields a report with level 8.
    case Fault::none: break;
    }
    return {"An error was detected in a READ statement" + at, 8};
}

Line gnulinux_line(const Failure& f) {
    switch (f.cause) {
    case Cause::already_open: return {"The file is already connected to another unit" + unit_suffix(f.unit), 8};
    case Cause::open_refused:
        if (f.reading && (f.is_directory || f.err == EISDIR))
            return {"An I/O statement cannot be executed for a directory" + unit_suffix(f.unit), 8};
        if (f.reading && f.err == ENOENT)
            return {"The value of the STATUS specifier in an OPEN statement does not match the file status" +
                        unit_suffix(f.unit),
                    8};
        return {system_error(f.err, "open", f.unit), 8};
    case Cause::end_of_file: return {"An endfile record was detected in a READ statement" + unit_suffix(f.unit), 12};
    case Cause::read_fault: return gnulinux_read_fault(f.read, f.unit);
    case Cause::read_refused: return {system_error(f.err, "read", f.unit), 8};
    case Cause::rewind_refused: return {system_error(f.err, "rewind", f.unit), 8};
    case Cause::write_refused: return {system_error(f.err, "write", f.unit), 8};
    case Cause::cut_refused: return {system_error(f.err, "truncate", f.unit), 8};
    }
    return {"An I/O error was detected" + unit_suffix(f.unit), 8};
}

// The failing statement's routine first, then each caller up to the main program.
std::string traceback(int line, const Place& where) {
    const auto& rs = where.routines;
    const std::string_view innermost = rs.empty() ? where.main_routine : rs.back().name;
    std::string s = " Error occurs at or near line " + std::to_string(line) + " of " + std::string(innermost) + "\n";
    // The test happens before the decrement, so the unsigned index runs from size-1 down to 0 and
    // an empty list gives no "Called from" line.
    for (std::size_t i = rs.size(); i-- > 0;) {
        const std::string_view caller = i > 0 ? rs[i - 1].name : where.main_routine;
        s += " Called from line " + std::to_string(rs[i].call_line) + " of " + std::string(caller) + "\n";
    }
    return s;
}

Report gnulinux_report(const Line& l, int line, const Place& where) {
    return {l.text + "\n" + traceback(line, where), l.level};
}

}  // namespace

// Also supplies the reason part of windows_report. The item number is the value's position in the
// record, so an overflow in the third value gives "Integer overflow while reading item 3";
// float_read and no_memory have texts without an item.
std::string read_fault_reason(const ReadResult& r) {
    switch (r.fault) {
    case Fault::none: return {};
    case Fault::bad_integer: return with_item("Bad integer for item ", r.item, " in list input");
    case Fault::integer_overflow: return with_item("Integer overflow while reading item ", r.item, "");
    case Fault::zero_repeat: return with_item("Zero repeat count in item ", r.item, " of list input");
    case Fault::repeat_overflow: return with_item("Repeat count overflow in item ", r.item, " of list input");
    case Fault::read_type: return with_item("Read type INTEGER where REAL was expected for item ", r.item, "");
    case Fault::bad_real: return with_item("Bad real number in item ", r.item, " of list input");
    case Fault::float_read: return "Error during floating point read";
    case Fault::no_memory: return system_text(ENOMEM);
    case Fault::real_range: return with_item("Real value out of range in item ", r.item, " of list input");
    case Fault::quoted_value: return with_item("Quoted value in item ", r.item, " of list input");
    case Fault::parenthesised_value: return with_item("Parenthesised value in item ", r.item, " of list input");
    }
    return {};
}

// The two sides use different parts of the input: Windows takes the source unit and the file name
// but no routines, Linux takes the routines and the unit number but neither of those names.
Report failure_report(const Failure& f, const Place& where, Rules r) {
    if (is_windows(r)) return windows_report(f, where);
    return gnulinux_report(gnulinux_line(f), f.line, where);
}

Report log_argument_report(int line, std::string_view argument, double value, const Place& where) {
    char number[64];
    // The number is formatted by the Linux rules without asking the caller, since this report
    // exists only there; the returned length bounds the text, so no terminator is needed.
    const std::size_t n = put_free_double(number, value, Rules::gnulinux);
    const std::string text =
        "The argument of LOG is out of range: " + std::string(argument) + " = " + std::string(number, n) + ".";
    return gnulinux_report({text, 8}, line, where);
}

Report memory_report() {
    return {"Operating system error: " + system_text(ENOMEM) + "\nMemory allocation failed\n", 1};
}

// Only the Windows rules put "STOP " in front; an empty text still produces a line.
std::string stop_text_lines(std::string_view text, Rules r) {
    if (is_windows(r)) return "STOP " + std::string(text) + "\n";
    return std::string(text) + "\n";
}

}  // namespace mk
