#!/usr/bin/env python3
"""Benchmark of morvakelstrand: wall time and peak memory against a floor.

For each pedigree size N it generates a pedigree with gen_pedigree, runs the
program several times in a scratch folder and compares it with the floor,
the cost of the I/O the program cannot avoid: reading the input twice (cat to
/dev/null) plus writing the same number of output bytes in 1 MiB blocks,
without fsync, as the program does. Peak memory is compared with the tables'
88*N+52 bytes.

With --compare OTHER it also runs a second build of the program, run for
run alternately with the first in the same folder, and gives the ratio of
the two medians and whether both wrote the same bytes.

It reports and checks budgets but does not gate: the exit status is 0 unless
a run of the program fails (1) or the benchmark cannot be set up (2).
"""

import argparse
import hashlib
import os
import statistics
import sys
import time

PEDIGREE = "PrunedPedFile1.dat"
OUTPUTS = ("taldrex.zkv", "taldrex.codes")
STDOUT_NAME = "stdout.txt"
STDERR_NAME = "stderr.txt"
FLOOR_NAME = "floor.out"
COMPLETION_LINE = '"Gametic inverse" complete'

BLOCK = 1 << 20
SLACK = 16 << 20          # allowance beyond the tables: runtime, buffers, code
TIME_LIMIT = 2.0          # time / floor at the largest N
TIME_AIM = 1.3
SCALING_LIMIT = 0.25      # ns/animal growth from the smallest to the largest N


def table_bytes(n):
    return 88 * n + 52


class RunFailed(Exception):
    pass


class SetupFailed(Exception):
    pass


def spawn(argv, cwd, stdout_path, stderr_path=os.devnull):
    """Runs argv in cwd; returns (wall seconds, exit status, peak RSS bytes).

    The child is reaped with wait4 so that its own rusage is at hand. Its
    ru_maxrss cannot be smaller than this interpreter's RSS at the fork (the
    kernel carries the pre-exec high-water mark over), which spawn_baseline
    measures.
    """
    start = time.perf_counter_ns()
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            out = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            err = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(out, 1)
            os.dup2(err, 2)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    _, status, rusage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e9
    return wall, os.waitstatus_to_exitcode(status), rusage.ru_maxrss * 1024


def spawn_baseline(cwd):
    """Peak RSS reported for a program that uses almost nothing."""
    true = "/bin/true" if os.path.exists("/bin/true") else "/usr/bin/true"
    return spawn([true], cwd, os.devnull)[2]


def remove_if_present(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def tail(path, limit=2000):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, file_size(path) - limit))
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def generate(generator, n, start_value, folder):
    argv = [generator, str(n)] + ([str(start_value)] if start_value is not None else [])
    err = os.path.join(folder, "gen_stderr.txt")
    wall, status, _ = spawn(argv, folder, os.path.join(folder, PEDIGREE), err)
    if status != 0:
        raise SetupFailed(f"generator exited with status {status}: {tail(err).strip()}")
    return wall


def run_program(program, folder):
    """One run on fresh output files; returns (wall, peak RSS, output bytes)."""
    for name in OUTPUTS:
        remove_if_present(os.path.join(folder, name))
    os.sync()  # start every timed run with no dirty pages left by the last
    out = os.path.join(folder, STDOUT_NAME)
    err = os.path.join(folder, STDERR_NAME)
    wall, status, rss = spawn([program], folder, out, err)
    if status != 0:
        raise RunFailed(f"exit status {status}\n--- stderr:\n{tail(err)}\n--- stdout:\n{tail(out)}")
    if COMPLETION_LINE not in tail(out):
        raise RunFailed(f"no completion line\n--- stderr:\n{tail(err)}\n--- stdout:\n{tail(out)}")
    sizes = {name: file_size(os.path.join(folder, name)) for name in OUTPUTS + (STDOUT_NAME,)}
    return wall, rss, sizes


