#!/usr/bin/env python3
"""Reads a gatecam recording's raw files with numpy alone.

    frames, numbers = read_sequence("results/240305_140709045")

`frames` has shape (frames, 128, 512): uint8 for 1 to 8 bits per pixel,
uint16 for 16, each pixel's value from 0 to 2**bits - 1 (padded 1-, 2- and
4-bit files are moved back down). `numbers` holds the frame numbers (uint32)
from the sequence file, or from "_headers.csv" when the headers were
stripped; None when neither has them. The layout of the files is in the
README, section "Output files".

Command line: read_sequence.py BASE [OUT.npy] prints the shape and the first
frame numbers, and saves the frames when OUT.npy is given.
"""
import os
import sys

import numpy as np


def read_settings(path):
    """Bits per pixel, soft frame rate, strip and pad options of a settings copy."""
    words = open(path, encoding="utf-8", errors="replace").read().split()

    def values(keyword, count):  # the last line with the keyword counts
        at = len(words) - 1 - words[::-1].index(keyword)
        return [int(w) for w in words[at + 1 : at + 1 + count]]

    imaging, readout = values("imaging", 1), values("readout", 5)
    return 1 << min(max(imaging[0], 0), 4), bool(readout[0]), bool(readout[3]), bool(readout[4])


def read_sequence(base):
    bits, soft_rate, strip, pad = read_settings(base + "_settings.txt")
    header_words = 0 if strip else (2 if soft_rate else 1)
    padded = pad and bits <= 4
    pixel_bytes = 65536 if padded else 8192 * bits
    record = 4 * header_words + pixel_bytes
    data = np.fromfile(base + "_sequence.bin", dtype=np.uint8)
    count = data.size // record
    records = data[: count * record].reshape(count, record)
    pixels = records[:, 4 * header_words :]
    if bits == 16:
        frames = pixels.copy().view("<u2").astype(np.uint16)
    elif padded:
        frames = pixels >> (8 - bits)
    elif bits == 8:
        frames = pixels.copy()
    else:  # packed least significant bits first
        shifts = np.arange(0, 8, bits, dtype=np.uint8)
        frames = ((pixels[:, :, None] >> shifts) & ((1 << bits) - 1)).astype(np.uint8)
    frames = frames.reshape(count, 128, 512)
    numbers = None
    if header_words:
        numbers = records[:, 4 * header_words - 4 : 4 * header_words].copy().view("<u4").ravel()
    elif os.path.exists(base + "_headers.csv"):
        table = np.loadtxt(base + "_headers.csv", delimiter=",", dtype=np.uint64, ndmin=2)
        numbers = table[:count, 0].astype(np.uint32)
    return frames, numbers


if __name__ == "__main__":
    frames, numbers = read_sequence(sys.argv[1])
    print("frames", frames.shape, frames.dtype)
    print("frame numbers", None if numbers is None else numbers[:10].tolist())
    if len(sys.argv) > 2:
        np.save(sys.argv[2], frames)
