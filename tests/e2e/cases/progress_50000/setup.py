"""Writes the pedigree of 50000 records and, into the folder given, the two
output files that the run must produce: every gamete's diagonal line, with
the parent, pair and diagonal lines of animals 12, 13 and 50000."""
import sys
from pathlib import Path

rules, generated = sys.argv[1], Path(sys.argv[2])
n = 50000
with open("PrunedPedFile1.dat", "w", newline="\n") as f:
    for k in range(1, n):
        f.write(f"{k} 0 0 {k} 0 0 0.0\n")
    f.write(f"{n} 12 13 {n} 0 0 0.0\n")

end = "\r\n" if rules == "windows" else "\n"
logdet = {"windows": "  -1.3862943611198906      -0.60205998296730245     ",
          "gnulinux": " -1.386294361119891 -0.6020599829673025"}[rules]
parents = {2 * n - 1: (23, 24), 2 * n: (25, 26)}  # gametes of animal 50000 and their parents' gametes
pairs = {24: 0.5, 26: 0.5}                        # animals 12 and 13 have one offspring gamete each
diag = {23: 1.5, 24: 1.5, 25: 1.5, 26: 1.5, 2 * n - 1: 2.0, 2 * n: 2.0}
zkv = [logdet + end]
codes = []
for i in range(1, 2 * n + 1):
    animal = (i + 1) // 2
    codes.append("%8d%15d%s" % (i, animal * 10 + 2 - i % 2, end))
    for row in parents.get(i, ()):
        zkv.append("%8d%8d%16.8f%s" % (row, i, -1.0, end))
    if i in pairs:
        zkv.append("%8d%8d%16.8f%s" % (i - 1, i, pairs[i], end))
    zkv.append("%8d%8d%16.8f%s" % (i, i, diag.get(i, 1.0), end))
(generated / "taldrex.zkv").write_text("".join(zkv), newline="")
(generated / "taldrex.codes").write_text("".join(codes), newline="")
