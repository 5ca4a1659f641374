# Record 1 is padded with blanks so that "0.5" of record 3 is split after "0." at byte 8192:
# the scan reads 8192 bytes, 2 bytes and the end; the second pass 8192 bytes, then the refusal.
first = b"1 0 0 101 1990 1 0.0"
rest = b"2 0 0 102 1990 2 0.0\n3 1 2 103 1993 1 0."
pad = 8192 - len(first) - 1 - len(rest)
data = first + b" " * pad + b"\n" + rest + b"5\n"
assert data.index(b"0.5") + 2 == 8192
with open("PrunedPedFile1.dat", "wb") as f:
    f.write(data)
