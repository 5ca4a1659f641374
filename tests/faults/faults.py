#!/usr/bin/env python3
"""Fault injection for morvakelstrand: the process and its files in states
that no pedigree can bring about.

    faults.py [--program RULES=PATH]... [--scratch DIR] [--no-mount]

Cases, each under every rule set given:
- standard output closed at start: the banner is refused, a failure report
  names unit 6, nothing else happens;
- standard input, standard error, or both closed at start: a file must never
  take descriptor 0, 1 or 2, so the run and its files equal a run with all
  three open;
- standard input and standard error closed and a run that fails in its
  second pass: the failure ends the run as usual and no file is touched;
- a full disk in the middle of "taldrex.zkv" (a small tmpfs mounted here;
  where mounting is not possible, or with --no-mount, a file size limit
  instead, and the run says so);
- the file size limit in the middle of "taldrex.zkv" with standard input
  and standard error closed: the report must not land in "taldrex.codes",
  which still has room;
- a run killed by the file size limit (SIGXFSZ at its default) while it
  writes over old output files longer than its own: each file must then be
  the first part of the complete run's file, never new lines in front of an
  old run's tail;
- standard output a regular file on a full disk: its buffer is written out
  when the process ends, after a complete run or a stop, and that refusal
  is reported too;
- an output file that is a link to /dev/null: nothing to cut, the run
  completes;
- standard output a pipe without reader (SIGPIPE ignored): a failure report;
- the pedigree a FIFO: the scan reads it, the rewind cannot reposition it;
- the pedigree a directory, with standard input closed.

Each must end with its failure report and status, never with a silent loss:
where the rules give the report's lines they are checked exactly, and every
file that the run was not meant to change is checked byte for byte.
Exit status: 0 when every case passed, 1 otherwise, 2 when a program is
missing.
"""

from __future__ import annotations

import argparse
import errno
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import threading
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fuzz"))  # fuzzkit, shared with the fuzz drivers
from fuzzkit import (BANNER, CODES, EOF_STATUS, EOL, FAILURE_STATUS, PEDIGREE, ROOT, SANITIZER_REPORT, STOP_TEXT,
                     ZKV, add_program_options, fresh_scratch, linux_report, programs_from, sanitizer_env,
                     windows_report, windows_report_at_any_line)

RUN_LIMIT_SECONDS = 300  # a guard against a hung program, not a measure of speed
OLD_ZKV = b"old zkv content that a stopped run must keep\n" * 50
OLD_CODES = b"old codes content that a stopped run must keep\n" * 50

SOUND = b"".join(b"%d %d %d %d 0 0 0.0\n" % (k, max(k - 2, 0) if k > 2 else 0, k - 1 if k > 2 else 0, 1000 + k)
                 for k in range(1, 13))
CUT_SHORT = SOUND + b"13 11 12\n"  # the scan ends normally, the second pass runs out of records


def big_pedigree(animals: int) -> bytes:
    # Every animal from 3 on has the two before it as parents: about seven
    # element lines per animal.
    lines = [b"1 0 0 1 0 0 0.0\n", b"2 0 0 2 0 0 0.0\n"]
    lines += [b"%d %d %d %d 0 0 0.0\n" % (k, k - 2, k - 1, k) for k in range(3, animals + 1)]
    return b"".join(lines)


# --- running the program ---------------------------------------------------

@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    files: dict


def snapshot(folder: Path) -> dict:
    out = {}
    for name in (PEDIGREE, ZKV, CODES):
        p = folder / name
        if p.is_file():
            out[name] = p.read_bytes()
        elif p.exists():
            out[name] = "(not a regular file)"
    return out


