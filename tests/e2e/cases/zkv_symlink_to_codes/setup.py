import os
os.symlink("taldrex.codes", "taldrex.zkv")
