import os
os.mkdir("taldrex.zkv")
