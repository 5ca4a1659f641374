#include "files.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lineout.h"
#include "sysio.h"

namespace mk {
namespace {

// Every regular file's stream buffer; a larger one would lose more completed
// lines when a disk fills.
constexpr std::size_t stream_buffer_size = 8192;

enum class EofState { none, at_end, after_end };
enum class Direction { read, write };

// A refused read ends the reader's input like the end of the file; the
// source remembers it, for the scan must not take it for the end.
class DescriptorSource final : public ByteSource {
public:
    int fd = -1;
    bool refused = false;
    std::size_t fill(unsigned char* buf, std::size_t cap) override {
        int err = 0;
        const long n = sys::read_some(fd, buf, cap, err);
        if (n < 0) refused = true;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
};

}  // namespace

// A unit's connection; its address stays put while the unit is open.
struct Connection {
    bool used = false;
    int unit = 0;
    std::string name_field;  // as the statement gave it; trimmed at every use
    Direction dir = Direction::read;
    int fd = -1;
    std::unique_ptr<char[]> buf;  // the stream buffer of a written regular file
    std::size_t cap = 0;
    std::size_t fill = 0;
    EofState eof = EofState::none;
    std::vector<char> scratch;  // a line laid out for a stream without buffer
    bool in_scratch = false;
    DescriptorSource source;
    std::unique_ptr<Reader> reader;
};

namespace {

// The scan's status of a read that the system refused; a fault of the
// reader's own is 5000 plus its kind, which is never none.
constexpr std::int32_t ios_read_refused = 5000;

// What went wrong, for the report of either build's rules.
enum class Cause { open_refused, already_open, end_of_file, read_fault, rewind_refused, write_refused, cut_refused };

struct Failure {
    Cause cause;
    int err = 0;
    const ReadResult* read = nullptr;
};

struct Routine {
    const char* name;
    int call_line;
};

struct Layer {
    Rules rules = build_rules;
    const char* source_unit = "";
    const char* main_routine = "";
    std::array<Connection, 8> conns;
    std::array<Routine, 4> routines{};
    int depth = 0;
    bool ending = false;  // the end-of-process closing is running
};

Layer layer;

std::string_view trimmed(std::string_view field) {
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    return field;
}

std::string display_name(const Connection& c) {
    switch (c.unit) {
    case unit_stdin: return "stdin";
    case unit_stdout: return "stdout";
    case unit_stderr: return "stderr";
    default: return std::string(trimmed(c.name_field));
    }
}

Connection* find(int unit) {
    for (auto& c : layer.conns)
        if (c.used && c.unit == unit) return &c;
    return nullptr;
}

Connection* free_slot() {
    for (auto& c : layer.conns)
        if (!c.used) return &c;
    return nullptr;
}

void write_stderr(std::string_view s) {
    int err = 0;
    (void)sys::write_all(2, s.data(), s.size(), err);  // nowhere left to report a refusal
}

[[noreturn]] void end_process(int status, int line);

// --- the memory report ---------------------------------------------------

[[noreturn]] void report_no_memory(bool cleared) {
    std::string s = "Operating system error: ";
    s += sys::error_text(sys::error_no_memory());
    s += '\n';
    s += cleared ? "Allocating cleared memory failed\n" : "Memory allocation failed\n";
    write_stderr(s);
    end_process(1, 0);
}

// --- failure reports, the Windows rules and the Linux rules side by side ---

std::string windows_reason(const Failure& f, const std::string& name, bool is_dir) {
    switch (f.cause) {
    case Cause::already_open: return "File already opened in another unit";
    case Cause::open_refused:
        if (is_dir || f.err == sys::error_is_directory()) return "'" + name + "' is a directory";
        if (f.err == sys::error_no_such_file()) return "File '" + name + "' does not exist";
        if (f.err == sys::error_access()) return "Permission denied trying to open file '" + name + "'";
        return sys::error_text(f.err);
    case Cause::end_of_file: return "End of file";
    case Cause::read_fault: return fault_reason(*f.read);
    case Cause::rewind_refused:
    case Cause::write_refused:
    case Cause::cut_refused: return sys::error_text(f.err);
    }
    return {};
}

[[noreturn]] void windows_report(int line, const Connection& c, bool named, const Failure& f, bool is_dir) {
    const std::string name = display_name(c);
    char locus[512];
    if (named)
        std::snprintf(locus, sizeof locus, "At line %d of file %s (unit = %d, file = '%s')\n", line,
                      layer.source_unit, c.unit, name.c_str());
    else
        std::snprintf(locus, sizeof locus, "At line %d of file %s (unit = %d)\n", line, layer.source_unit, c.unit);
    write_stderr(locus);
    write_stderr(report_tag);
    write_stderr(" runtime error: ");
    write_stderr(windows_reason(f, name, is_dir));
    write_stderr("\n");
    end_process(2, 0);
}

struct LinuxReport {
    std::string text;
    int level;
};

std::string unit_suffix(int unit) { return " (unit=" + std::to_string(unit) + ")."; }

std::string system_error(int err, const char* op, int unit) {
    return std::string(sys::error_text(err)) + " (" + op + ", errno=" + std::to_string(err) +
           ", unit=" + std::to_string(unit) + ").";
}

std::string printable(int ch) { return ch < 0 ? std::string() : std::string(1, static_cast<char>(ch)); }

LinuxReport linux_read_fault(const ReadResult& r, int unit) {
    switch (r.fault) {
    case Fault::bad_integer:
        return {"Invalid decimal character " + printable(r.bad_char) + " was detected" + unit_suffix(unit), 4};
    case Fault::integer_overflow:
        return {"The number " + r.text + " is out of range for a 32-bit INTEGER" + unit_suffix(unit), 4};
    case Fault::bad_real:
        return {"Invalid character " + printable(r.bad_char) + " was detected in a REAL value" + unit_suffix(unit),
                4};
    case Fault::float_read: return {"A REAL value holds no digits" + unit_suffix(unit), 4};
    case Fault::zero_repeat:
    case Fault::repeat_overflow: return {"A bad repeat count was found in a numeric field" + unit_suffix(unit), 8};
    case Fault::read_type:
        return {"An INTEGER value was repeated into a REAL item" + unit_suffix(unit), 8};
    case Fault::real_range: return {"The REAL value " + r.text + " is out of range" + unit_suffix(unit), 8};
    case Fault::quoted_value: return {"A quoted value was found in a numeric field" + unit_suffix(unit), 8};
    case Fault::parenthesised_value:
        return {"A parenthesised value was found in a numeric field" + unit_suffix(unit), 8};
    case Fault::no_memory: return {system_error(sys::error_no_memory(), "read", unit), 8};
    case Fault::none: break;
    }
    return {"An error was detected in a READ statement" + unit_suffix(unit), 8};
}

LinuxReport linux_report_for(const Connection& c, const Failure& f, bool is_dir) {
    switch (f.cause) {
    case Cause::already_open: return {"The file is already connected to another unit" + unit_suffix(c.unit), 8};
    case Cause::open_refused:
        if (c.dir == Direction::read && (is_dir || f.err == sys::error_is_directory()))
            return {"An I/O statement cannot be executed for a directory" + unit_suffix(c.unit), 8};
        if (f.err == sys::error_no_such_file() && c.dir == Direction::read)
            return {"The value of the STATUS specifier in an OPEN statement does not match the file status" +
                        unit_suffix(c.unit),
                    8};
        return {system_error(f.err, "open", c.unit), 8};
    case Cause::end_of_file:
        return {"An endfile record was detected in a READ statement" + unit_suffix(c.unit), 12};
    case Cause::read_fault: return linux_read_fault(*f.read, c.unit);
    case Cause::rewind_refused: return {system_error(f.err, "rewind", c.unit), 8};
    case Cause::write_refused: return {system_error(f.err, "write", c.unit), 8};
    case Cause::cut_refused: return {system_error(f.err, "truncate", c.unit), 8};
    }
    return {"An I/O error was detected" + unit_suffix(c.unit), 8};
}

void write_traceback(int line) {
    // Innermost routine first, then each caller up to the main program.
    const char* name = layer.depth > 0 ? layer.routines[static_cast<std::size_t>(layer.depth - 1)].name
                                       : layer.main_routine;
    std::string s = " Error occurs at or near line " + std::to_string(line) + " of " + name + "\n";
    for (int i = layer.depth - 1; i >= 0; --i) {
        const Routine& r = layer.routines[static_cast<std::size_t>(i)];
        const char* caller = i > 0 ? layer.routines[static_cast<std::size_t>(i - 1)].name : layer.main_routine;
        s += " Called from line " + std::to_string(r.call_line) + " of " + caller + "\n";
    }
    write_stderr(s);
}

[[noreturn]] void linux_report(int line, const std::string& text, int level) {
    write_stderr(text + "\n");
    write_traceback(line);
    end_process(level, 0);
}

[[noreturn]] void fail(int line, const Connection& c, bool named, const Failure& f, bool is_dir = false) {
    if (is_windows(layer.rules)) windows_report(line, c, named, f, is_dir);
    const LinuxReport r = linux_report_for(c, f, is_dir);
    linux_report(line, r.text, r.level);
}

// --- streams ---------------------------------------------------------------

bool flush_buffer(Connection& c, int& err) {
    if (c.fill == 0) return true;
    const bool ok = sys::write_all(c.fd, c.buf.get(), c.fill, err);
    c.fill = 0;
    return ok;
}

void flush_or_fail(int line, Connection& c) {
    int err = 0;
    if (!flush_buffer(c, err)) fail(line, c, true, {Cause::write_refused, err});
}

// Writes out what a written file still buffers.
bool finish_output(Connection& c, int& err, Cause& cause) {
    if (!flush_buffer(c, err)) {
        cause = Cause::write_refused;
        return false;
    }
    return true;
}

void release(Connection& c) {
    int err = 0;
    (void)sys::close_fd(c.fd, err);  // the pedigree's close, or the end of the process: nothing to report
    c = Connection{};
}

// An old file is cut behind the first line that completes in it, so that no
// end of the run, a fatal signal included, leaves new lines in front of an
// old run's tail.
void cut_after_first_line(int line, Connection& c) {
    if (c.eof == EofState::none) {
        int err = 0;
        if (!flush_buffer(c, err)) fail(line, c, true, {Cause::write_refused, err});
        if (!sys::cut_at_current_position(c.fd, err)) fail(line, c, true, {Cause::cut_refused, err});
    }
    c.eof = EofState::at_end;
}

[[noreturn]] void end_process(int status, int line) {
    if (!layer.ending) {
        layer.ending = true;
        for (auto& c : layer.conns) {
            if (!c.used) continue;
            if (c.dir == Direction::write) {
                int err = 0;
                Cause cause = Cause::write_refused;
                if (!finish_output(c, err, cause) && line > 0) {
                    layer.ending = false;  // the report's own ending closes what is left
                    fail(line, c, true, {cause, err});
                }
            }
            release(c);
        }
    }
    sys::exit_now(status);
}

void connect_standard(int unit, int fd, Direction dir, bool may_buffer) {
    Connection& c = *free_slot();
    c.used = true;
    c.unit = unit;
    c.dir = dir;
    c.fd = fd;
    c.eof = EofState::at_end;
    if (may_buffer && sys::is_regular_file(fd)) {
        c.buf.reset(new (std::nothrow) char[stream_buffer_size]);
        if (!c.buf) report_no_memory(false);
        c.cap = stream_buffer_size;
    }
}

// By name, and by identity when the name already exists: a link to an open
// file is that file.
bool connected_elsewhere(const std::string& name) {
    sys::FileId wanted;
    const bool exists = sys::identity_of_name(name.c_str(), wanted);
    for (const auto& c : layer.conns) {
        if (!c.used || c.unit == unit_stdin || c.unit == unit_stdout || c.unit == unit_stderr) continue;
        if (trimmed(c.name_field) == name) return true;
        sys::FileId held;
        if (exists && sys::identity_of_fd(c.fd, held) && held == wanted) return true;
    }
    return false;
}

void open_unit(int line, int unit, std::string_view name_field, Direction dir) {
    Connection* slot = free_slot();
    if (slot == nullptr) report_no_memory(false);
    Connection& c = *slot;
    c.used = true;  // entered still without a name: a report has the short locus
    c.unit = unit;
    c.dir = dir;
    const std::string name(trimmed(name_field));
    if (connected_elsewhere(name)) fail(line, c, false, {Cause::already_open});
    c.name_field = std::string(name_field);  // the reason of a refused open names the file
    int err = 0;
    int fd = dir == Direction::read ? sys::open_for_reading(name.c_str(), err)
                                    : sys::open_for_writing(name.c_str(), err);
    if (fd < 0) fail(line, c, false, {Cause::open_refused, err}, sys::is_directory_path(name.c_str()));
    if (sys::is_directory_fd(fd)) {
        (void)sys::close_fd(fd, err);
        fail(line, c, false, {Cause::open_refused, sys::error_is_directory()}, true);
    }
    fd = sys::move_above_standard(fd, err);
    if (fd < 0) fail(line, c, false, {Cause::open_refused, err});
    c.fd = fd;
    const bool regular = sys::is_regular_file(fd);
    if (dir == Direction::read) {
        c.source.fd = fd;
        c.reader.reset(new (std::nothrow) Reader(c.source, layer.rules));
        if (!c.reader) report_no_memory(false);
    } else if (regular) {
        c.cap = stream_buffer_size;
        c.buf.reset(new (std::nothrow) char[c.cap]);
        if (!c.buf) report_no_memory(false);
    }
    // Only a regular file can hold old content to cut; a device such as
    // /dev/null counts as empty.
    c.eof = !regular || sys::is_empty_file(fd) ? EofState::at_end : EofState::none;
}

}  // namespace

// --- the layer's operations ---------------------------------------------------

void files_start(Rules rules, const char* source_unit, const char* main_routine) {
    layer.rules = rules;
    layer.source_unit = source_unit;
    layer.main_routine = main_routine;
    sys::set_flush_to_zero(is_windows(rules));
    sys::set_binary_mode(1);
    sys::set_binary_mode(2);
    connect_standard(unit_stdin, 0, Direction::read, false);
    connect_standard(unit_stdout, 1, Direction::write, true);
    connect_standard(unit_stderr, 2, Direction::write, false);
}

RoutineScope::RoutineScope(const char* name, int call_line) {
    if (layer.depth < static_cast<int>(layer.routines.size()))
        layer.routines[static_cast<std::size_t>(layer.depth)] = {name, call_line};
    ++layer.depth;
}

RoutineScope::~RoutineScope() { --layer.depth; }

void open_for_reading(int line, int unit, std::string_view name_field) {
    open_unit(line, unit, name_field, Direction::read);
}

void open_for_writing(int line, int unit, std::string_view name_field) {
    open_unit(line, unit, name_field, Direction::write);
}

void rewind_unit(int line, int unit) {
    Connection* c = find(unit);
    if (c == nullptr) return;
    if (c->dir == Direction::write) flush_or_fail(line, *c);
    int err = 0;
    if (!sys::rewind_to_start(c->fd, err)) fail(line, *c, true, {Cause::rewind_refused, err});
    if (c->reader) c->reader->restart();
    c->eof = sys::is_empty_file(c->fd) ? EofState::at_end : EofState::none;
}

void close_unit(int line, int unit) {
    Connection* c = find(unit);
    if (c == nullptr) return;
    if (c->dir == Direction::write) {
        int err = 0;
        Cause cause = Cause::write_refused;
        if (!finish_output(*c, err, cause)) fail(line, *c, true, {cause, err});
        // A file system may report a deferred write error only here.
        const int fd = c->fd;
        c->fd = -1;
        if (!sys::close_fd(fd, err)) fail(line, *c, true, {Cause::write_refused, err});
    }
    release(*c);
}

void read_record(int /*line*/, int unit, PedRecord rec, std::int32_t& ios) {
    Connection& c = *find(unit);
    ios = 0;
    const ReadResult r = c.reader->read(rec);
    switch (r.outcome) {
    case ReadOutcome::record: ios = 0; break;
    case ReadOutcome::end_of_file:
        ios = -1;
        c.eof = EofState::after_end;
        break;
    case ReadOutcome::fault: ios = 5000 + static_cast<int>(r.fault); break;
    }
    // A read the system refused may have cut the record or the file short.
    if (c.source.refused) ios = ios_read_refused;
}

void read_record(int line, int unit, PedRecord rec) {
    Connection& c = *find(unit);
    const ReadResult r = c.reader->read(rec);
    if (r.outcome == ReadOutcome::record) return;
    if (r.outcome == ReadOutcome::end_of_file) {
        c.eof = EofState::after_end;
        fail(line, c, true, {Cause::end_of_file});
    }
    fail(line, c, true, {Cause::read_fault, 0, &r});
}

namespace {

// A completed write cuts an old file behind its first line.
void line_completed(int line, Connection& c) {
    if (c.eof != EofState::at_end) cut_after_first_line(line, c);
}

void write_unbuffered(int line, Connection& c, const char* text, std::size_t n) {
    int err = 0;
    if (!sys::write_all(c.fd, text, n, err)) fail(line, c, true, {Cause::write_refused, err});
}

}  // namespace

void write_line(int line, int unit, std::string_view text) {
    Connection& c = *find(unit);
    if (c.buf && text.size() <= c.cap) {
        if (c.fill + text.size() > c.cap) flush_or_fail(line, c);
        std::memcpy(c.buf.get() + c.fill, text.data(), text.size());
        c.fill += text.size();
    } else {
        if (c.buf) flush_or_fail(line, c);
        write_unbuffered(line, c, text.data(), text.size());
    }
    line_completed(line, c);
}

Connection& connection(int unit) { return *find(unit); }

char* line_space(int line, Connection& c, std::size_t max) {
    c.in_scratch = !c.buf || max > c.cap;
    if (c.in_scratch) {
        if (c.buf) flush_or_fail(line, c);
        if (c.scratch.size() < max) c.scratch.resize(max);
        return c.scratch.data();
    }
    if (c.cap - c.fill < max) flush_or_fail(line, c);
    return c.buf.get() + c.fill;
}

void line_done(int line, Connection& c, std::size_t n) {
    if (c.in_scratch)
        write_unbuffered(line, c, c.scratch.data(), n);
    else
        c.fill += n;
    line_completed(line, c);
}

void stop(int line, int status) { end_process(status, line); }

void stop_with_text(int line, std::string_view text, int status) {
    if (is_windows(layer.rules)) {
        write_stderr("STOP ");
        write_stderr(text);
        write_stderr("\n");
    } else {
        write_stderr(std::string(text) + "\n");
    }
    end_process(status, line);
}

void report_log_argument(int line, const char* argument_name, double value) {
    char number[64];
    const std::size_t n = put_free_double(number, value, Rules::gnulinux);
    const std::string text = std::string("The argument of LOG is out of range: ") + argument_name + " = " +
                             std::string(number, n) + ".";
    linux_report(line, text, 8);
}

}  // namespace mk
