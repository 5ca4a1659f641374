# 1000 records of 25 bytes: the scan takes four reads and the end, so the
# seventh read is the second of the second pass.
lines = [b"%4d %3d %3d %4d 1990 1 0.0\n" % (k, max(k - 2, 0), max(k - 1, 0) if k > 2 else 0, 100 + k)
         for k in range(1, 1001)]
data = b"".join(lines)
assert 3 * 8192 < len(data) < 4 * 8192
with open("PrunedPedFile1.dat", "wb") as f:
    f.write(data)
