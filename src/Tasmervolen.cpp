// morvakelstrand: the inverse of the gametic relationship matrix of a
// renumbered pedigree, with its log-determinant.
//
// The main program scans "PrunedPedFile1.dat" once to learn the number of
// animals and calls fbt, which reads the pedigree a second time, fills its
// six tables, writes "taldrex.codes" and "taldrex.zkv" and reports the counts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "arith.h"
#include "files.h"
#include "lineout.h"
#include "rules.h"

using namespace mk;

namespace {

// Turns the pedigree into the elements of the inverse in two passes over one open unit. The scan
// in main fills shared variables through a PedRecord and leaves the last running number in nanim;
// after a rewind, fbt reads nanim records again, adds each gamete's weight to tables indexed by
// gamete number, and only then writes both outputs in gamete order. Arithmetic and the file layer
// must be started before any other statement. Every input or output statement carries its line
// constant, so a failure report can name it.
constexpr Rules rules = build_rules;

// Statement line numbers, as failure reports print them.
constexpr int line_banner = 36;
constexpr int line_open_pedigree = 39;
constexpr int line_scan_read = 41;
constexpr int line_fault_name = 45;
constexpr int line_fault_id = 46;
constexpr int line_fault_stop = 47;
constexpr int line_scan_end = 50;
constexpr int line_rewind = 53;
constexpr int line_call_fbt = 54;
constexpr int line_complete = 56;
constexpr int line_files_written = 57;
constexpr int line_asterisks = 58;
constexpr int line_final_stop = 59;
constexpr int line_nanim_message = 70;
constexpr int line_nanim_value = 71;
constexpr int line_nanim_stop = 72;
constexpr int line_memory_message = 76;
constexpr int line_memory_bytes = 77;
constexpr int line_memory_stop = 78;
constexpr int line_pass_read = 84;
constexpr int line_code_message = 87;
constexpr int line_code_origid = 88;
constexpr int line_code_stop = 89;
constexpr int line_range_message = 92;
constexpr int line_range_value = 93;
constexpr int line_range_stop = 94;
constexpr int line_logdet_sum = 107;
// Under the Windows rules this number and those of the two output opens are one higher; the other
// statement numbers are the same in both builds.
constexpr int line_progress = is_windows(rules) ? 129 : 128;
constexpr int line_close_pedigree = 131;
constexpr int line_open_codes = is_windows(rules) ? 135 : 134;
constexpr int line_open_zkv = is_windows(rules) ? 137 : 136;
constexpr int line_logdet = 139;
constexpr int line_code = 142;
constexpr int line_first_parent = 144;
constexpr int line_second_parent = 145;
constexpr int line_pair = 149;
constexpr int line_diagonal = 152;
constexpr int line_close_outputs = 154;
constexpr int line_gamete_count = 155;
constexpr int line_element_count = 156;

// Unit numbers of the three files.
constexpr int unit_pedigree = 31;
constexpr int unit_codes = 408;
constexpr int unit_zkv = 409;

// The main program's variables, shared with fbt.
constexpr std::string_view ppedfile = "PrunedPedFile1.dat";
constexpr std::string_view codesfile = "taldrex.codes";
// The trailing blanks belong to the name field: opening trims them, and messages must go through
// trimmed_name to do the same.
constexpr std::string_view zkvfile = "taldrex.zkv  ";

// Set by each record read in either pass; main also prints the value that its scan left here.
std::int32_t origid = 0;
std::int32_t aux1 = 0;
std::int32_t aux2 = 0;
// 0 after a record, negative at the end of the file, positive on a fault; fbt uses it again for
// the allocation status.
std::int32_t ios = 0;
std::int32_t nanim = 0;

// From 50000000 animals on, gamete numbers outgrow their 8-column fields.
constexpr std::int32_t largest_nanim = 49999999;
// So the element count, at most 7 lines per animal, fits its 32 bits.
static_assert(7 * std::int64_t{largest_nanim} <= 2147483647);
// The largest ID that passes is 214748364, whose second code is 2147483642; 214748365 would give
// 2147483652.
constexpr std::int64_t largest_code = 2147483647;
// At this bound the product is -2147483640 and still fits 32 bits; one lower would give
// -2147483650.
constexpr std::int32_t smallest_origid = -214748364;
constexpr std::int32_t progress_every = 50000;

// Allocation statuses of the tables step, as each build's runtime gives them.
constexpr std::int32_t ios_no_memory = is_windows(rules) ? 5014 : 912;

void write_free(int line, FreeLine& l) { write_line(line, unit_stdout, l.finish()); }

// A free-format line of its own, written in one statement.
FreeLine free_line() { return FreeLine(rules); }

// A table of n entries of T, zeroed in bulk; released when it goes.
template <typename T>
struct Table {
    T* at = nullptr;
    // Callers ask for at least one entry, since each table size includes an index 0, so a null
    // result means that memory ran out.
    bool obtain(std::int64_t entries) {
        at = static_cast<T*>(std::calloc(static_cast<std::size_t>(entries), sizeof(T)));
        return at != nullptr;
    }
    ~Table() { std::free(at); }
};

void write_count(int line, std::string_view label, std::int32_t count) {
    write_free(line, free_line().text(label).integer(count));
}

// The program's own stops on a fault it finds: a message line, a line of
// values, then the stop.
struct OwnStop {
    int message_line;
    int value_line;
    int stop_line;
};
constexpr OwnStop nanim_stop{line_nanim_message, line_nanim_value, line_nanim_stop};
constexpr OwnStop memory_stop{line_memory_message, line_memory_bytes, line_memory_stop};
constexpr OwnStop code_stop{line_code_message, line_code_origid, line_code_stop};
constexpr OwnStop range_stop{line_range_message, line_range_value, line_range_stop};

// Takes lvalue references because the chained calls on free_line() return the line itself; that
// temporary lives until the call's full expression ends, and this function never returns.
[[noreturn]] void stop_with_message(const OwnStop& at, FreeLine& message, FreeLine& values) {
    write_free(at.message_line, message);
    write_free(at.value_line, values);
    stop(at.stop_line, status_own_failure);
}

[[noreturn]] void stop_on_bad_record(std::string_view what, std::int32_t k, std::int32_t value) {
    stop_with_message(range_stop, free_line().text(what), free_line().integer(k).integer(value));
}

// Element and code lines are laid out straight into their file's stream.
void write_element(int line, Connection& zkv, std::int32_t row, std::int32_t col, double value) {
    char* out = line_space(line, zkv, longest_output_line);
    line_done(line, zkv, put_element_line(out, row, col, value, rules));
}

void write_code(int line, Connection& codes, std::int32_t gamete, std::int32_t code) {
    char* out = line_space(line, codes, longest_output_line);
    line_done(line, codes, put_code_line(out, gamete, code, rules));
}

void fbt() {
    RoutineScope scope("fbt", line_call_fbt);
    std::int32_t id = 0;
    std::int32_t sire = 0;
    std::int32_t dam = 0;
    double finb = 0.0;

    // Tables: ngam, the one allocation step, the start values.
    if (nanim < 0 || nanim > largest_nanim)
        stop_with_message(nanim_stop, free_line().text("Number of animals outside 0 to 49999999:"),
                          free_line().integer(nanim));
    // Doubled only after the range check, so it is at most 99999998, which still fits eight
    // columns.
    const std::int32_t ngam = 2 * nanim;
    // Index 0 is kept for the unknown parent, so animals and gametes count from 1.
    const std::int64_t animals = std::int64_t{nanim} + 1;
    const std::int64_t gametes = std::int64_t{ngam} + 1;
    Table<double> pxg;
    Table<std::int32_t> ped;
    // Three entries per gamete g: its output code at 3g, then the numbers of its parent's two
    // gametes, which stay 0 when the parent is unknown.
    Table<std::int32_t> ged;
    Table<double> eff;
    Table<double> diag;
    Table<double> pxp;
    // The chain ends at the first refusal, and the tables already obtained are released by their
    // destructors or with the process.
    const bool obtained = pxg.obtain(gametes) && ped.obtain(2 * animals) && ged.obtain(3 * gametes) &&
                          eff.obtain(animals) && diag.obtain(gametes) && pxp.obtain(gametes);
    ios = obtained ? 0 : ios_no_memory;
    if (ios != 0)
        stop_with_message(
            memory_stop, free_line().text("Not enough memory for the gametic tables"),
            free_line().text("Bytes needed                 = ").text(std::to_string(88 * std::int64_t{nanim} + 52)));
    // Makes an unknown parent, number 0, give the weight 2/(1+1) = 1 without a special case in the
    // loop.
    eff.at[0] = -1.0;
    double logdet = 0.0;

    // Second pass.
    PedRecord rec{id, sire, dam, origid, aux1, aux2, finb};
    for (std::int32_t k = 1; k <= nanim; ++k) {
        // This form of read_record ends the run on a fault or an early end of file, so the loop
        // body sees complete records only.
        read_record(line_pass_read, unit_pedigree, rec);
        // Computed in 64 bits, because the test itself would overflow in 32.
        if (std::int64_t{origid} * 10 + 2 > largest_code)
            stop_with_message(code_stop,
                              free_line().text("Original ID too big for coding gametes as ").text("\"ID*10+i\""),
                              free_line().integer(origid));
        if (origid < smallest_origid)
            stop_on_bad_record("Original ID too small for coding gametes as \"ID*10+i\" in record", k, origid);
        // These three checks must come before the numbers are used as table indexes.
        if (id < 1 || id > nanim) stop_on_bad_record("Running number outside 1 to nanim in record", k, id);
        if (sire < 0 || sire > nanim) stop_on_bad_record("Sire number outside 0 to nanim in record", k, sire);
        if (dam < 0 || dam > nanim) stop_on_bad_record("Dam number outside 0 to nanim in record", k, dam);

        const auto kk = static_cast<std::size_t>(k);
        // Stored by record position but looked up by animal number, so record k is expected to
        // carry running number k.
        eff.at[kk] = finb;
        ped.at[2 * kk] = sire;
        ped.at[2 * kk + 1] = dam;

        // Animal 3 owns gametes 5, from its sire, and 6, from its dam.
        const std::int32_t g1 = 2 * id - 1;
        const std::int32_t g2 = 2 * id;
        const auto u1 = static_cast<std::size_t>(g1);
        const auto u2 = static_cast<std::size_t>(g2);
        ged.at[3 * u1] = origid * 10 + 1;
        ged.at[3 * u2] = origid * 10 + 2;

        // Needs the parent's coefficient already stored, hence parents before offspring. A parent
        // with coefficient 0 gives 2, one with 0.25 gives 2/0.75 = 2.667.
        const double dpat = 2.0 / (1.0 - eff.at[static_cast<std::size_t>(sire)]);
        const double dmat = 2.0 / (1.0 - eff.at[static_cast<std::size_t>(dam)]);
        if (!weight_log_defined(dpat, rules)) stop_on_log_argument(line_logdet_sum, "dpat", dpat);
        const double ln_pat = weight_log(dpat, rules);
        if (!weight_log_defined(dmat, rules)) stop_on_log_argument(line_logdet_sum, "dmat", dmat);
        const double ln_mat = weight_log(dmat, rules);
        logdet = add_weight_logs(logdet, ln_pat, ln_mat, rules);

        // A plain assignment, which would wipe out shares added earlier by offspring; this too
        // relies on parents coming first.
        diag.at[u1] = dpat;
        diag.at[u2] = dmat;
        // A gamete passes -d/2 to its parent's two gametes and d/4 to their block.
        const auto add_parent = [&](std::size_t g, std::int32_t p, double d) {
            const auto up = static_cast<std::size_t>(p);
            ged.at[3 * g + 1] = 2 * p - 1;
            ged.at[3 * g + 2] = 2 * p;
            pxg.at[g] = -0.5 * d;
            // Equals d/4: for d = 2, pxg is -1 and t is 0.5.
            const double t = -0.5 * pxg.at[g];
            diag.at[2 * up - 1] += t;
            // The element between a parent's two gametes is kept at the even one, 2p; odd entries
            // of pxp stay zero.
            pxp.at[2 * up] += t;
            diag.at[2 * up] += t;
        };
        // The guard keeps index 2p-1 from going below zero. With founders 1 and 2 and their
        // offspring 3, all coefficients 0, diag becomes 1.5 for gametes 1 to 4 and 2 for gametes 5
        // and 6.
        if (sire > 0) add_parent(u1, sire, dpat);
        if (dam > 0) add_parent(u2, dam, dmat);

        if (id % progress_every == 0) {
            const auto ui = static_cast<std::size_t>(id);
            FixedLine l(rules);
            l.literal("At").int_field(id, 12).int_field(ped.at[2 * ui], 8).int_field(ped.at[2 * ui + 1], 8);
            l.int_field(g1, 12).int_field(ged.at[3 * u1 + 1], 8).int_field(ged.at[3 * u1 + 2], 8);
            l.int_field(g2, 12).int_field(ged.at[3 * u2 + 1], 8).int_field(ged.at[3 * u2 + 2], 8);
            write_line(line_progress, unit_stdout, l.finish());
        }
    }

    // Output files.
    close_unit(line_close_pedigree, unit_pedigree);
    // Opened only after the whole pass, so a bad record stops the run before either old output is
    // touched.
    open_for_writing(line_open_codes, unit_codes, codesfile);
    open_for_writing(line_open_zkv, unit_zkv, zkvfile);
    // The sum of the weights' logarithms belongs to the inverse, so the sign is turned for the
    // matrix itself; base10_logdet turns it on its own and takes logdet as it stands.
    write_line(line_logdet, unit_zkv, free_line().real(-logdet).real(base10_logdet(logdet, rules)).finish());
    // Looked up once here instead of for every line; the references hold until the units are
    // closed.
    Connection& codes = connection(unit_codes);
    Connection& zkv = connection(unit_zkv);
    // Counts off-diagonal elements only.
    std::int32_t nel = 0;
    for (std::int32_t i = 1; i <= ngam; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        write_code(line_code, codes, i, ged.at[3 * ui]);
        // Zero for an unknown parent, which gets no element lines.
        if (counts_as_nonzero(pxg.at[ui], rules)) {
            // The parent's gamete is the row and the offspring's the column, so with parents first
            // only the upper triangle is written.
            write_element(line_first_parent, zkv, ged.at[3 * ui + 1], i, pxg.at[ui]);
            write_element(line_second_parent, zkv, ged.at[3 * ui + 2], i, pxg.at[ui]);
            nel += 2;
        }
        // Nonzero only where the animal has offspring in the pedigree.
        if (i % 2 == 0 && counts_as_nonzero(pxp.at[ui], rules)) {
            write_element(line_pair, zkv, i - 1, i, pxp.at[ui]);
            nel += 1;
        }
        // Written even when zero, which is why ngam can stand for the diagonal in the final count.
        write_element(line_diagonal, zkv, i, i, diag.at[ui]);
    }
    // Closing writes out the last buffered lines, so a refusal ends the run before any counts are
    // reported.
    close_unit(line_close_outputs, unit_codes);
    close_unit(line_close_outputs, unit_zkv);
    write_count(line_gamete_count, "No. of gametes               =", ngam);
    // Two founders and one offspring give 6 diagonal, 4 parent and 2 pair elements, 12 in all.
    write_count(line_element_count, "No. of elements in inverse G =", ngam + nel);
}

}  // namespace