def output_digest(folder):
    h = hashlib.sha256()
    for name in OUTPUTS + (STDOUT_NAME,):
        with open(os.path.join(folder, name), "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
    return h.hexdigest()


def time_read_twice(folder):
    path = os.path.join(folder, PEDIGREE)
    wall, status, _ = spawn(["/bin/cat", path, path], folder, os.devnull)
    if status != 0:
        raise SetupFailed(f"cat exited with status {status}")
    return wall


def time_write(folder, nbytes, block=bytes(BLOCK)):
    path = os.path.join(folder, FLOOR_NAME)
    remove_if_present(path)
    os.sync()
    view = memoryview(block)
    start = time.perf_counter_ns()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        left = nbytes
        while left > 0:
            left -= os.write(fd, view[: min(left, BLOCK)])
    finally:
        os.close(fd)
    wall = (time.perf_counter_ns() - start) / 1e9
    remove_if_present(path)
    return wall


def measure(args, n):
    folder = os.path.join(args.scratch, f"n{n}")
    os.makedirs(folder, exist_ok=True)
    gen_wall = generate(args.generator, n, args.start_value, folder)
    baseline = spawn_baseline(folder)
    walls, rsss, reads, writes, other_walls = [], [], [], [], []
    sizes = None
    digest = other_digest = None
    for k in range(args.runs):
        # The compared build goes first in every other round, so neither
        # always meets the caches the other left.
        if args.compare and k % 2 == 1:
            other_walls.append(run_program(args.compare, folder)[0])
            other_digest = output_digest(folder)
        wall, rss, sizes = run_program(args.program, folder)
        if args.compare:
            digest = output_digest(folder)
        walls.append(wall)
        rsss.append(rss)
        if args.compare and k % 2 == 0:
            other_walls.append(run_program(args.compare, folder)[0])
            other_digest = output_digest(folder)
        reads.append(time_read_twice(folder))
        writes.append(time_write(folder, sum(sizes.values())))
    result = {
        "n": n,
        "gen_wall": gen_wall,
        "walls": walls,
        "wall": statistics.median(walls),
        "rss": max(rsss),
        "baseline_rss": baseline,
        "input": file_size(os.path.join(folder, PEDIGREE)),
        "sizes": sizes,
        "output": sum(sizes.values()),
        "read2": statistics.median(reads),
        "write": statistics.median(writes),
        "floors": [r + w for r, w in zip(reads, writes)],
    }
    if args.compare:
        result["other_walls"] = other_walls
        result["other_wall"] = statistics.median(other_walls)
        result["same_bytes"] = digest == other_digest
    result["floor"] = result["read2"] + result["write"]
    result["ratio"] = result["wall"] / result["floor"] if result["floor"] > 0 else float("inf")
    result["ns_per_animal"] = result["wall"] * 1e9 / n if n > 0 else float("nan")
    if not args.keep:
        for name in (PEDIGREE, STDOUT_NAME, STDERR_NAME, "gen_stderr.txt") + OUTPUTS:
            remove_if_present(os.path.join(folder, name))
        try:
            os.rmdir(folder)
        except OSError:
            pass
    return result


def mib(nbytes):
    return f"{nbytes / (1 << 20):.1f} MiB"


def print_result(r):
    n = r["n"]
    s = r["sizes"]
    runs = " ".join(f"{w:.3f}" for w in r["walls"])
    print(f"N = {n}")
    print(f"  input            {r['input']:>14} bytes   (generated in {r['gen_wall']:.2f} s)")
    print(f"  output           {r['output']:>14} bytes   "
          f"(zkv {s['taldrex.zkv']}, codes {s['taldrex.codes']}, stdout {s[STDOUT_NAME]})")
    print(f"  wall time        {r['wall']:>14.3f} s       median of: {runs}")
    print(f"  per animal       {r['ns_per_animal']:>14.1f} ns")
    print(f"  floor            {r['floor']:>14.3f} s       "
          f"read twice {r['read2']:.3f} s + write {r['write']:.3f} s; "
          f"per run: {' '.join(f'{f:.3f}' for f in r['floors'])}")
    print(f"  time / floor     {r['ratio']:>14.2f}")
    print(f"  peak RSS         {r['rss']:>14} bytes   ({mib(r['rss'])}; "
          f"a trivial child reports {mib(r['baseline_rss'])})")
    print(f"  tables 88N+52    {table_bytes(n):>14} bytes   ({mib(table_bytes(n))}; "
          f"peak is {r['rss'] - table_bytes(n):+d} bytes beyond)")
    print(f"  budget +16 MiB   {table_bytes(n) + SLACK:>14} bytes")
    if "other_wall" in r:
        others = " ".join(f"{w:.3f}" for w in r["other_walls"])
        print(f"  compared build   {r['other_wall']:>14.3f} s       median of: {others}")
        print(f"  ratio            {r['wall'] / r['other_wall']:>14.3f}         (this build / compared build; "
              f"{'the same' if r['same_bytes'] else 'DIFFERENT'} output bytes)")
    print()


def verdict(ok):
    return "PASS" if ok else "FAIL"


def check_budgets(results):
    print("Budgets")
    largest = max(results, key=lambda r: r["n"])
    smallest = min(results, key=lambda r: r["n"])
    ratio = largest["ratio"]
    aim = "aim met" if ratio <= TIME_AIM else "aim not met"
    print(f"  {verdict(ratio <= TIME_LIMIT)}  time at N={largest['n']}: {ratio:.2f} x floor, "
          f"limit {TIME_LIMIT} ({aim}: {TIME_AIM})")
    if largest is smallest:
        print("  SKIP  scaling: needs two sizes")
    else:
        growth = largest["ns_per_animal"] / smallest["ns_per_animal"] - 1.0
        print(f"  {verdict(growth <= SCALING_LIMIT)}  scaling: {largest['ns_per_animal']:.1f} ns/animal "
              f"at N={largest['n']} vs {smallest['ns_per_animal']:.1f} at N={smallest['n']}: "
              f"{growth * 100:+.1f}%, limit +{SCALING_LIMIT * 100:.0f}%")
    for r in results:
        budget = table_bytes(r["n"]) + SLACK
        print(f"  {verdict(r['rss'] <= budget)}  peak RSS at N={r['n']}: {r['rss']} <= {budget} bytes")


def parse_sizes(text):
    sizes = []
    for part in text.replace(",", " ").split():
        value = int(part)
        if value < 1:
            raise argparse.ArgumentTypeError(f"size must be positive: {part}")
        sizes.append(value)
    if not sizes:
        raise argparse.ArgumentTypeError("no sizes given")
    return sizes


def parse_args(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", default=os.path.join(root, "build", "linux", "morvakelstrand"),
                   help="the Linux program to measure (default: %(default)s)")
    p.add_argument("--generator", default=os.path.join(root, "build", "linux", "gen_pedigree"),
                   help="the pedigree generator binary (default: %(default)s)")
    p.add_argument("--sizes", type=parse_sizes, default=[100000, 1000000, 10000000],
                   help="numbers of animals, comma or blank separated (default: 100000,1000000,10000000)")
    p.add_argument("--runs", type=int, default=3, help="runs per size (default: %(default)s)")
    p.add_argument("--scratch", default="/tmp/morvak-bench",
                   help="scratch folder, created or reused (default: %(default)s)")
    p.add_argument("--start-value", type=int, default=None,
                   help="fixed random state for the generator (default: the generator's own)")
    p.add_argument("--keep", action="store_true", help="keep the generated and written files")
    p.add_argument("--compare", default=None,
                   help="another build of the program, run alternately with the first, for the ratio")
    args = p.parse_args(argv)
    if args.runs < 1:
        p.error("--runs must be at least 1")
    args.program = os.path.abspath(args.program)
    args.generator = os.path.abspath(args.generator)
    args.scratch = os.path.abspath(args.scratch)
    if args.compare:
        args.compare = os.path.abspath(args.compare)
    return args


def main(argv):
    args = parse_args(argv)
    for label, path in (("program", args.program), ("generator", args.generator), ("compared build", args.compare)):
        if path is None:
            continue
        if not os.access(path, os.X_OK):
            print(f"run_bench: {label} not found or not executable: {path}", file=sys.stderr)
            return 2
    os.makedirs(args.scratch, exist_ok=True)
    print(f"program   {args.program}")
    if args.compare:
        print(f"compared  {args.compare}")
    print(f"scratch   {args.scratch}, {args.runs} runs per size, {os.cpu_count()} cores")
    print()
    results = []
    try:
        for n in args.sizes:
            results.append(measure(args, n))
            print_result(results[-1])
            sys.stdout.flush()
    except RunFailed as failure:
        print(f"run_bench: the program failed at N={n}: {failure}", file=sys.stderr)
        return 1
    except (SetupFailed, OSError) as failure:
        print(f"run_bench: cannot measure N={n}: {failure}", file=sys.stderr)
        return 2
    check_budgets(results)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
