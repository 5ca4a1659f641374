import os
os.link("PrunedPedFile1.dat", "taldrex.codes")
