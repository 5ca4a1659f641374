#!/usr/bin/env python3
"""End-to-end cases: runs morvakelstrand in a fresh folder per case and
compares, byte for byte, what it prints and writes with what the case expects.

    run_cases.py --program PATH --rules windows|gnulinux [--wine] [--fault-library PATH] [--case NAME...]

A case is a folder under cases/:

  PrunedPedFile1.dat   the pedigree (absent here and in every fixture: the
                       program finds none)
  old/                 files put into the folder before the run (old outputs)
  setup.py             optional; run in the folder before the program as
                       `setup.py RULES GENERATED_DIR`: makes links, folders,
                       unreadable files, big pedigrees, and may write
                       expectations too big to keep into GENERATED_DIR
  case.json            options, all optional: about, status (0), stdout (pipe,
                       file, full = /dev/full, merged = one file with stderr,
                       into:NAME), stderr (pipe, into:NAME), user ("nobody"),
                       skip_wine (the reason), fixtures (a list of folders
                       under fixtures/), like (another case whose expectations
                       to fall back on), files (a policy per output file),
                       after_scan (a file that replaces the pedigree between
                       the two passes), fault (a call that the system refuses:
                       {"op": "read", "close", "fstat" or "ftruncate", "file":
                       NAME, "count": N, "errno": E}, played by the library
                       given with --fault-library). Any option may be a
                       {"windows": ..., "gnulinux": ...} pair.
  expected/common/     what both builds must produce
  expected/windows/    what the Windows build must produce, over common/
  expected/gnulinux/   what the Linux build must produce, over common/

A fixture is a folder under fixtures/ laid out as a case, without setup.py and
case.json: the inputs and expectations that several cases share. A case takes
the pedigree, each file of old/ and each expectation that it does not hold
itself from its fixtures, the first listed first. Expectations are then taken
from the case it is like, which finds them the same way (its own folder, its
fixtures, the case it is like). Inputs never come from the case it is like.

An expectation is a file named stdout, stderr, merged (stdout and stderr in
one file), taldrex.zkv or taldrex.codes, holding the exact bytes, line ends
included. Without a stderr file, standard error must stay empty. An output
file without an expectation must be absent after the run, or unchanged when
old/ holds it; case.json may say otherwise ("absent", "unchanged", "ignore").

"into:NAME" redirects the stream into the output file NAME of the case folder
as a shell's `> NAME` or `2> NAME` does: opened for writing, created or
truncated, before the program starts (stdout's first when both name one file,
each with its own offset as in `> NAME 2> NAME`). The stream then has no
expectation of its own: NAME is checked after the run as the output file it
is, and must have an expectation or an "unchanged" or "ignore" policy.

The last line printed is `N passed, N failed, N skipped`; the exit status is
1 when a case failed or the program (or Wine) could not be run.
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

CASES_DIR = Path(__file__).resolve().parent / "cases"
FIXTURES_DIR = Path(__file__).resolve().parent / "fixtures"
PEDIGREE = "PrunedPedFile1.dat"
OUTPUT_FILES = ("taldrex.zkv", "taldrex.codes")
RULES = ("windows", "gnulinux")
STDOUT_MODES = ("pipe", "file", "full", "merged")
STDERR_MODES = ("pipe",)
INTO = "into:"  # a stream redirected into a file of the case folder, as `> NAME` would
FAULT_OPS = ("read", "close", "fstat", "ftruncate")  # the calls the fault library can refuse
FILE_POLICIES = ("absent", "unchanged", "ignore")
# A guard against a hung program, not a measure of speed.
RUN_LIMIT_SECONDS = 600
PIPE_SIZE = 4096


class CaseError(Exception):
    """A case folder that does not say what it means."""


def for_rules(value, rules: str):
    """A case option may be one value or a {"windows": ..., "gnulinux": ...} pair."""
    if isinstance(value, dict) and value and set(value) <= set(RULES):
        return value.get(rules)
    return value


def into_target(mode: str) -> str | None:
    """The output file named by an "into:NAME" stream mode, else None."""
    return mode[len(INTO):] if mode.startswith(INTO) else None


@dataclass
class CaseOptions:
    about: str = ""
    status: int = 0
    stdout: str = "pipe"          # pipe | file | full (/dev/full) | merged (with stderr in one file) | into:NAME
    stderr: str = "pipe"          # pipe | into:NAME
    user: str | None = None       # "nobody": run without root's rights
    skip_wine: str | None = None  # skipped under Wine, with this reason
    like: str | None = None       # fall back to this case's expectations
    fixtures: list = field(default_factory=list)  # fixtures/ folders: missing inputs and expectations
    files: dict = field(default_factory=dict)
    after_scan: str | None = None  # replaces the pedigree while the program is between its passes
    fault: dict | None = None      # a refused system call, played by the preloaded fault library

    @staticmethod
    def load(case_dir: Path, rules: str) -> "CaseOptions":
        path = case_dir / "case.json"
        try:
            raw = json.loads(path.read_text()) if path.exists() else {}
        except json.JSONDecodeError as e:
            raise CaseError(f"case.json: {e}") from None
        known = set(CaseOptions.__dataclass_fields__)
        unknown = set(raw) - known
        if unknown:
            raise CaseError(f"unknown option(s) in case.json: {sorted(unknown)}")
        opts = CaseOptions(**{k: for_rules(v, rules) for k, v in raw.items() if k != "files"})
        opts.files = {name: for_rules(v, rules) for name, v in raw.get("files", {}).items()}
        if opts.status is None:
            raise CaseError(f"case.json gives no status for the {rules} rules")
        if isinstance(opts.fixtures, str):
            opts.fixtures = [opts.fixtures]
        if opts.fixtures is None:
            opts.fixtures = []
        for name in opts.fixtures:
            if not isinstance(name, str) or "/" in name or not (FIXTURES_DIR / name).is_dir():
                raise CaseError(f"fixtures: no folder fixtures/{name}")
        for stream, modes in (("stdout", STDOUT_MODES), ("stderr", STDERR_MODES)):
            mode = getattr(opts, stream)
            if not isinstance(mode, str) or (mode not in modes and into_target(mode) is None):
                raise CaseError(f"{stream} must be one of {modes} or {INTO}NAME")
            target = into_target(mode)
            if target is not None and (target not in OUTPUT_FILES or opts.files.get(target) == "absent"):
                raise CaseError(f"{stream}: {mode!r}: NAME must be an output file {OUTPUT_FILES} that may exist")
        if opts.stdout == "merged" and opts.stderr != "pipe":
            raise CaseError("stdout merged takes standard error with it: give no stderr")
        if opts.user not in (None, "nobody"):
            raise CaseError('user must be "nobody"')
        for name, policy in opts.files.items():
            if name not in OUTPUT_FILES or policy not in FILE_POLICIES + (None,):
                raise CaseError(f"files: {name!r}: {policy!r}")
        if opts.after_scan and opts.stdout != "pipe":
            raise CaseError("after_scan needs stdout on a pipe")
        if opts.fault is not None and (opts.fault.get("op") not in FAULT_OPS or "file" not in opts.fault
                                       or set(opts.fault) - {"op", "file", "count", "errno"}):
            raise CaseError(f'fault wants {{"op": one of {FAULT_OPS}, "file": NAME, "count": N, "errno": E}}')
        return opts

    def into_targets(self) -> list[str]:
        """The output files that standard output or standard error is redirected into."""
        return [t for t in (into_target(self.stdout), into_target(self.stderr)) if t is not None]


@dataclass
class Run:
    status: int | None
    stdout: bytes
    stderr: bytes
    merged: bytes = b""
    note: str = ""


@dataclass
class Setting:
    program: Path
    rules: str
    wine: str | None
    env: dict
    scratch: Path
    fault_library: Path | None = None


# --- comparing -------------------------------------------------------------------


def split_lines(data: bytes) -> list[bytes]:
    """Lines with their line ends; only LF ends a line, a CR stays part of it."""
    return re.findall(rb"[^\n]*\n|[^\n]+$", data)


def first_difference(what: str, expected: bytes, got: bytes) -> str:
    exp_lines, got_lines = split_lines(expected), split_lines(got)
    for n, (e, g) in enumerate(zip(exp_lines, got_lines), start=1):
        if e != g:
            return f"{what}: line {n} differs\n    expected {e!r}\n    got      {g!r}"
    n = min(len(exp_lines), len(got_lines)) + 1
    if len(exp_lines) > len(got_lines):
        return f"{what}: line {n} missing\n    expected {exp_lines[n - 1]!r}\n    got      end of data"
    return f"{what}: line {n} not expected\n    expected end of data\n    got      {got_lines[n - 1]!r}"


def compare(what: str, expected: bytes, got: bytes, problems: list[str]) -> None:
    if expected != got:
        problems.append(first_difference(what, expected, got))


# --- running ---------------------------------------------------------------------


def as_nobody(cmd: list[str]) -> list[str]:
    if os.geteuid() != 0:
        return cmd  # an ordinary user is bound by file permissions already
    if shutil.which("setpriv") is None:
        raise CaseError("setpriv is missing: install util-linux")
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *cmd]


def reachable_by_others(path: Path) -> bool:
    for p in [path, *path.parents]:
        if not os.stat(p).st_mode & stat.S_IXOTH:
            return False
    return True


def collect(stream, into: list[bytes]) -> threading.Thread:
    def pump():
        while chunk := stream.read(65536):
            into.append(chunk)
        stream.close()

    t = threading.Thread(target=pump, daemon=True)
    t.start()
    return t


def blocked_writing_pipe(pid: int, pipe: str) -> bool:
    """True while a thread of the process sleeps in write() on the given pipe
    (its standard output, whatever descriptor number the thread uses)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tasks:
        try:
            fields = Path(f"/proc/{pid}/task/{tid}/syscall").read_text().split()
            if len(fields) >= 2 and fields[0] == "1" and os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}") == pipe:
                return True
        except (OSError, ValueError):
            continue
    return False


