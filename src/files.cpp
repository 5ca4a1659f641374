#include "files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "reports.h"
#include "sysio.h"

namespace mk {
namespace {

// Every regular file's stream buffer; a larger one would lose more completed
// lines when a disk fills.
constexpr std::size_t stream_buffer_size = 8192;

// The scan's status of a fault of the reader's own is 5000 plus its kind;
// 5000 itself is a read that the system refused.
constexpr std::int32_t ios_fault_base = 5000;
constexpr std::int32_t ios_read_refused = 5000;
static_assert(static_cast<std::int32_t>(Fault::none) == 0, "every fault of the reader's own must lie above 5000");

enum class EofState { none, at_end, after_end };
enum class Direction { read, write };

// A refused read ends the reader's input like the end of the file; the
// source remembers it, for neither pass may take it for the end.
class DescriptorSource final : public ByteSource {
public:
    int fd = -1;
    bool refused = false;
    int err = 0;
    std::size_t fill(unsigned char* buf, std::size_t cap) override {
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
    bool has_id = false;  // id is the open file's identity
    sys::FileId id;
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

struct Layer {
    Layer(Rules r, std::string_view unit, std::string_view main) : rules(r), source_unit(unit), main_routine(main) {}
    const Rules rules;
    const std::string_view source_unit;
    const std::string_view main_routine;
    std::array<Connection, 8> conns;
    // Files no output may be: those read in this run (kept past their
    // close) and regular files behind standard output or standard error.
    std::array<sys::FileId, 4> kept_whole{};
    std::size_t kept_count = 0;
    // The program enters one routine; deeper ones would be left out of the
    // traceback, not written past its end.
    std::array<Routine, 4> routines{};
    std::size_t depth = 0;
};

// Set up by files_start before any statement reaches the layer.
Layer* layer = nullptr;

Place place() {
    return {layer->source_unit, layer->main_routine,
            std::span<const Routine>(layer->routines.data(), std::min(layer->depth, layer->routines.size()))};
}

// The name a failure report gives a connection; it lives as long as the
// connection.
std::string_view display_name(const Connection& c) {
    switch (c.unit) {
    case unit_stdin: return "stdin";
    case unit_stdout: return "stdout";
    case unit_stderr: return "stderr";
    default: return trimmed_name(c.name_field);
    }
}

Connection* find(int unit) {
    for (auto& c : layer->conns)
        if (c.used && c.unit == unit) return &c;
    return nullptr;
}

Connection* free_slot() {
    for (auto& c : layer->conns)
        if (!c.used) return &c;
    return nullptr;
}

void write_stderr(std::string_view s) {
    int err = 0;
    (void)sys::write_all(2, s.data(), s.size(), err);  // nowhere left to report a refusal
}

// ---- The end of the process -------------------------------------------------

// A statement's failure on a connection; the report must be made while the
// connection still stands, for the file name is a view of its own.
Failure failure_on(const Connection& c, Cause cause, int line, int err = 0) {
    Failure f;
    f.cause = cause;
    f.line = line;
    f.unit = c.unit;
    f.file = display_name(c);
    f.err = err;
    f.reading = c.dir == Direction::read;
    return f;
}

void release(Connection& c) {
    int err = 0;
    (void)sys::close_fd(c.fd, err);  // the pedigree's close, or the end of the process: nothing to report
    c = Connection{};
}

bool write_out(Connection& c, int& err) {
    if (c.fill == 0) return true;
    const bool ok = sys::write_all(c.fd, c.buf.get(), c.fill, err);
    c.fill = 0;
    return ok;
}

// The line given to the end of the process when a report already stands:
// a refusal met while writing out is then not reported over it.
constexpr int line_report_written = 0;

// Writes out what is still buffered (standard output's included) and closes
// every connection. A refusal met here after a stop is reported at the
// stop's line.
[[noreturn]] void end_process(int line, int status) {
    std::optional<Report> refusal;
    for (auto& c : layer->conns) {
        if (!c.used) continue;
        int err = 0;
        if (c.dir == Direction::write && !write_out(c, err) && !refusal && line != line_report_written)
            refusal = failure_report(failure_on(c, Cause::write_refused, line, err), place(), layer->rules);
        release(c);
    }
    if (refusal) {
        write_stderr(refusal->text);
        status = refusal->status;
    }
    sys::exit_now(status);
}

[[noreturn]] void report_and_end(const Report& r) {
    write_stderr(r.text);
    end_process(line_report_written, r.status);
}

[[noreturn]] void fail(const Failure& f) { report_and_end(failure_report(f, place(), layer->rules)); }

[[noreturn]] void fail(int line, const Connection& c, Cause cause, int err = 0) {
    fail(failure_on(c, cause, line, err));
}

[[noreturn]] void fail_open(int line, const Connection& c, int err, bool is_directory) {
    Failure f = failure_on(c, Cause::open_refused, line, err);
    f.is_directory = is_directory;
    fail(f);
}

[[noreturn]] void report_no_memory() { report_and_end(memory_report()); }

// ---- Streams ----------------------------------------------------------------

// An old file loses its content before the first line of this run reaches
// it: a refused cut leaves it whole, and no end of the run, a fatal signal
// included, leaves new lines in front of an old run's tail.
void cut_old_content(int line, Connection& c) {
    int err = 0;
    if (!sys::cut_to_empty(c.fd, err)) {
        c.fill = 0;  // the first line, which was to follow the cut
        fail(line, c, Cause::cut_refused, err);
    }
    c.eof = EofState::at_end;
}

void write_out_or_fail(int line, Connection& c) {
    if (c.fill == 0) return;
    if (c.eof == EofState::none) cut_old_content(line, c);
    int err = 0;
    if (!write_out(c, err)) fail(line, c, Cause::write_refused, err);
}

void write_unbuffered(int line, Connection& c, const char* text, std::size_t n) {
    if (c.eof == EofState::none) cut_old_content(line, c);
    int err = 0;
    if (!sys::write_all(c.fd, text, n, err)) fail(line, c, Cause::write_refused, err);
}

// The first line completed in a file goes out at once, behind the cut.
void line_completed(int line, Connection& c) {
    if (c.eof == EofState::at_end) return;
    if (c.eof == EofState::none) write_out_or_fail(line, c);
    c.eof = EofState::at_end;
}

// ---- Connections ------------------------------------------------------------

void give_buffer(Connection& c) {
    c.buf.reset(new (std::nothrow) char[stream_buffer_size]);
    if (!c.buf) report_no_memory();
    c.cap = stream_buffer_size;
}

void keep_whole(const sys::FileId& id) {
    if (layer->kept_count < layer->kept_whole.size()) layer->kept_whole[layer->kept_count++] = id;
}

void connect_standard(int unit, int fd, Direction dir, bool may_buffer) {
    Connection& c = *free_slot();
    c.used = true;
    c.unit = unit;
    c.dir = dir;
    c.fd = fd;
    c.eof = EofState::at_end;
    sys::FileInfo info;
    int err = 0;
    if (dir != Direction::write || !sys::describe(fd, info, err) || !info.regular) return;
    if (may_buffer) give_buffer(c);
    // Report lines in a file that is also an output would corrupt it.
    if (info.has_id) keep_whole(info.id);
}

bool is_standard(int unit) { return unit == unit_stdin || unit == unit_stdout || unit == unit_stderr; }

// By name, and by identity when the name already exists: a link to an open
// file is that file. An output may not be a file kept whole either.
bool connected_elsewhere(const std::string& name, Direction dir) {
    sys::FileId wanted;
    const bool exists = sys::identity_of_name(name.c_str(), wanted);
    for (const auto& c : layer->conns) {
        if (!c.used || is_standard(c.unit)) continue;
        if (trimmed_name(c.name_field) == name) return true;
        if (exists && c.has_id && sys::same_file(c.id, wanted)) return true;
    }
    if (exists && dir == Direction::write)
        for (std::size_t i = 0; i < layer->kept_count; ++i)
            if (sys::same_file(layer->kept_whole[i], wanted)) return true;
    return false;
}

void open_unit(int line, int unit, std::string_view name_field, Direction dir) {
    Connection* slot = free_slot();
    if (slot == nullptr) report_no_memory();
    Connection& c = *slot;
    c.used = true;  // entered still without a name: a report has the short locus
    c.unit = unit;
    c.dir = dir;
    const std::string name(trimmed_name(name_field));
    if (connected_elsewhere(name, dir)) fail(line, c, Cause::already_open);
    c.name_field = std::string(name_field);  // the reason of a refused open names the file
    int err = 0;
    int fd =
        dir == Direction::read ? sys::open_for_reading(name.c_str(), err) : sys::open_for_writing(name.c_str(), err);
    if (fd < 0) fail_open(line, c, err, sys::is_directory_path(name.c_str()));
    // Without knowing the file's kind and size the old content could not be
    // cut: the open is refused before anything is written.
    sys::FileInfo info;
    if (!sys::describe(fd, info, err)) {
        int ignored = 0;
        (void)sys::close_fd(fd, ignored);
        fail_open(line, c, err, false);
    }
    if (info.directory) {
        (void)sys::close_fd(fd, err);
        fail_open(line, c, EISDIR, true);
    }
    fd = sys::move_above_standard(fd, err);
    if (fd < 0) fail(line, c, Cause::open_refused, err);
    c.fd = fd;
    c.has_id = info.has_id;
    c.id = info.id;
    if (dir == Direction::read) {
        c.source.fd = fd;
        c.reader.reset(new (std::nothrow) Reader(c.source, layer->rules));
        if (!c.reader) report_no_memory();
        if (info.has_id) keep_whole(info.id);
    } else if (info.regular) {
        give_buffer(c);
    }
    // Only a regular file can hold old content to cut; a device such as
    // /dev/null counts as empty.
    c.eof = !info.regular || info.empty ? EofState::at_end : EofState::none;
}

}  // namespace

// ---- The layer's operations -------------------------------------------------

std::string_view trimmed_name(std::string_view field) {
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    return field;
}

void files_start(Rules rules, std::string_view source_unit, std::string_view main_routine) {
    static Layer the_layer(rules, source_unit, main_routine);
    layer = &the_layer;
    sys::set_binary_mode(1);
    sys::set_binary_mode(2);
    connect_standard(unit_stdin, 0, Direction::read, false);
    connect_standard(unit_stdout, 1, Direction::write, true);
    connect_standard(unit_stderr, 2, Direction::write, false);
}

RoutineScope::RoutineScope(std::string_view name, int call_line) {
    if (layer->depth < layer->routines.size()) layer->routines[layer->depth] = {name, call_line};
    ++layer->depth;
}

RoutineScope::~RoutineScope() { --layer->depth; }

void open_for_reading(int line, int unit, std::string_view name_field) {
    open_unit(line, unit, name_field, Direction::read);
}

void open_for_writing(int line, int unit, std::string_view name_field) {
    open_unit(line, unit, name_field, Direction::write);
}

void rewind_unit(int line, int unit) {
    Connection* c = find(unit);
    if (c == nullptr) return;
    if (c->dir == Direction::write) write_out_or_fail(line, *c);
    int err = 0;
    if (!sys::rewind_to_start(c->fd, err)) fail(line, *c, Cause::rewind_refused, err);
    if (c->reader) c->reader->restart();
    sys::FileInfo info;
    c->eof = sys::describe(c->fd, info, err) && info.empty ? EofState::at_end : EofState::none;
}

void close_unit(int line, int unit) {
    Connection* c = find(unit);
    if (c == nullptr) return;
    if (c->dir == Direction::write) {
        write_out_or_fail(line, *c);
        // A file system may report a deferred write error only here.
        const int fd = c->fd;
        c->fd = -1;
        int err = 0;
        if (!sys::close_fd(fd, err)) fail(line, *c, Cause::write_refused, err);
    }
    release(*c);
}

void read_record(int /*line*/, int unit, PedRecord rec, std::int32_t& ios) {
    Connection& c = *find(unit);
    const ReadResult r = c.reader->read(rec);
    switch (r.outcome) {
    case ReadOutcome::record: ios = 0; break;
    case ReadOutcome::end_of_file:
        ios = -1;
        c.eof = EofState::after_end;
        break;
    case ReadOutcome::fault: ios = ios_fault_base + static_cast<std::int32_t>(r.fault); break;
    }
    // A read the system refused may have cut the record or the file short.
    if (c.source.refused) ios = ios_read_refused;
}

void read_record(int line, int unit, PedRecord rec) {
    Connection& c = *find(unit);
    ReadResult r = c.reader->read(rec);
    // A refused read may have cut a value short: never a result.
    if (c.source.refused) fail(line, c, Cause::read_refused, c.source.err);
    if (r.outcome == ReadOutcome::record) return;
    if (r.outcome == ReadOutcome::end_of_file) {
        c.eof = EofState::after_end;
        fail(line, c, Cause::end_of_file);
    }
    Failure f = failure_on(c, Cause::read_fault, line);
    f.read = std::move(r);
    fail(f);
}

void write_line(int line, int unit, std::string_view text) {
    Connection& c = *find(unit);
    // Only a stream without buffer takes the direct path: no line of the
    // program comes near the buffer's size.
    if (c.buf && text.size() <= c.cap) {
        if (c.fill + text.size() > c.cap) write_out_or_fail(line, c);
        std::memcpy(c.buf.get() + c.fill, text.data(), text.size());
        c.fill += text.size();
    } else {
        if (c.buf) write_out_or_fail(line, c);
        write_unbuffered(line, c, text.data(), text.size());
    }
    line_completed(line, c);
}

Connection& connection(int unit) { return *find(unit); }

char* line_space(int line, Connection& c, std::size_t max) {
    // As in write_line: the scratch line serves a stream without buffer.
    c.in_scratch = !c.buf || max > c.cap;
    if (c.in_scratch) {
        if (c.buf) write_out_or_fail(line, c);
        if (c.scratch.size() < max) c.scratch.resize(max);
        return c.scratch.data();
    }
    if (c.cap - c.fill < max) write_out_or_fail(line, c);
    return c.buf.get() + c.fill;
}

void line_done(int line, Connection& c, std::size_t n) {
    if (c.in_scratch) write_unbuffered(line, c, c.scratch.data(), n);
    else c.fill += n;
    line_completed(line, c);
}

void stop(int line, int status) { end_process(line, status); }

void stop_with_text(int line, std::string_view text, int status) {
    write_stderr(stop_text_lines(text, layer->rules));
    end_process(line, status);
}

void stop_on_log_argument(int line, std::string_view argument, double value) {
    report_and_end(log_argument_report(line, argument, value, place()));
}

}  // namespace mk
