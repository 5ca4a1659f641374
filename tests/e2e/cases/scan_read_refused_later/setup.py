"""600 founders, over 8192 bytes: the reader's second refill is refused."""
with open("PrunedPedFile1.dat", "w", newline="\n") as f:
    for k in range(1, 601):
        f.write(f"{k} 0 0 {1000 + k} 0 0 0.0\n")
