"""Reads files the program wrote with readers it did not write, for the tests.

    readback.py TOOLS_DIR LIST

Each line of LIST is "<kind> <input> <out>", tab-separated:
  tiff      an OME-TIFF, read by tifffile, its OME-XML by ElementTree
  sequence  a recording's base name, read by tools/read_sequence.py
  manifest  a FLIM scan manifest, read by json
For each, <out>.pixels gets the array (C order, little-endian) and <out>.txt
one fact a line, fields tab-separated; a reader that fails writes
"error<TAB><why>" and the others go on.
"""
import json
import sys
import traceback
import xml.etree.ElementTree as ET

import numpy as np
import tifffile


def local(tag):
    return tag.rsplit("}", 1)[-1]


def tiff_facts(path, out):
    facts = []
    with tifffile.TiffFile(path) as tif:
        facts.append(("bigtiff", int(tif.is_bigtiff)))
        facts.append(("ome", int(tif.is_ome)))
        facts.append(("pages", len(tif.pages)))
        series = tif.series[0]
        facts.append(("axes", series.axes))
        data = series.asarray()
        facts.append(("shape",) + tuple(data.shape))
        facts.append(("dtype", str(data.dtype)))
        data.astype(data.dtype.newbyteorder("<")).tofile(out + ".pixels")
        root = ET.fromstring(tif.ome_metadata)
    facts.append(("root", local(root.tag)))
    for parent in root.iter():
        for child in parent:
            facts.append(("child", local(parent.tag), local(child.tag), child.attrib.get("ID", "")))
    for element in root.iter():
        name = local(element.tag)
        if name == "Pixels":
            for key, value in element.attrib.items():
                facts.append(("pixels", key, value))
        elif name == "AnnotationRef":
            facts.append(("annotationref", element.attrib["ID"]))
        elif name == "MapAnnotation":
            for m in element.iter():
                if local(m.tag) == "M":
                    facts.append(("map", element.attrib.get("Namespace", ""), m.attrib["K"], m.text or ""))
        elif name.startswith("ModuloAlong"):
            facts.append(("modulo", name) + tuple(f"{k}={v}" for k, v in sorted(element.attrib.items())))
        elif name == "Label":
            facts.append(("label", element.text))
    return facts


def sequence_facts(base, out):
    frames, numbers = read_sequence(base)
    frames.astype(frames.dtype.newbyteorder("<")).tofile(out + ".pixels")
    facts = [("shape",) + tuple(frames.shape), ("dtype", str(frames.dtype))]
    if numbers is not None:
        facts += [("number", int(n)) for n in numbers]
    return facts


def manifest_facts(path, out):
    with open(path, encoding="utf-8") as f:
        m = json.load(f)
    facts = [(key, json.dumps(m[key])) for key in m if key not in ("settings", "steps")]
    facts += [("setting", key, json.dumps(value)) for key, value in m["settings"].items()]
    for s in m["steps"]:
        plane = "null" if s["stackPlane"] is None else s["stackPlane"]
        facts.append(("step", s["step"], s["coarseShift"], s["finePosition"], repr(float(s["gateShiftPs"])),
                      repr(float(s["gateDelayPs"])), s["framesAsked"], s["frames"], plane, s["baseName"])
                     + tuple(s["files"]))
    return facts


if __name__ == "__main__":
    sys.path.insert(0, sys.argv[1])
    from read_sequence import read_sequence

    readers = {"tiff": tiff_facts, "sequence": sequence_facts, "manifest": manifest_facts}
    for line in open(sys.argv[2], encoding="utf-8").read().splitlines():
        kind, source, out = line.split("\t")
        try:
            facts = readers[kind](source, out)
        except Exception:
            facts = [("error", traceback.format_exc().replace("\n", " | "))]
        with open(out + ".txt", "w", encoding="utf-8") as f:
            for fact in facts:
                f.write("\t".join(str(x) for x in fact) + "\n")
