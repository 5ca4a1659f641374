import os
os.mkdir("PrunedPedFile1.dat")
