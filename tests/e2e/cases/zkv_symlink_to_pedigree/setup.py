import os
os.symlink("PrunedPedFile1.dat", "taldrex.zkv")
