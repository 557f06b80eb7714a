#!/usr/bin/python3
"""Python's zipfile at level 5 with the packager's exclusions.
Usage: pyzip.py SRC OUT.zip (SRC a directory or a file)"""
import os
import sys
import zipfile

EXCLUDED = {".git", "node_modules", ".skyvane", "__pycache__", ".next"}
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=5) as zf:
    if not os.path.isdir(src):
        zf.write(src, os.path.basename(src))
    else:
        for d, dirs, files in os.walk(src):
            dirs[:] = sorted(x for x in dirs if x not in EXCLUDED)
            for f in sorted(files):
                p = os.path.join(d, f)
                zf.write(p, os.path.relpath(p, src))
