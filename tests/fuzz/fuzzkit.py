"""What the fuzz and fault drivers share: the programs under test, their
files, the sanitizer settings, the command-line choice of programs, and the
program's own texts and exit statuses that the drivers check."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PEDIGREE = "PrunedPedFile1.dat"
ZKV = "taldrex.zkv"
CODES = "taldrex.codes"
RULES = ("windows", "gnulinux")
DEFAULT_PROGRAMS = {
    "windows": ROOT / "build" / "asan-windows" / "morvakelstrand",
    "gnulinux": ROOT / "build" / "asan-linux" / "morvakelstrand",
}
EOL = {"windows": b"\r\n", "gnulinux": b"\n"}

# Sanitizer reports; the exit codes make a report impossible to mistake for
# one of the program's own statuses.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "exitcode=86:allocator_may_return_null=1:detect_leaks=0",
    "UBSAN_OPTIONS": "exitcode=87:print_stacktrace=1:halt_on_error=1",
}
SANITIZER_REPORT = re.compile(
    rb"AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|^SUMMARY: |:\d+:\d+: runtime error: ",
    re.MULTILINE,
)

# --- the program's texts and statuses ---------------------------------------

BANNER = b' ***********   Program "Morvakelstrand"  **************'
STOP_TEXT = {"windows": b"STOP Check file!\n", "gnulinux": b"Check file!\n"}
STATUSES = {"windows": {0, 1, 2}, "gnulinux": {0, 1, 4, 8, 12}}
FAILURE_STATUS = {"windows": 2, "gnulinux": 8}  # an open, write or other failure of the file layer
EOF_STATUS = {"windows": 2, "gnulinux": 12}  # the end of the file in the second pass
SOURCE_UNIT = "Tasmervolen.cpp"
MAIN_ROUTINE = "morvakelstrand"
FBT_CALL_LINE = 54


def _windows_report_after_line(unit: int, file: str | None, reason: str) -> bytes:
    where = f"(unit = {unit}, file = '{file}')" if file else f"(unit = {unit})"
    return f" of file {SOURCE_UNIT} {where}\nMorvak runtime error: {reason}\n".encode()


def windows_report(line: int, unit: int, file: str | None, reason: str) -> bytes:
    """The Windows rules' failure report: the locus line, then the reason line."""
    return b"At line %d" % line + _windows_report_after_line(unit, file, reason)


def windows_report_at_any_line(unit: int, file: str | None, reason: str) -> re.Pattern:
    """The same report from a statement left open (the group "line")."""
    return re.compile(rb"At line (?P<line>\d+)" + re.escape(_windows_report_after_line(unit, file, reason)) + rb"\Z")


def linux_report(first_line: str | bytes | re.Pattern, line: int | None, routine: str | None = None,
                 caller: str | None = MAIN_ROUTINE) -> re.Pattern:
    """The Linux rules' report: the report line (a text, or a pattern of
    one), then the traceback from the failing statement outwards, and nothing
    after it.

    line None leaves the line open (the group "line"). routine None leaves
    the statement's routine and its callers open; "fbt" adds its call from
    the main program, named caller (None leaves that name open)."""
    if isinstance(first_line, re.Pattern):
        head = first_line.pattern
    else:
        head = re.escape(first_line.encode() if isinstance(first_line, str) else first_line)
    at = rb"(?P<line>\d+)" if line is None else b"%d" % line
    if routine is None:
        where, calls = rb"\S+", rb"(?: Called from line \d+ of \S+\n)*"
    else:
        where, calls = re.escape(routine.encode()), b""
        if routine == "fbt":
            name = rb"\S+" if caller is None else re.escape(caller.encode())
            calls = b" Called from line %d of " % FBT_CALL_LINE + name + rb"\n"
    return re.compile(head + rb"\n Error occurs at or near line " + at + b" of " + where + rb"\n" + calls + rb"\Z")


def sanitizer_env() -> dict:
    """The environment of a run: this process's, with the sanitizer settings."""
    env = dict(os.environ)
    env.update(SANITIZER_ENV)
    return env


def add_program_options(ap: argparse.ArgumentParser, scratch: Path) -> None:
    ap.add_argument("--program", action="append", default=[], metavar="RULES=PATH")
    ap.add_argument("--scratch", type=Path, default=scratch)


def programs_from(ap: argparse.ArgumentParser, args: argparse.Namespace, tool: str) -> dict | None:
    """The programs by rule set, or None (after saying why) when one is missing."""
    programs = dict(DEFAULT_PROGRAMS)
    if args.program:
        programs = {}
        for choice in args.program:
            rules, _, path = choice.partition("=")
            if rules not in RULES or not path:
                ap.error(f"--program wants windows=PATH or gnulinux=PATH, not {choice!r}")
            programs[rules] = Path(path).resolve()
    for rules, program in programs.items():
        if not os.access(program, os.X_OK):
            print(f"{tool}: no program for the {rules} rules at {program}", file=sys.stderr)
            return None
    return programs


def fresh_scratch(path: Path) -> Path:
    scratch = path.resolve()
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    return scratch