def open_into(cwd: Path, mode: str, files: contextlib.ExitStack):
    """The file of an "into:NAME" mode, opened as a shell's `> NAME` opens it
    (created or truncated) before the program starts; None for other modes."""
    target = into_target(mode)
    if target is None:
        return None
    try:
        return files.enter_context(open(cwd / target, "wb"))
    except OSError as e:
        raise CaseError(f"{mode}: the redirection fails, the program would not start: {e}") from None


def run_holding_between_passes(cmd, cwd: Path, env, stderr_mode: str, replacement: bytes) -> Run:
    """Runs with standard output on a nearly full pipe: the banner fits, the
    end-of-scan line does not, so the program waits right after its first
    pass. The pedigree is then rewritten in place and the pipe drained: the
    second pass reads the new content."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), PIPE_SIZE)
    filler = b"#" * (PIPE_SIZE - 64)  # leaves room for the banner line alone
    os.write(write_end, filler)
    pipe = f"pipe:[{os.fstat(write_end).st_ino}]"
    with contextlib.ExitStack() as files:
        err_file = open_into(cwd, stderr_mode, files)
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=write_end,
                                stderr=err_file or subprocess.PIPE)
    os.close(write_end)
    err: list[bytes] = []
    err_thread = collect(proc.stderr, err) if proc.stderr else None
    deadline = time.monotonic() + RUN_LIMIT_SECONDS
    held = False
    while proc.poll() is None and time.monotonic() < deadline:
        if blocked_writing_pipe(proc.pid, pipe):
            held = True
            break
        time.sleep(0.005)
    if held:
        with open(cwd / PEDIGREE, "r+b") as f:
            f.write(replacement)
            f.truncate()
    out: list[bytes] = []
    with os.fdopen(read_end, "rb") as r:
        out_thread = collect(r, out)
        status = wait(proc)
        out_thread.join()
    if err_thread:
        err_thread.join()
    data = b"".join(out)
    note = "" if held else "the program never waited between its passes; the pedigree was not replaced"
    if data.startswith(filler):
        data = data[len(filler):]
    return Run(status, data, b"".join(err), note=note)


def wait(proc: subprocess.Popen) -> int | None:
    try:
        return proc.wait(timeout=RUN_LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def run_program(cmd, cwd: Path, env, mode: str, stderr_mode: str, capture_file: Path) -> Run:
    """Runs with no arguments and stdin from /dev/null; stdout on a pipe, in
    a file, on /dev/full, in one file with stderr, or into a file of the case
    folder, as the mode says; stderr on a pipe or into a file of the folder."""
    with contextlib.ExitStack() as files:
        out = open_into(cwd, mode, files)  # stdout's redirection first, as in `> A 2> B`
        if out is None and mode != "pipe":
            out = files.enter_context(open("/dev/full" if mode == "full" else capture_file, "wb"))
        err = subprocess.STDOUT if mode == "merged" else open_into(cwd, stderr_mode, files)
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out or subprocess.PIPE,
                             stderr=err or subprocess.PIPE)
        try:
            got_out, got_err = p.communicate(timeout=RUN_LIMIT_SECONDS)
            status = p.returncode
        except subprocess.TimeoutExpired:
            p.kill()
            got_out, got_err = p.communicate()
            status = None
    if mode in ("file", "merged"):
        got_out = capture_file.read_bytes()
    if mode == "merged":
        return Run(status, b"", b"", merged=got_out)
    return Run(status, got_out or b"", got_err or b"")


# --- one case --------------------------------------------------------------------


def own_dirs(case_dir: Path, opts: CaseOptions) -> list[Path]:
    """A case's folder, then its fixtures, the first listed first."""
    return [case_dir] + [FIXTURES_DIR / name for name in opts.fixtures]


