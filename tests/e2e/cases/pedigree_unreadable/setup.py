import os
os.chmod("PrunedPedFile1.dat", 0)