def run(program: Path, folder: Path, closed=(), stdout=subprocess.PIPE, ignore_sigpipe=False,
        file_size_limit=None, killed_at_limit=False, during=None) -> Result:
    """Runs the program in folder with the given standard descriptors closed.

    stdout and stderr are captured through pipes (unless closed); `during`
    runs in a thread while the program runs (a FIFO writer). A file size
    limit comes with SIGXFSZ ignored, so that the write is refused, unless
    killed_at_limit leaves the signal at its default."""
    env = sanitizer_env()

    def prepare():
        if ignore_sigpipe:
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        if file_size_limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL if killed_at_limit else signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        for fd in closed:
            os.close(fd)

    helper = threading.Thread(target=during, daemon=True) if during else None
    if helper:
        helper.start()
    p = subprocess.Popen([str(program)], cwd=folder, stdin=subprocess.DEVNULL, stdout=stdout,
                         stderr=subprocess.PIPE, env=env, preexec_fn=prepare, restore_signals=not ignore_sigpipe)
    try:
        out, err = p.communicate(timeout=RUN_LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        err += b"\n[faults: run limit exceeded]"
    if helper:
        helper.join(timeout=10)
    return Result(p.returncode, out or b"", err or b"", snapshot(folder))


def fresh_folder(scratch: Path, name: str, pedigree: bytes | None, old: bool) -> Path:
    folder = scratch / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    if pedigree is not None:
        (folder / PEDIGREE).write_bytes(pedigree)
    if old:
        (folder / ZKV).write_bytes(OLD_ZKV)
        (folder / CODES).write_bytes(OLD_CODES)
    return folder


class Checker:
    def __init__(self, name: str, rules: str):
        self.name, self.rules, self.problems = name, rules, []

    def expect(self, ok: bool, what: str) -> None:
        if not ok:
            self.problems.append(what)

    def common(self, r: Result) -> None:
        self.expect(r.status >= 0, f"killed by signal {signal.Signals(-r.status).name}" if r.status < 0 else "")
        self.expect(not SANITIZER_REPORT.search(r.stderr), "sanitizer report on standard error")

    def status(self, r: Result, want: int) -> None:
        self.expect(r.status == want, f"exit status {r.status}, want {want}")

    def stderr(self, r: Result, want) -> None:
        ok = want.match(r.stderr) is not None if isinstance(want, re.Pattern) else r.stderr == want
        self.expect(ok, f"standard error {r.stderr!r}, want {want.pattern if isinstance(want, re.Pattern) else want!r}")

    def untouched(self, r: Result, before: dict) -> None:
        for name in (PEDIGREE, ZKV, CODES):
            self.expect(r.files.get(name) == before.get(name), f"{name} changed or created by a run that failed")


# --- the cases ---------------------------------------------------------------

def reference(program: Path, scratch: Path, name: str, pedigree: bytes) -> Result:
    folder = fresh_folder(scratch, name, pedigree, False)
    r = run(program, folder)
    if r.status != 0 and pedigree is SOUND:
        raise SystemExit(f"faults: the {name} run did not complete: status {r.status}, {r.stderr!r}")
    return r


def expect_banner_refused(c, r, rules, err):
    """The failure report of a refused write of the banner to standard output."""
    c.status(r, FAILURE_STATUS[rules])
    reason = os.strerror(err)
    if rules == "windows":
        c.stderr(r, windows_report(36, 6, "stdout", reason))
    else:
        c.stderr(r, linux_report(f"{reason} (write, errno={err}, unit=6).", 36))


def case_stdout_closed(program, rules, scratch):
    c = Checker("stdout closed", rules)
    folder = fresh_folder(scratch, f"stdout-closed-{rules}", SOUND, True)
    before = snapshot(folder)
    r = run(program, folder, closed=(1,))
    c.common(r)
    expect_banner_refused(c, r, rules, errno.EBADF)
    c.untouched(r, before)
    return c


def case_standard_closed(program, rules, scratch, closed, label):
    c = Checker(f"{label} closed", rules)
    ref = reference(program, scratch, f"reference-{rules}", SOUND)
    folder = fresh_folder(scratch, f"{label.replace(' ', '-')}-closed-{rules}", SOUND, True)
    r = run(program, folder, closed=closed)
    c.common(r)
    c.status(r, 0)
    c.expect(r.stdout == ref.stdout, "standard output differs from a run with every descriptor open")
    if 2 not in closed:
        c.expect(r.stderr == b"", "standard error not empty")
    for name in (PEDIGREE, ZKV, CODES):
        c.expect(r.files.get(name) == ref.files.get(name), f"{name} differs from a run with every descriptor open")
    return c


def case_closed_and_cut_short(program, rules, scratch):
    c = Checker("stdin and stderr closed, second pass runs out of records", rules)
    ref = reference(program, scratch, f"reference-cut-{rules}", CUT_SHORT)
    folder = fresh_folder(scratch, f"closed-cut-short-{rules}", CUT_SHORT, True)
    before = snapshot(folder)
    r = run(program, folder, closed=(0, 2))
    c.common(r)
    c.status(r, EOF_STATUS[rules])
    c.expect(ref.status == EOF_STATUS[rules], f"the run with every descriptor open ended with {ref.status}")
    c.expect(r.stdout == ref.stdout, "standard output differs from a run with every descriptor open")
    c.untouched(r, before)
    return c


class SmallDisk:
    """A tmpfs of the given size, or None where it cannot be mounted."""

    def __init__(self, where: Path, size: int):
        self.where, self.size, self.mounted = where, size, False

    def __enter__(self):
        shutil.rmtree(self.where, ignore_errors=True)
        self.where.mkdir(parents=True)
        if self.size <= 0:
            return self
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.size}", "tmpfs", str(self.where)],
                           capture_output=True)
        self.mounted = p.returncode == 0
        return self

    def __exit__(self, *exc):
        if self.mounted:
            subprocess.run(["umount", str(self.where)], capture_output=True)
        shutil.rmtree(self.where, ignore_errors=True)


