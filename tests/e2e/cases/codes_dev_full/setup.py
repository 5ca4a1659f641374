import os
os.symlink("/dev/full", "taldrex.codes")
