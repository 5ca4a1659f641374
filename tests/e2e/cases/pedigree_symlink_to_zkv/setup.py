import os
os.rename("PrunedPedFile1.dat", "taldrex.zkv")
os.symlink("taldrex.zkv", "PrunedPedFile1.dat")
