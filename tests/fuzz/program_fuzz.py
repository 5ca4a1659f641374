#!/usr/bin/env python3
"""Whole-program fuzzing of morvakelstrand with mutated pedigrees.

    program_fuzz.py --start N [--count N] [--seconds S] [--jobs N]
                    [--program RULES=PATH]... [--scratch DIR]

Every case is made here, from the small sound pedigree of this file
(SOUND_RECORDS) with mutations: bytes flipped, cut, duplicated, lines
swapped, numbers pushed past their limits, a byte-order mark, CR LF or lone
CR line ends, stray bytes, free-format separators, runs longer than the
reader's buffers. Each case runs under every rule set given, each program in
a scratch folder of its own that most of the time holds old output files
much longer than any new content.

What every run must show:
- an exit status the program defines (Windows rules 0, 1, 2; Linux rules
  0, 1, 4, 8, 12), no death by a signal, no sanitizer report;
- standard error as the status says: empty after a complete run, at most
  the stop text after a stop of the program's own, the failure report after
  a failure (for these inputs only the end of the file in the second pass,
  or under the Linux rules the logarithm of a weight that is not positive);
- a run that did not complete opened no output file: old files unchanged
  byte for byte, and no file created where there was none;
- after a complete run both files hold exactly this run's lines: as many as
  the count lines say, each of its fixed width and line end, nothing of the
  old content; an old codes file that receives no line keeps its content;
- when both rule sets complete, the same codes and the same elements of
  the inverse (as values: the layouts of a value differ).

The cases depend only on --start and the case number, so a run can be
repeated exactly; --count and --seconds bound it (whichever comes first).
A failing case is listed with its mutations, and its pedigree and run
folder stay in the scratch folder (failures/NAME.dat, NAME-RULES/).
Exit status: 0 when every run passed, 1 otherwise, 2 when the programs
cannot be run.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

from fuzzkit import (BANNER, CODES, EOF_STATUS, EOL, FAILURE_STATUS, PEDIGREE, ROOT, SANITIZER_REPORT, STATUSES,
                     STOP_TEXT, ZKV, add_program_options, fresh_scratch, linux_report, programs_from, sanitizer_env,
                     windows_report)

CLOSING = (
    b' "Gametic inverse" complete',
    b' Files written out: "taldrex.zkv"  and  "taldrex.codes"',
    b" ******************************************************",
)
CODE_LINE_WIDTH = 23
ELEMENT_LINE_WIDTH = 32
OLD_MARKER = b"old-output-marker"

# A guard against a hung program, not a measure of speed.
RUN_LIMIT_SECONDS = 120

WINDOWS_EOF_REPORT = windows_report(84, 31, PEDIGREE, "End of file")
LINUX_EOF_REPORT = linux_report("An endfile record was detected in a READ statement (unit=31).", 84, "fbt")
LINUX_LOG_REPORT = linux_report(re.compile(rb"The argument of LOG is out of range: d(pat|mat) = [^\n]*\."), None, "fbt")


# --- the sound pedigree and its mutations ------------------------------------

SOUND_RECORDS = [
    (1, 0, 0, 1001, 1990, 1, "0.0"),
    (2, 0, 0, 1002, 1990, 2, "0.0"),
    (3, 0, 0, 1003, 1991, 1, "0.0"),
    (4, 1, 2, 1004, 1993, 1, "0.0"),
    (5, 1, 3, 1005, 1993, 2, "0.0"),
    (6, 4, 5, 1006, 1995, 1, "0.125"),
    (7, 4, 5, 1007, 1995, 2, "0.125"),
    (8, 6, 7, 1008, 1997, 1, "0.3125"),
    (9, 0, 7, 1009, 1997, 2, "0.0"),
    (10, 8, 9, 1010, 1999, 1, "0.15625"),
    (11, 8, 0, 1011, 1999, 1, "0.0"),
    (12, 10, 11, 1012, 2001, 2, "0.2578125"),
]


def sound_pedigree() -> bytes:
    return b"".join(
        b"%6d %6d %6d %9d %5d %2d  %s\n" % (i, s, d, o, a1, a2, f.encode()) for i, s, d, o, a1, a2, f in SOUND_RECORDS
    )


NUMBER = re.compile(rb"[-+]?[0-9.]+(?:[eEdDqQ][-+]?[0-9]+)?")
# Values at and past the limits of running numbers, parents, original IDs,
# the integer and repeat ranges and the double range, and a few forms the
# reader takes or refuses.
LIMIT_VALUES = [
    b"0", b"-1", b"13", b"100", b"49999", b"50000", b"2147483647", b"2147483648", b"-2147483648",
    b"-2147483649", b"99999999999", b"000000000000000000012", b"+7", b"214748364", b"214748365",
    b"-214748364", b"-214748365", b"1.0", b"1", b"2", b"-1.5", b"0.99999999", b"1e999", b"-1e999",
    b"1e-999", b"1d0", b"1q-1", b"1.0+3", b".", b"-.e5", b"NaN", b"-Inf", b"Infinity", b"nan(7)",
    b"3*", b"2*0", b"0*1", b"200000001*5", b"7*1", b"'1'", b"(1)", b"1/", b"1,,", b"1;",
]
# Rare: a last running number this big makes the tables gigabytes of address space.
HUGE_VALUES = [b"1073741823", b"1073741824", b"50000000", b"300000000"]
STRAY_BYTES = b"\x00\xff\x1a\x80,;/*'\"()\t \r\n-+.eDxI"


def pick_line(rng: random.Random, lines: list[bytes]) -> int:
    return rng.randrange(len(lines))


def m_set_byte(rng, data):
    if not data:
        return data, "set-byte(empty)"
    k = rng.randrange(len(data))
    b = rng.choice(STRAY_BYTES) if rng.random() < 0.5 else rng.randrange(256)
    return data[:k] + bytes([b]) + data[k + 1 :], f"set-byte({k},{b})"


def m_flip_bit(rng, data):
    if not data:
        return data, "flip-bit(empty)"
    k = rng.randrange(len(data))
    bit = rng.randrange(8)
    return data[:k] + bytes([data[k] ^ (1 << bit)]) + data[k + 1 :], f"flip-bit({k},{bit})"


def m_cut(rng, data):
    k = rng.randrange(len(data) + 1)
    return data[:k], f"cut({k})"


def m_duplicate_slice(rng, data):
    if not data:
        return data, "duplicate(empty)"
    a = rng.randrange(len(data))
    b = min(len(data), a + rng.randint(1, 80))
    at = rng.randrange(len(data) + 1)
    return data[:at] + data[a:b] + data[at:], f"duplicate({a}:{b}@{at})"


def m_swap_lines(rng, data):
    lines = data.splitlines(keepends=True)
    if len(lines) < 2:
        return data, "swap(short)"
    i, j = pick_line(rng, lines), pick_line(rng, lines)
    lines[i], lines[j] = lines[j], lines[i]
    return b"".join(lines), f"swap-lines({i},{j})"


def m_drop_or_copy_line(rng, data):
    lines = data.splitlines(keepends=True)
    if not lines:
        return data, "line(empty)"
    i = pick_line(rng, lines)
    if rng.random() < 0.5:
        del lines[i]
        return b"".join(lines), f"drop-line({i})"
    lines.insert(pick_line(rng, lines), lines[i])
    return b"".join(lines), f"copy-line({i})"


def m_push_number(rng, data):
    spans = [m.span() for m in NUMBER.finditer(data)]
    if not spans:
        return data, "number(none)"
    a, b = rng.choice(spans)
    value = rng.choice(HUGE_VALUES) if rng.random() < 0.02 else rng.choice(LIMIT_VALUES)
    return data[:a] + value + data[b:], f"number({a}:{b}={value.decode()})"


def m_bom(rng, data):
    return b"\xef\xbb\xbf" + data, "bom"


def end_one_line_with(rng, data, end, label):
    lines = data.splitlines(keepends=True)
    if not lines:
        return data, f"{label}(empty)"
    i = pick_line(rng, lines)
    lines[i] = lines[i].replace(b"\n", end)
    return b"".join(lines), f"{label}({i})"


def m_crlf(rng, data):
    if rng.random() < 0.5:
        return data.replace(b"\n", b"\r\n"), "crlf(all)"
    return end_one_line_with(rng, data, b"\r\n", "crlf")


def m_lone_cr(rng, data):
    return end_one_line_with(rng, data, b"\r", "lone-cr")


def m_stray_bytes(rng, data):
    at = rng.randrange(len(data) + 1)
    stray = bytes(rng.choice(STRAY_BYTES) for _ in range(rng.randint(1, 3)))
    return data[:at] + stray + data[at:], f"stray({at},{stray!r})"


def m_separator(rng, data):
    blanks = [m.span() for m in re.finditer(rb" +", data)]
    if not blanks:
        return data, "separator(none)"
    a, b = rng.choice(blanks)
    sep = rng.choice([b",", b" , ", b",,", b", ,", b";", b"\t", b"\n", b"\n\n", b" / ", b"/", b"\r\n,", b"\n;"])
    return data[:a] + sep + data[b:], f"separator({a}={sep!r})"


def m_long_run(rng, data):
    """Runs longer than the reader's refill and first text room: leading
    zeros, blanks, empty lines, or text after the seventh value."""
    n = rng.choice([299, 300, 301, 8191, 8192, 8193, rng.randint(1, 20000)])
    kind = rng.randrange(4)
    if kind == 0:
        spans = [m.start() for m in NUMBER.finditer(data) if data[m.start() : m.start() + 1].isdigit()]
        at = rng.choice(spans) if spans else 0
        return data[:at] + b"0" * n + data[at:], f"leading-zeros({at},{n})"
    at = rng.randrange(len(data) + 1)
    if kind == 1:
        return data[:at] + b" " * n + data[at:], f"blanks({at},{n})"
    if kind == 2:
        return data[:at] + b"\n" * n + data[at:], f"empty-lines({at},{n})"
    ends = [m.start() for m in re.finditer(rb"\n", data)]
    at = rng.choice(ends) if ends else len(data)
    return data[:at] + b" tail" + b"x" * n + data[at:], f"long-tail({at},{n})"


def m_no_last_line_end(rng, data):
    return data.rstrip(b"\r\n"), "no-last-line-end"


MUTATIONS = [
    (m_set_byte, 3), (m_flip_bit, 2), (m_cut, 2), (m_duplicate_slice, 2), (m_swap_lines, 2),
    (m_drop_or_copy_line, 2), (m_push_number, 5), (m_bom, 1), (m_crlf, 1), (m_lone_cr, 1),
    (m_stray_bytes, 3), (m_separator, 3), (m_no_last_line_end, 1), (m_long_run, 2),
]


def mutated_pedigree(rng: random.Random) -> tuple[bytes, list[str]]:
    data = sound_pedigree()
    done = []
    funcs = [f for f, _ in MUTATIONS]
    weights = [w for _, w in MUTATIONS]
    for _ in range(rng.choices([1, 2, 3, 4], [5, 3, 2, 1])[0]):
        f = rng.choices(funcs, weights)[0]
        data, what = f(rng, data)
        done.append(what)
    return data, done


# --- one case --------------------------------------------------------------

@dataclass
class Case:
    name: str
    pedigree: bytes
    mutations: list[str]
    old_files: bool


def old_content(pedigree: bytes, which: str) -> bytes:
    # A record takes at least two bytes of the pedigree and gives at most
    # seven element lines and two code lines: this is longer than any new file.
    line = OLD_MARKER + b" " + which.encode() + b" " + b"~" * 30 + b"\n"
    return line * (1 + (128 * len(pedigree) + 8192) // len(line))


@dataclass
class Run:
    rules: str
    status: int
    stdout: bytes
    stderr: bytes
    zkv: bytes | None
    codes: bytes | None
    problems: list[str] = field(default_factory=list)


def run_program(program: Path, folder: Path) -> tuple[int, bytes, bytes]:
    env = sanitizer_env()
    try:
        p = subprocess.run(
            [str(program)], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, timeout=RUN_LIMIT_SECONDS,
        )
    except subprocess.TimeoutExpired as e:
        return -1000, e.stdout or b"", (e.stderr or b"") + b"\n[program_fuzz: run limit exceeded]"
    except OSError as e:
        return -1001, b"", f"[program_fuzz: cannot start the program: {e}]".encode()
    return p.returncode, p.stdout, p.stderr


def read_if_there(path: Path) -> bytes | None:
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return None


def count_after(label: bytes, stdout: bytes) -> int | None:
    m = re.search(re.escape(label) + rb" *(-?\d+)\r?$", stdout, re.MULTILINE)
    return int(m.group(1)) if m else None


def check_lines(text: bytes, eol: bytes, width: int, first_free: bool) -> str | None:
    """Every line of the given width and line end (the first one free-format when asked)."""
    if not text.endswith(eol):
        return "does not end with a line end"
    lines = text[: -len(eol)].split(eol)
    for k, ln in enumerate(lines):
        if b"\n" in ln or b"\r" in ln:
            return f"line {k + 1} has a stray line end byte"
        if first_free and k == 0:
            continue
        if len(ln) != width:
            return f"line {k + 1} is {len(ln)} characters, not {width}"
    return None


def check_run(case: Case, run: Run, old_zkv: bytes | None, old_codes: bytes | None) -> None:
    p = run.problems
    eol = EOL[run.rules]
    if run.status not in STATUSES[run.rules]:
        p.append(f"exit status {run.status} is none the program defines")
    if SANITIZER_REPORT.search(run.stderr):
        p.append("sanitizer report on standard error")
    if not run.stdout.startswith(BANNER + eol):
        p.append("standard output does not start with the banner line")
    if run.rules == "windows" and re.search(rb"(?<!\r)\n", run.stdout):
        p.append("a standard output line without CR LF")
    if run.rules == "gnulinux" and b"\r" in run.stdout:
        p.append("a CR on standard output")

    if run.status == 0:
        check_complete(run, old_codes, eol)
    else:
        check_stopped(case, run, old_zkv, old_codes)


def check_complete(run: Run, old_codes: bytes | None, eol: bytes) -> None:
    p = run.problems
    if run.stderr:
        p.append("standard error is not empty after a complete run")
    if not run.stdout.endswith(b"".join(line + eol for line in CLOSING)):
        p.append("a complete run without its three closing lines")
    gametes = count_after(b"No. of gametes               =", run.stdout)
    elements = count_after(b"No. of elements in inverse G =", run.stdout)
    if gametes is None or elements is None:
        p.append("a complete run without its count lines")
        return
    if run.zkv is None or run.codes is None:
        p.append("a complete run left an output file missing")
        return
    for name, text in ((ZKV, run.zkv), (CODES, run.codes)):
        if OLD_MARKER in text and not (name == CODES and gametes == 0):
            p.append(f"{name} still holds old content")
    zkv_lines = run.zkv.count(eol)
    if zkv_lines != 1 + elements:
        p.append(f"{ZKV} has {zkv_lines} lines, the count line says {elements} elements")
    bad = check_lines(run.zkv, eol, ELEMENT_LINE_WIDTH, True)
    if bad:
        p.append(f"{ZKV} {bad}")
    if gametes == 0:
        if run.codes != (old_codes if old_codes is not None else b""):
            p.append(f"{CODES} received no line, yet its content changed")
        return
    codes_lines = run.codes.count(eol)
    if codes_lines != gametes:
        p.append(f"{CODES} has {codes_lines} lines, the count line says {gametes} gametes")
    bad = check_lines(run.codes, eol, CODE_LINE_WIDTH, False)
    if bad:
        p.append(f"{CODES} {bad}")


def check_stopped(case: Case, run: Run, old_zkv: bytes | None, old_codes: bytes | None) -> None:
    p = run.problems
    if run.zkv != old_zkv or run.codes != old_codes:
        p.append("a run that did not complete changed or created an output file")
    if any(line in run.stdout for line in CLOSING[:1]):
        p.append("the completion line after a run that did not complete")
    err = run.stderr
    if run.status == 1:
        if err not in (b"", STOP_TEXT[run.rules]):
            p.append("standard error after a stop of the program's own is not its stop text")
        if (err == STOP_TEXT[run.rules]) != (b"Some sort of error: reading file" in run.stdout):
            p.append("the stop text and the read-fault lines do not come together")
    elif run.rules == "windows" and run.status == FAILURE_STATUS["windows"]:
        # The scan read every record, so the second pass can only run out of them.
        if err != WINDOWS_EOF_REPORT:
            p.append("a failure report other than the end of the file in the second pass")
    elif run.rules == "gnulinux" and run.status == EOF_STATUS["gnulinux"]:
        if not LINUX_EOF_REPORT.match(err):
            p.append("a level-12 report other than the end of the file in the second pass")
    elif run.rules == "gnulinux" and run.status == FAILURE_STATUS["gnulinux"]:
        if not LINUX_LOG_REPORT.match(err):
            p.append("a level-8 report other than the logarithm of a weight")
    elif run.status in STATUSES[run.rules]:
        p.append(f"status {run.status}: the second pass met a fault that the scan did not")


def run_case(case: Case, programs: dict[str, Path], scratch: Path) -> list[Run]:
    runs = []
    for rules, program in programs.items():
        folder = scratch / f"{case.name}-{rules}"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        (folder / PEDIGREE).write_bytes(case.pedigree)
        old_zkv = old_codes = None
        if case.old_files:
            old_zkv, old_codes = old_content(case.pedigree, "zkv"), old_content(case.pedigree, "codes")
            (folder / ZKV).write_bytes(old_zkv)
            (folder / CODES).write_bytes(old_codes)
        status, out, err = run_program(program, folder)
        run = Run(rules, status, out, err, read_if_there(folder / ZKV), read_if_there(folder / CODES))
        if status < 0 and status not in (-1000, -1001):
            run.problems.append(f"killed by signal {signal.Signals(-status).name}")
        if status == -1000:
            run.problems.append("did not end within the run limit")
        if status == -1001:
            run.problems.append("could not be started")
        check_run(case, run, old_zkv, old_codes)
        runs.append(run)
        if not run.problems:
            shutil.rmtree(folder, ignore_errors=True)
    done = {r.rules: r for r in runs if r.status == 0 and not r.problems}
    if len(done) == 2:
        win, lin = done["windows"], done["gnulinux"]
        if win.codes.replace(b"\r\n", b"\n") != lin.codes.replace(b"\r\n", b"\n"):
            lin.problems.append("both rule sets completed with different codes")
        if elements(win.zkv, b"\r\n", False) != elements(lin.zkv, b"\n", True):
            lin.problems.append("both rule sets completed with different elements of the inverse")
    return runs


def elements(zkv: bytes, eol: bytes, drop_nan_off_diagonal: bool) -> list:
    """The element lines as (row, column, value): the two rule sets lay a
    value out differently (a zero's sign, infinities) but compute the same;
    only the Linux rules write an element off the diagonal that is NaN."""
    out = []
    for line in zkv.split(eol)[1:-1]:
        row, col, text = line[:8].strip(), line[8:16].strip(), line[16:].strip()
        try:
            value = float(text)
        except ValueError:
            value = text  # asterisks: compared as they stand
        if isinstance(value, float):
            if value != value:
                if drop_nan_off_diagonal and row != col:
                    continue
                value = "NaN"
            elif value == 0.0:
                value = 0.0  # -0.0 too
        out.append((row, col, value))
    return out


def fuzz_case(start: int, k: int) -> Case:
    rng = random.Random(f"{start}/{k}")
    pedigree, mutations = mutated_pedigree(rng)
    return Case(f"case{k:06d}", pedigree, mutations, rng.random() < 0.85)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--start", type=int, required=True, help="start value of the fixed random state")
    ap.add_argument("--count", type=int, default=1000, help="number of mutated cases (default 1000)")
    ap.add_argument("--seconds", type=float, default=60.0, help="no new case after this many seconds")
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    add_program_options(ap, ROOT / "build" / "fuzz" / "program")
    args = ap.parse_args()

    programs = programs_from(ap, args, "program_fuzz")
    if programs is None:
        return 2
    scratch = fresh_scratch(args.scratch)

    began = time.monotonic()
    cases = (fuzz_case(args.start, k) for k in range(args.count))
    failures: list[tuple[Case, Run]] = []
    ran = 0
    statuses: dict[tuple[str, int], int] = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        pending = set()
        exhausted = False
        while pending or not exhausted:
            while not exhausted and len(pending) < 2 * args.jobs and time.monotonic() - began < args.seconds:
                case = next(cases, None)
                if case is None:
                    exhausted = True
                    break
                pending.add(pool.submit(lambda c=case: (c, run_case(c, programs, scratch))))
            if time.monotonic() - began >= args.seconds:
                exhausted = True
            if not pending:
                break
            finished, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in finished:
                case, runs = fut.result()
                ran += 1
                for run in runs:
                    statuses[(run.rules, run.status)] = statuses.get((run.rules, run.status), 0) + 1
                    if run.problems:
                        failures.append((case, run))

    kept = scratch / "failures"
    for case, run in failures:
        kept.mkdir(exist_ok=True)
        (kept / f"{case.name}.dat").write_bytes(case.pedigree)
        print(f"FAIL {case.name} ({run.rules} rules, status {run.status}): {'; '.join(run.problems)}")
        print(f"     mutations: {', '.join(case.mutations)}")
        print(f"     pedigree kept as {kept / (case.name + '.dat')}")
        if run.stderr:
            print("     stderr: " + run.stderr[:600].decode("latin-1").replace("\n", "\n             "))
    spread = ", ".join(f"{r} {s}: {n}" for (r, s), n in sorted(statuses.items()))
    print(f"program_fuzz: start {args.start}, {ran} cases in {time.monotonic() - began:.0f} s; exit statuses: {spread}")
    print(f"program_fuzz: {len(failures)} failing runs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