class Case:
    def __init__(self, case_dir: Path, setting: Setting):
        self.dir = case_dir
        self.name = case_dir.name
        self.s = setting
        self.opts = CaseOptions.load(case_dir, setting.rules)
        self.work = setting.scratch / self.name
        self.generated = setting.scratch / (self.name + ".generated")
        self.capture = setting.scratch / (self.name + ".stdout")

    def skip_reason(self) -> str | None:
        if self.s.wine and self.opts.skip_wine:
            return f"under Wine: {self.opts.skip_wine}"
        return None

    def input_dirs(self) -> list[Path]:
        """Where the pedigree and old/ are looked for: the case, then its fixtures."""
        return own_dirs(self.dir, self.opts)

    def expectation_dirs(self) -> list[Path]:
        """The generated files first, then the case, its fixtures, and what
        the case it is like expects, the same way, in turn."""
        dirs = [self.generated]
        case_dir, opts, seen = self.dir, self.opts, []
        while True:
            seen.append(case_dir.name)
            for d in own_dirs(case_dir, opts):
                dirs += [d / "expected" / self.s.rules, d / "expected" / "common"]
            if not opts.like:
                return dirs
            if opts.like in seen:
                raise CaseError(f"like goes round in a circle: {' -> '.join(seen + [opts.like])}")
            case_dir = CASES_DIR / opts.like
            if not case_dir.is_dir():
                raise CaseError(f"like: no case {opts.like}")
            opts = CaseOptions.load(case_dir, self.s.rules)

    def expected(self, name: str) -> bytes | None:
        for d in self.expectation_dirs():
            if (d / name).is_file():
                return (d / name).read_bytes()
        return None

    def prepare(self) -> dict[str, bytes]:
        for p in (self.work, self.generated):
            if p.exists():
                make_removable(p)
                shutil.rmtree(p)
        self.work.mkdir(parents=True)
        self.generated.mkdir()
        pedigree = next((d / PEDIGREE for d in self.input_dirs() if (d / PEDIGREE).exists()), None)
        if pedigree:
            shutil.copyfile(pedigree, self.work / PEDIGREE)
        old_files: dict[str, Path] = {}
        for d in self.input_dirs():
            if (d / "old").is_dir():
                for f in (d / "old").iterdir():
                    old_files.setdefault(f.name, f)
        old = {}
        for name, f in sorted(old_files.items()):
            shutil.copyfile(f, self.work / name)
            old[name] = f.read_bytes()
        if (self.dir / "setup.py").exists():
            done = subprocess.run([sys.executable, str(self.dir / "setup.py"), self.s.rules, str(self.generated)],
                                  cwd=self.work, capture_output=True)
            if done.returncode != 0:
                raise CaseError("setup.py failed:\n" + done.stderr.decode(errors="replace"))
        if self.opts.user:
            os.chmod(self.work, 0o777)
            if not reachable_by_others(self.work):
                raise CaseError(f"{self.work} cannot be reached by nobody; give a scratch folder under /tmp")
        return old

    def environment(self) -> dict:
        """The run's environment; with a fault, the library that plays it preloaded."""
        fault = self.opts.fault
        if fault is None:
            return self.s.env
        if self.s.fault_library is None:
            raise CaseError("the case needs the fault library: give --fault-library")
        env = dict(self.s.env)
        env["LD_PRELOAD"] = str(self.s.fault_library)
        env["MORVAK_FAULT_OP"] = fault["op"]
        env["MORVAK_FAULT_FILE"] = fault["file"]
        env["MORVAK_FAULT_COUNT"] = str(fault.get("count", 1))
        env["MORVAK_FAULT_ERRNO"] = str(fault.get("errno", 5))
        # A sanitizer build wants its runtime first; the library only wraps calls.
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        return env

    def command(self) -> list[str]:
        cmd = [self.s.wine, str(self.s.program)] if self.s.wine else [str(self.s.program)]
        return as_nobody(cmd) if self.opts.user else cmd

    def run(self) -> list[str]:
        old = self.prepare()
        names_before = set(os.listdir(self.work))
        cmd = self.command()
        env = self.environment()
        if self.opts.after_scan:
            r = run_holding_between_passes(cmd, self.work, env, self.opts.stderr,
                                           (self.dir / self.opts.after_scan).read_bytes())
        else:
            r = run_program(cmd, self.work, env, self.opts.stdout, self.opts.stderr, self.capture)
        return self.check(r, old, names_before)

    def check(self, r: Run, old: dict[str, bytes], names_before: set[str]) -> list[str]:
        problems: list[str] = []
        if r.note:
            problems.append(r.note)
        if r.status is None:
            problems.append(f"the program did not end within {RUN_LIMIT_SECONDS} s")
        elif r.status != self.opts.status:
            problems.append(f"exit status: expected {self.opts.status}, got {r.status}")
        # A stream redirected into an output file is checked as that file.
        if self.opts.stdout == "merged":
            self.compare_stream("merged", r.merged, problems)
        else:
            if self.opts.stdout in ("pipe", "file"):
                self.compare_stream("stdout", r.stdout, problems)
            if self.opts.stderr == "pipe":
                compare("stderr", self.expected("stderr") or b"", r.stderr, problems)
        for name in OUTPUT_FILES:
            self.check_output_file(name, old, problems)
        created = set(os.listdir(self.work)) - names_before - set(OUTPUT_FILES)
        if created:
            problems.append(f"files not expected in the folder: {sorted(created)}")
        return problems

    def compare_stream(self, name: str, got: bytes, problems: list[str]) -> None:
        want = self.expected(name)
        if want is None:
            raise CaseError(f"no expected/{{common,{self.s.rules}}}/{name}")
        compare(name, want, got, problems)

    def check_output_file(self, name: str, old: dict[str, bytes], problems: list[str]) -> None:
        path = self.work / name
        policy = self.opts.files.get(name)
        want = None if policy else self.expected(name)
        if policy is None and want is None:
            if name in self.opts.into_targets():
                raise CaseError(f"{name} receives a stream: give expected/{{common,{self.s.rules}}}/{name}")
            policy = "unchanged" if name in old else "absent"
        if policy == "ignore":
            return
        if policy == "unchanged":
            if name not in old:
                raise CaseError(f"{name} is to stay unchanged, but old/ has none")
            if not path.is_file():
                problems.append(f"{name}: must be unchanged, but is gone")
            else:
                compare(f"{name} (must be unchanged)", old[name], path.read_bytes(), problems)
            return
        if policy == "absent":
            if os.path.lexists(path):
                problems.append(f"{name}: must not exist, but does")
            return
        if not path.is_file():
            problems.append(f"{name}: expected a file, found none")
        else:
            compare(name, want, path.read_bytes(), problems)

    def clean(self) -> None:
        for p in (self.work, self.generated, self.capture):
            if p.is_dir():
                make_removable(p)
                shutil.rmtree(p)
            elif os.path.lexists(p):
                p.unlink()


