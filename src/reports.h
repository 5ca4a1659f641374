// The failure reports and stop texts of both rule sets, side by side.
//
// Pure functions: a failure (its cause and details, the statement's line,
// the unit and the file name) goes in, the lines for standard error and the
// exit status come out. The file layer writes what it is given.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "reader.h"
#include "rules.h"

namespace mk {

enum class Cause {
    open_refused,    // the system refused an open (err)
    already_open,    // the file is connected under another unit
    end_of_file,     // the second pass met the end of the file
    read_fault,      // the second pass met a value it cannot read (read)
    read_refused,    // the system refused a read of the second pass (err)
    rewind_refused,  // the system refused a repositioning (err)
    write_refused,   // the system refused a write or a close (err)
    cut_refused,     // the system refused to cut an old file (err)
};

struct Failure {
    Cause cause = Cause::write_refused;
    int line = 0;  // the statement's line number
    int unit = 0;
    std::string_view file;      // the connection's name, trimmed: "stdout", "taldrex.zkv", ...
    int err = 0;                // the system's error number
    bool reading = false;       // an open for reading (the pedigree)
    bool is_directory = false;  // the name that failed to open is a directory
    ReadResult read{};          // the reader's fault and its details
};

// A routine entered from a statement of its caller, for the traceback.
struct Routine {
    std::string_view name;
    int call_line;
};

// Where the failing statement stands: the source unit that the locus line
// names, the main program and the routines entered from it, innermost last.
struct Place {
    std::string_view source_unit;
    std::string_view main_routine;
    std::span<const Routine> routines;
};

struct Report {
    std::string text;  // every line for standard error, line ends included
    int status;        // the exit status
};

Report failure_report(const Failure& f, const Place& where, Rules r);

// The Linux rules end the run at the logarithm of a weight that is zero,
// negative or NaN; the Windows rules never ask for this report.
Report log_argument_report(int line, std::string_view argument, double value, const Place& where);

// The file layer found no memory for a connection or a buffer.
Report memory_report();

// What a stop with a stop text writes to standard error.
std::string stop_text_lines(std::string_view text, Rules r);

// The Windows reason of a reader's fault, item filled in.
std::string read_fault_reason(const ReadResult& r);

}  // namespace mk
