// The file layer: connections by unit number, opens, reads, writes, rewind,
// close, the stops, and the failure reports that end a run.
//
// Every statement of the program that reaches this layer passes its
// statement line number, which only a failure report prints. A failure here
// never returns: the report (src/reports.h) is written, every open
// connection is closed and the process ends with the report's status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reader.h"
#include "rules.h"

namespace mk {

inline constexpr int unit_stdin = 5;
inline constexpr int unit_stdout = 6;
inline constexpr int unit_stderr = 0;

// Exit statuses of the program's own stops.
inline constexpr int status_complete = 0;
inline constexpr int status_own_failure = 1;  // read fault, gamete code, the program's own checks

// Connects units 5, 6 and 0 and switches standard output and standard error
// to binary mode; nothing else of the layer may be used before. source_unit
// names the program's source in a failure report's locus line; main_routine
// names the main program in a traceback.
void files_start(Rules rules, std::string_view source_unit, std::string_view main_routine);

// A name field without its trailing blanks, as every use of a name takes it.
std::string_view trimmed_name(std::string_view field);

// A routine entered from a statement of its caller, for the traceback of a
// failure report; the scope lasts as long as the object.
class RoutineScope {
public:
    RoutineScope(std::string_view name, int call_line);
    ~RoutineScope();
    RoutineScope(const RoutineScope&) = delete;
    RoutineScope& operator=(const RoutineScope&) = delete;
};

void open_for_reading(int line, int unit, std::string_view name_field);
void open_for_writing(int line, int unit, std::string_view name_field);
void rewind_unit(int line, int unit);
void close_unit(int line, int unit);

// Reads one record; with status: ios becomes 0, -1 (end of file) or positive
// (a fault). Without status, every fault and the end of file end the run.
void read_record(int line, int unit, PedRecord rec, std::int32_t& ios);
void read_record(int line, int unit, PedRecord rec);

// Hands one finished line (line end included) to the unit's stream.
void write_line(int line, int unit, std::string_view text);

// The same in two steps, for the many lines of the output files: the line is
// laid out straight into the stream buffer of an open unit's connection
// (room for at most max bytes), then handed over with its length.
struct Connection;
Connection& connection(int unit);
char* line_space(int line, Connection& c, std::size_t max);
void line_done(int line, Connection& c, std::size_t n);

// The stops: plain, and with a stop text on standard error. The line only
// serves a failure met while the end of the process writes out what is
// still buffered.
[[noreturn]] void stop(int line, int status);
[[noreturn]] void stop_with_text(int line, std::string_view text, int status);

// A failure of the program's arithmetic that the Linux rules report like a
// failure of the file layer (the logarithm of a weight that is not positive).
[[noreturn]] void stop_on_log_argument(int line, std::string_view argument, double value);

}  // namespace mk