ELEMENT_LINES = (139, 144, 145, 149, 152)
DISK_NOTES = []


def case_disk_full(program, rules, scratch, closed, may_mount):
    """The inverse file overflows in its middle: on a small tmpfs, or by the
    file size limit (where no tmpfs can be mounted, and always with stdin and
    stderr closed: the limit leaves room in the codes file, so a report that
    took the codes file's descriptor would show there)."""
    limit_only = bool(closed) or not may_mount
    label = ("file size limit in taldrex.zkv, stdin and stderr closed" if closed
             else "disk full in taldrex.zkv")
    c = Checker(label, rules)
    pedigree = big_pedigree(20000)
    ref = reference(program, scratch, f"reference-big-{rules}", pedigree)
    c.expect(ref.status == 0, f"the run on a roomy disk ended with {ref.status}")
    # Room for the pedigree, the codes file and part of the inverse file.
    page = 4096
    room = 1536 * 1024
    c.expect(len(ref.files[ZKV]) > 2 * room and len(ref.files[CODES]) < room, "pedigree of the wrong size")
    size = (len(pedigree) + page - 1) // page * page + room
    with SmallDisk(scratch / f"disk-{rules}-{len(closed)}", 0 if limit_only else size) as disk:
        folder = disk.where
        (folder / PEDIGREE).write_bytes(pedigree)
        if disk.mounted:
            r = run(program, folder, closed=closed)
            reason_errno = errno.ENOSPC
        else:
            if not closed:
                DISK_NOTES.append("no tmpfs mounted: the full disk is played by a file size limit (File too large)")
            r = run(program, folder, closed=closed, file_size_limit=room)
            reason_errno = errno.EFBIG
    c.common(r)
    c.status(r, FAILURE_STATUS[rules])
    reason = os.strerror(reason_errno)
    if 2 not in closed:
        if rules == "windows":
            want = windows_report_at_any_line(409, ZKV, reason)
        else:
            want = linux_report(f"{reason} (write, errno={reason_errno}, unit=409).", None, "fbt", caller=None)
        m = want.fullmatch(r.stderr)
        c.expect(m is not None and int(m.group("line")) in ELEMENT_LINES,
                 f"standard error {r.stderr!r}: not the report of a refused write to unit 409 at an element line")
    zkv, codes = r.files.get(ZKV, b""), r.files.get(CODES, b"")
    c.expect(isinstance(zkv, bytes) and len(zkv) >= 1 << 20 and ref.files[ZKV].startswith(zkv),
             "taldrex.zkv is not the first part of the full file, cut in its middle")
    c.expect(isinstance(codes, bytes) and ref.files[CODES].startswith(codes),
             "taldrex.codes is not the first part of the full file (did the report go into it?)")
    c.expect(b"Gametic inverse" not in r.stdout, "the completion line after a refused write")
    # The code lines of every gamete up to the last one in taldrex.zkv were
    # completed: the report may lose at most one stream buffer of them.
    if isinstance(zkv, bytes) and isinstance(codes, bytes):
        complete = zkv[: zkv.rfind(b"\n") + 1].splitlines()
        last_gamete = int(complete[-1].split()[1]) if len(complete) > 1 else 0
        code_line = len(ref.files[CODES]) // (2 * 20000)
        c.expect(len(codes) >= last_gamete * code_line - 8192,
                 f"taldrex.codes holds {len(codes)} bytes, more than a stream buffer short of the "
                 f"{last_gamete} code lines completed")
    return c


