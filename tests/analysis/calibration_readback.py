"""Reads a FLIM calibration file the program saved, with Python's json, base64
and struct modules alone, as the file's description in calibrationfile.h says.

    calibration_readback.py INPUT OUT

OUT gets tab-separated lines:
  "format" and "version" lines;
  "number NAME VALUE" for referenceLifetimeNs, periodPs and response.*;
  "delay K VALUE" a gate delay; "setting KEY VALUE" a setting, in order;
  "hotPixels N" (the field) and "hotCounted N" (the 1s of the hot map);
  "row MAP Y V0 V1 ..." each map's rows, pixel (x, y) as value x of row y.
Numbers as repr() writes them: exact.
"""
import base64
import json
import struct
import sys


def main(path, out):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    lines = [["format", doc["format"]], ["version", str(doc["version"])]]
    for name in ("referenceLifetimeNs", "periodPs"):
        lines.append(["number", name, repr(float(doc[name]))])
    for name, value in doc["response"].items():
        lines.append(["number", "response." + name, repr(float(value))])
    for k, d in enumerate(doc["delayPs"]):
        lines.append(["delay", str(k), repr(float(d))])
    for key, value in doc["settings"].items():
        lines.append(["setting", key, value])
    for name in ("darkPerMicroFrame", "hot", "timeZeroPs", "widthChangePs", "phasorFactorG", "phasorFactorS"):
        m = doc[name]
        width, height = m["width"], m["height"]
        data = base64.b64decode(m["base64"], validate=True)
        if m["type"] == "float32le":
            values = struct.unpack("<%df" % (width * height), data)
        elif m["type"] == "uint8":
            values = struct.unpack("<%dB" % (width * height), data)
            lines.append(["hotPixels", str(doc["hotPixels"])])
            lines.append(["hotCounted", str(sum(values))])
        else:
            raise ValueError("map " + name + " of type " + m["type"])
        for y in range(height):
            row = values[y * width:(y + 1) * width]
            lines.append(["row", name, str(y)] + [repr(v) for v in row])
    with open(out, "w", encoding="utf-8") as f:
        for line in lines:
            f.write("\t".join(line) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
