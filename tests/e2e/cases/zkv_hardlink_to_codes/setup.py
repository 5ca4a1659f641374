import os
os.link("taldrex.codes", "taldrex.zkv")
