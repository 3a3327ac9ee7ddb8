"""Reads the FLIM results the program exported, with readers it did not write.

    readback.py KIND INPUT OUT

KIND "tiff": INPUT read by tifffile; OUT.txt gets "dtype", "shape", "pages"
and "description" lines, OUT.values the array as little-endian float32.
KIND "csv": INPUT read by Python's csv module after its '#' lines; OUT.txt
gets "comment" lines, a "header" line and one "row" line per data row,
fields tab-separated.
"""
import csv
import sys

import numpy as np
import tifffile


def tiff(path, out):
    with tifffile.TiffFile(path) as tif:
        data = tif.asarray()
        page = tif.pages[0]
        lines = [("dtype", str(data.dtype)), ("shape",) + tuple(data.shape), ("pages", len(tif.pages)),
                 ("description", page.description)]
    data.astype("<f4").tofile(out + ".values")
    return lines


def table(path, out):
    lines = []
    with open(path, newline="", encoding="utf-8") as f:
        text = f.read().splitlines()
    lines += [("comment", line[1:].strip()) for line in text if line.startswith("#")]
    rows = list(csv.reader(line for line in text if not line.startswith("#")))
    lines.append(("header",) + tuple(rows[0]))
    lines += [("row",) + tuple(r) for r in rows[1:]]
    return lines


kind, path, out = sys.argv[1:4]
facts = {"tiff": tiff, "csv": table}[kind](path, out)
with open(out + ".txt", "w", encoding="utf-8") as f:
    for fact in facts:
        f.write("\t".join(str(v) for v in fact) + "\n")