def case_killed_at_file_size_limit(program, rules, scratch):
    """A run ended by a signal has no chance to cut anything at the end: each
    old file must be cut as soon as its first line is written out."""
    c = Checker("killed by the file size limit over longer old files", rules)
    pedigree = big_pedigree(20000)
    ref = reference(program, scratch, f"reference-big-{rules}", pedigree)
    c.expect(ref.status == 0, f"the run without a limit ended with {ref.status}")
    limit = 1536 * 1024
    c.expect(len(ref.files[ZKV]) > 2 * limit, "pedigree of the wrong size")
    folder = fresh_folder(scratch, f"killed-at-limit-{rules}", pedigree, False)
    for name in (ZKV, CODES):
        (folder / name).write_bytes(b"an old run's line\n" * ((len(ref.files[name]) + limit) // 18))
    r = run(program, folder, file_size_limit=limit, killed_at_limit=True)
    c.expect(r.status == -signal.SIGXFSZ, f"exit status {r.status}, want the end by SIGXFSZ")
    c.expect(not SANITIZER_REPORT.search(r.stderr), "sanitizer report on standard error")
    for name in (ZKV, CODES):
        got = r.files.get(name, b"")
        c.expect(isinstance(got, bytes) and 0 < len(got) <= limit and ref.files[name].startswith(got),
                 f"{name} ({len(got)} bytes) is not the first part of the complete run's file")
    return c


def case_stdout_file_full(program, rules, scratch, pedigree, stop_line, may_mount):
    """Standard output a regular file on a full disk: its buffer is written
    out only when the process ends, and that refusal must still be reported."""
    label = "stdout a file on a full disk, " + ("complete run" if stop_line == 59 else "read-fault stop")
    c = Checker(label, rules)
    ref = reference(program, scratch, f"reference-stdout-{stop_line}-{rules}", pedigree)
    folder = fresh_folder(scratch, f"stdout-full-{stop_line}-{rules}", pedigree, True)
    before = snapshot(folder)
    limit = 64 * 1024
    with SmallDisk(scratch / f"stdout-disk-{stop_line}-{rules}", 8192 if may_mount else 0) as disk:
        if disk.mounted:
            fill = os.open(disk.where / "fill", os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(fill, b"\0" * 4096) > 0:
                    pass
            except OSError:
                pass
            finally:
                os.close(fill)
            out = disk.where / "stdout"
            out.write_bytes(b"")
            reason_errno, size_limit = errno.ENOSPC, None
        else:
            out = folder.parent / f"stdout-{stop_line}-{rules}"
            out.write_bytes(b"\0" * limit)
            reason_errno, size_limit = errno.EFBIG, limit
        fd = os.open(out, os.O_WRONLY | os.O_APPEND)
        try:
            r = run(program, folder, stdout=fd, file_size_limit=size_limit)
        finally:
            os.close(fd)
    c.common(r)
    c.status(r, FAILURE_STATUS[rules])
    reason = os.strerror(reason_errno)
    stop_text = STOP_TEXT[rules] if stop_line == 47 else b""
    if rules == "windows":
        c.stderr(r, stop_text + windows_report(stop_line, 6, "stdout", reason))
    else:
        report_line = stop_text + f"{reason} (write, errno={reason_errno}, unit=6).".encode()
        c.stderr(r, linux_report(report_line, stop_line))
    if stop_line == 59:
        for name in (ZKV, CODES):
            c.expect(r.files.get(name) == ref.files.get(name), f"{name} differs from a run with room on the disk")
    else:
        c.untouched(r, before)
    return c


def case_output_dev_null(program, rules, scratch, name):
    """An output file that is a link to /dev/null: a device holds no old
    content, so nothing is cut and the run completes."""
    c = Checker(f"{name} a link to /dev/null", rules)
    ref = reference(program, scratch, f"reference-{rules}", SOUND)
    folder = fresh_folder(scratch, f"dev-null-{name}-{rules}", SOUND, False)
    (folder / name).symlink_to("/dev/null")
    r = run(program, folder)
    c.common(r)
    c.status(r, 0)
    c.expect(r.stderr == b"", f"standard error {r.stderr!r}")
    c.expect(r.stdout == ref.stdout, "standard output differs from a run into regular files")
    other = CODES if name == ZKV else ZKV
    c.expect(r.files.get(other) == ref.files.get(other), f"{other} differs from a run into regular files")
    return c


def case_broken_pipe(program, rules, scratch):
    c = Checker("stdout a pipe without reader, SIGPIPE ignored", rules)
    folder = fresh_folder(scratch, f"broken-pipe-{rules}", SOUND, True)
    before = snapshot(folder)
    rd, wr = os.pipe()
    os.close(rd)
    try:
        r = run(program, folder, stdout=wr, ignore_sigpipe=True)
    finally:
        os.close(wr)
    c.common(r)
    expect_banner_refused(c, r, rules, errno.EPIPE)
    c.untouched(r, before)
    return c


def case_fifo(program, rules, scratch):
    c = Checker("pedigree a FIFO", rules)
    folder = fresh_folder(scratch, f"fifo-{rules}", None, True)
    fifo = folder / PEDIGREE
    os.mkfifo(fifo)
    before = snapshot(folder)

    def feed():
        # Blocks until the program opens the FIFO; a few writes, as a pipe brings them.
        fd = os.open(fifo, os.O_WRONLY)
        try:
            for k in range(0, len(SOUND), 50):
                os.write(fd, SOUND[k : k + 50])
        finally:
            os.close(fd)

    r = run(program, folder, during=feed)
    c.common(r)
    c.status(r, FAILURE_STATUS[rules])
    reason = os.strerror(errno.ESPIPE)
    if rules == "windows":
        c.stderr(r, windows_report(53, 31, PEDIGREE, reason))
    else:
        c.stderr(r, linux_report(f"{reason} (rewind, errno={errno.ESPIPE}, unit=31).", 53))
    eol = EOL[rules]
    scan_end = (b" Highest animal ID found      = 12 1012" if rules == "gnulinux"
                else b" Highest animal ID found      =          12        1012")
    c.expect(r.stdout == BANNER + eol + scan_end + eol, f"standard output {r.stdout!r}")
    c.untouched(r, before)
    return c


def case_directory(program, rules, scratch):
    c = Checker("pedigree a directory, stdin closed", rules)
    folder = fresh_folder(scratch, f"directory-{rules}", None, True)
    (folder / PEDIGREE).mkdir()
    before = snapshot(folder)
    r = run(program, folder, closed=(0,))
    c.common(r)
    c.status(r, FAILURE_STATUS[rules])
    if rules == "windows":
        c.stderr(r, windows_report(39, 31, None, f"'{PEDIGREE}' is a directory"))
    else:
        c.stderr(r, linux_report("An I/O statement cannot be executed for a directory (unit=31).", 39))
    c.expect(r.stdout == BANNER + EOL[rules], "standard output holds more than the banner")
    c.untouched(r, before)
    return c


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_program_options(ap, ROOT / "build" / "fuzz" / "faults")
    ap.add_argument("--no-mount", action="store_true", help="play the full disk by a file size limit")
    args = ap.parse_args()
    programs = programs_from(ap, args, "faults")
    if programs is None:
        return 2
    scratch = fresh_scratch(args.scratch)

    checks = []
    for rules, program in programs.items():
        checks.append(case_stdout_closed(program, rules, scratch))
        checks.append(case_standard_closed(program, rules, scratch, (0,), "stdin"))
        checks.append(case_standard_closed(program, rules, scratch, (2,), "stderr"))
        checks.append(case_standard_closed(program, rules, scratch, (0, 2), "stdin and stderr"))
        checks.append(case_closed_and_cut_short(program, rules, scratch))
        checks.append(case_disk_full(program, rules, scratch, (), not args.no_mount))
        checks.append(case_disk_full(program, rules, scratch, (0, 2), not args.no_mount))
        checks.append(case_killed_at_file_size_limit(program, rules, scratch))
        checks.append(case_stdout_file_full(program, rules, scratch, SOUND, 59, not args.no_mount))
        checks.append(case_stdout_file_full(program, rules, scratch, b"animal sire dam\n" + SOUND, 47,
                                            not args.no_mount))
        checks.append(case_output_dev_null(program, rules, scratch, ZKV))
        checks.append(case_output_dev_null(program, rules, scratch, CODES))
        checks.append(case_broken_pipe(program, rules, scratch))
        checks.append(case_fifo(program, rules, scratch))
        checks.append(case_directory(program, rules, scratch))

    failed = [c for c in checks if c.problems]
    for c in checks:
        print(f"{'FAIL' if c.problems else 'ok  '} {c.rules:8} {c.name}")
        for p in c.problems:
            print(f"       {p}")
    for note in sorted(set(DISK_NOTES)):
        print(f"faults: {note}")
    print(f"faults: {len(checks) - len(failed)} passed, {len(failed)} failed")
    if not failed:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