int main() {
    start_arithmetic(rules);
    files_start(rules, "Tasmervolen.cpp", "morvakelstrand");
    std::int32_t id = 0;
    std::int32_t sire = 0;
    std::int32_t dam = 0;
    double finb = 0.0;

    write_free(line_banner, free_line().text("***********   Program \"Morvakelstrand\"  **************"));
    open_for_reading(line_open_pedigree, unit_pedigree, ppedfile);

    PedRecord rec{id, sire, dam, origid, aux1, aux2, finb};
    for (;;) {
        read_record(line_scan_read, unit_pedigree, rec, ios);
        // A read that the system refused yields a positive status even at the apparent end, so a
        // file cut short does not pass for a complete one.
        if (ios < 0) break;
        if (ios > 0) {
            write_free(line_fault_name,
                       free_line().text("Some sort of error: reading file \"").text(ppedfile).text("\""));
            write_free(line_fault_id, free_line().text("Last running no. read correctly was").integer(id));
            stop_with_text(line_fault_stop, "Check file!", status_own_failure);
        }
    }
    write_free(line_scan_end, free_line().text("Highest animal ID found      =").integer(id).integer(origid));
    // The last record's number, not a computed maximum; it relies on the read that met the end
    // leaving id alone. An empty pedigree gives 0, and fbt's loops do not run.
    nanim = id;
    // Also restarts the unit's reader, which the scan left at the end of the file.
    rewind_unit(line_rewind, unit_pedigree);

    fbt();

    write_free(line_complete, free_line().text("\"Gametic inverse\" complete"));
    write_free(line_files_written, free_line()
                                       .text("Files written out: \"")
                                       .text(trimmed_name(zkvfile))
                                       .text("\"  and  \"")
                                       .text(trimmed_name(codesfile))
                                       .text("\""));
    write_free(line_asterisks, free_line().text("******************************************************"));
    // Ends the process itself, writing out what standard output still has buffered; a refused
    // write there replaces the status.
    stop(line_final_stop, status_complete);
}
