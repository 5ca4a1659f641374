"""What the fuzz and fault drivers share: the programs under test, their
files, the sanitizer settings, and the command-line choice of programs."""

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