def make_removable(root: Path) -> None:
    # A case may leave an unreadable file or folder behind.
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = Path(dirpath) / n
            if not p.is_symlink():
                os.chmod(p, 0o700)


# --- Wine ------------------------------------------------------------------------


def start_wine(env: dict) -> tuple[str | None, str]:
    """Finds Wine and starts its prefix once, with all its chatter discarded
    (a first run in a new prefix would print to the program's stderr).
    Returns the loader to run the program with, or None and the reason."""
    wine = shutil.which("wine")
    if wine is None or not (Path("/usr/lib/wine/wine64").exists() or shutil.which("wine64")):
        return None, "Wine is missing: install it with `sudo apt-get install wine wine64` (or run tools/deps.sh windows)"
    prefix = Path(env["WINEPREFIX"])
    prefix.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([wine, "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        return None, f"wineboot failed (status {done.returncode}) for the prefix {prefix}"
    return wine, ""


def stop_wineserver(env: dict) -> None:
    server = shutil.which("wineserver")
    if server:
        subprocess.run([server, "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# --- main ------------------------------------------------------------------------


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--program", required=True, type=Path, help="the program to test")
    ap.add_argument("--rules", required=True, choices=RULES, help="the rules the program was built with")
    ap.add_argument("--wine", action="store_true", help="run the program (a Windows .exe) under Wine")
    ap.add_argument("--fault-library", type=Path, help="the library that plays refused system calls (LD_PRELOAD)")
    ap.add_argument("--case", nargs="+", metavar="NAME", help="run only these cases")
    ap.add_argument("--scratch", type=Path, help="folder for the case folders (default: a new one under /tmp)")
    ap.add_argument("--keep", action="store_true", help="keep every case folder (failed ones are always kept)")
    return ap.parse_args(argv)


def give_up(message: str) -> int:
    print(f"run_cases: {message}", file=sys.stderr)
    print("0 passed, 1 failed, 0 skipped")
    return 1


def main(argv=None) -> int:
    args = parse_args(argv)
    sys.stdout.reconfigure(line_buffering=True)
    program = args.program.resolve()
    if not program.is_file():
        hint = "build it with `make windows`" if args.wine else "build it first"
        return give_up(f"no program at {program}: {hint}")

    env = dict(os.environ)
    wine = None
    if args.wine:
        env["WINEDEBUG"] = "-all"
        env.setdefault("WINEPREFIX", str(program.parent / "wineprefix"))
        wine, why = start_wine(env)
        if wine is None:
            return give_up(why)

    names = args.case or sorted(p.name for p in CASES_DIR.iterdir() if p.is_dir())
    missing = [n for n in names if not (CASES_DIR / n).is_dir()]
    if missing:
        return give_up(f"no such case: {', '.join(missing)}")

    own_scratch = args.scratch is None
    scratch = Path(tempfile.mkdtemp(prefix="morvak-e2e-")) if own_scratch else args.scratch.resolve()
    scratch.mkdir(parents=True, exist_ok=True)
    os.chmod(scratch, 0o755)  # the cases run as nobody must reach their folders
    fault_library = args.fault_library.resolve() if args.fault_library else None
    setting = Setting(program, args.rules, wine, env, scratch, fault_library)

    passed = failed = skipped = 0
    kept_any = False
    try:
        for name in names:
            case = None
            try:
                case = Case(CASES_DIR / name, setting)
                reason = case.skip_reason()
                if reason:
                    print(f"SKIP {name}: {reason}")
                    skipped += 1
                    continue
                problems = case.run()
            except CaseError as e:
                problems = [f"case error: {e}"]
            if problems:
                failed += 1
                kept_any = True
                print(f"FAIL {name}")
                for p in problems:
                    print("  " + p.replace("\n", "\n  "))
                if case is not None:
                    print(f"  (case folder kept: {case.work})")
            else:
                passed += 1
                print(f"PASS {name}")
                if not args.keep:
                    case.clean()
    finally:
        if wine:
            stop_wineserver(env)
        if own_scratch and not kept_any and not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)

    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
