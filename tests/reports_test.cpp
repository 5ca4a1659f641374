// Every failure report, stop text and memory report of both rule sets, as
// whole texts with their exit statuses.
#include "reports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "report_texts.h"

namespace {

using mk::Cause;
using mk::Failure;
using mk::Rules;

const mk::Routine in_fbt[] = {{"fbt", 54}};
const mk::Place main_program{"Tasmervolen.cpp", "morvakelstrand", {}};
const mk::Place inside_fbt{"Tasmervolen.cpp", "morvakelstrand", in_fbt};

// The wording of system errors belongs to the C library, so the expected texts ask it at run time.
// The errno numbers in the rows, such as 122 for EDQUOT, are written out and hold for Linux
// numbering.
std::string sys(int err) { return std::strerror(err); }

// An err of 0 serves the causes that have no system error, such as end_of_file and already_open.
// Fields not set here keep the defaults of Failure.
Failure failure(Cause cause, int line, int unit, const char* file, int err = 0) {
    Failure f;
    f.cause = cause;
    f.line = line;
    f.unit = unit;
    f.file = file;
    f.err = err;
    return f;
}

// Marks the failed open as one for input. The flag changes the gnulinux text: ENOENT on the
// pedigree gives the STATUS specifier message, while ENOENT on an output file gives the system's
// own words.
Failure reading(Failure f) {
    f.reading = true;
    return f;
}

// Stands for a directory found without an errno, so the row using it leaves err at 0. The output
// row gets the same windows reason from EISDIR alone, but a different gnulinux line.
Failure directory(Failure f) {
    f.is_directory = true;
    return f;
}

struct Row {
    const char* name;
    Failure failure;
    bool in_fbt;
    std::string windows;   // the reason line's reason
    std::string gnulinux;  // the report line
    // Exit status under the gnulinux rules only; the windows status is 2 for every row.
    int level;
};

std::string windows_text(const Failure& f, const std::string& reason) {
    const bool named = f.cause != Cause::open_refused && f.cause != Cause::already_open;
    std::string s = "At line " + std::to_string(f.line) + " of file Tasmervolen.cpp (unit = " + std::to_string(f.unit);
    if (named) s += ", file = '" + std::string(f.file) + "'";
    return s + ")\nMorvak runtime error: " + reason + "\n";
}

std::string gnulinux_text(const std::string& report, int line, bool inside) {
    if (!inside) return report + "\n Error occurs at or near line " + std::to_string(line) + " of morvakelstrand\n";
    return report + "\n Error occurs at or near line " + std::to_string(line) +
           " of fbt\n Called from line 54 of morvakelstrand\n";
}

void expect_reports(const Row& r) {
    SCOPED_TRACE(r.name);
    const mk::Place& where = r.in_fbt ? inside_fbt : main_program;
    const mk::Report w = mk::failure_report(r.failure, where, Rules::windows);
    EXPECT_EQ(w.text, windows_text(r.failure, r.windows));
    EXPECT_EQ(w.status, 2);
    const mk::Report g = mk::failure_report(r.failure, where, Rules::gnulinux);
    EXPECT_EQ(g.text, gnulinux_text(r.gnulinux, r.failure.line, r.in_fbt));
    EXPECT_EQ(g.status, r.level);
}

TEST(Reports, FileFailures) {
    const std::vector<Row> rows{
        {"pedigree missing", reading(failure(Cause::open_refused, 39, 31, "PrunedPedFile1.dat", ENOENT)), false,
         "File 'PrunedPedFile1.dat' does not exist",
         "The value of the STATUS specifier in an OPEN statement does not match the file status (unit=31).", 8},
        {"pedigree unreadable", reading(failure(Cause::open_refused, 39, 31, "PrunedPedFile1.dat", EACCES)), false,
         "Permission denied trying to open file 'PrunedPedFile1.dat'", sys(EACCES) + " (open, errno=13, unit=31).", 8},
        {"pedigree a directory", directory(reading(failure(Cause::open_refused, 39, 31, "PrunedPedFile1.dat"))), false,
         "'PrunedPedFile1.dat' is a directory", "An I/O statement cannot be executed for a directory (unit=31).", 8},
        {"output a directory", failure(Cause::open_refused, 137, 409, "taldrex.zkv", EISDIR), true,
         "'taldrex.zkv' is a directory", sys(EISDIR) + " (open, errno=21, unit=409).", 8},
        {"output in a missing folder", failure(Cause::open_refused, 135, 408, "taldrex.codes", ENOENT), true,
         "File 'taldrex.codes' does not exist", sys(ENOENT) + " (open, errno=2, unit=408).", 8},
        {"output on a read-only disk", failure(Cause::open_refused, 135, 408, "taldrex.codes", EROFS), true, sys(EROFS),
         sys(EROFS) + " (open, errno=30, unit=408).", 8},
        {"same file under another unit", failure(Cause::already_open, 137, 409, "taldrex.zkv"), true,
         "File already opened in another unit", "The file is already connected to another unit (unit=409).", 8},
        {"end of file in the second pass", failure(Cause::end_of_file, 84, 31, "PrunedPedFile1.dat"), true,
         "End of file", "An endfile record was detected in a READ statement (unit=31).", 12},
        {"refused read in the second pass", failure(Cause::read_refused, 84, 31, "PrunedPedFile1.dat", EIO), true,
         sys(EIO), sys(EIO) + " (read, errno=5, unit=31).", 8},
        {"rewind of a FIFO", failure(Cause::rewind_refused, 53, 31, "PrunedPedFile1.dat", ESPIPE), false, sys(ESPIPE),
         sys(ESPIPE) + " (rewind, errno=29, unit=31).", 8},
        {"standard output full", failure(Cause::write_refused, 36, 6, "stdout", ENOSPC), false, sys(ENOSPC),
         sys(ENOSPC) + " (write, errno=28, unit=6).", 8},
        {"refused close", failure(Cause::write_refused, 154, 408, "taldrex.codes", EDQUOT), true, sys(EDQUOT),
         sys(EDQUOT) + " (write, errno=122, unit=408).", 8},
        {"refused cut", failure(Cause::cut_refused, 139, 409, "taldrex.zkv", EINVAL), true, sys(EINVAL),
         sys(EINVAL) + " (truncate, errno=22, unit=409).", 8},
    };
    for (const Row& r : rows) expect_reports(r);
}

// Every fault of the reader, with details in every field its texts use.
TEST(Reports, ReadFaults) {
    for (const expected::FaultText& t : expected::fault_texts) {
        // Every detail field is filled whatever the fault, so a report that quotes the wrong field
        // shows up as a text mismatch.
        mk::ReadResult read;
        read.outcome = mk::ReadOutcome::fault;
        read.fault = t.fault;
        read.item = 3;
        read.bad_char = 'x';
        read.text = "-99999999999";
        Failure f = failure(Cause::read_fault, 84, 31, "PrunedPedFile1.dat");
        f.read = read;
        expect_reports({"read fault", f, true, expected::filled(t.windows, read, 31),
                        expected::filled(t.gnulinux, read, 31), t.level});
        // The bare reason is also checked by itself, without the location line or the "Morvak
        // runtime error" prefix.
        EXPECT_EQ(mk::read_fault_reason(read), expected::windows_reason(read));
    }
}

TEST(Reports, LogArgument) {
    const mk::Report r = mk::log_argument_report(107, "dmat", -2.0, inside_fbt);
    // The value is expected with 15 decimals, which makes 16 significant digits for -2.0. The line
    // names no unit, as no file is involved.
    EXPECT_EQ(r.text, gnulinux_text("The argument of LOG is out of range: dmat = -2.000000000000000.", 107, true));
    EXPECT_EQ(r.status, 8);
}

TEST(Reports, MemoryAndStops) {
    const std::string no_memory = "Operating system error: " + sys(ENOMEM) + "\n";
    EXPECT_EQ(mk::memory_report().text, no_memory + "Memory allocation failed\n");
    EXPECT_EQ(mk::memory_report().status, 1);
    EXPECT_EQ(mk::stop_text_lines("Check file!", Rules::windows), "STOP Check file!\n");
    EXPECT_EQ(mk::stop_text_lines("Check file!", Rules::gnulinux), "Check file!\n");
}

}  // namespace
