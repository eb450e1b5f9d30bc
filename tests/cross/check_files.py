#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks a folder of velum_cross_files: every FITS file with fitsverify and, read by astropy,
against the pixels of its .raw and the keywords of its .keys; with --same-as, every file of
the folder against the file of that name in another folder, byte for byte.
Exits 77 when astropy or fitsverify is missing."""
import argparse
import os
import shutil
import subprocess
import sys

try:
    import numpy
    from astropy.io import fits
except ImportError as error:
    print(f"skipped: {error}")
    sys.exit(77)


def check_file(folder, name):
    path = os.path.join(folder, name + ".fits")
    with open(os.path.join(folder, name + ".keys"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    _, bits, naxis, sizes = lines[0].split("\t")
    frames, rows, cols = (int(v) for v in sizes.split())
    shape = (frames, rows, cols) if naxis == "3" else (rows, cols)
    problems = []
    out = subprocess.run(["fitsverify", "-q", path], capture_output=True, text=True, check=False)
    if out.returncode != 0 or "verification OK" not in out.stdout:
        problems.append("fitsverify: " + (out.stdout + out.stderr).strip())
    want = numpy.fromfile(os.path.join(folder, name + ".raw"), dtype=">u" + str(int(bits) // 8))
    with fits.open(path, memmap=False) as hdul:
        if len(hdul) != 1:
            problems.append(f"{len(hdul)} HDUs")
        header = hdul[0].header
        data = hdul[0].data
        if header["BITPIX"] != int(bits) or data is None or data.shape != shape:
            problems.append(f"BITPIX {header['BITPIX']}, shape "
                            f"{None if data is None else data.shape}; wrote {bits}, {shape}")
        elif data.dtype != want.dtype.newbyteorder("=") or not numpy.array_equal(
                data, want.reshape(shape)):
            bad = numpy.flatnonzero(data.ravel() != want)
            problems.append(f"{data.dtype} pixels, {bad.size} differ, first at {bad[:1]}")
        for line in lines[1:]:
            key, kind, text = line.split("\t")
            value = {"S": str, "I": int, "D": float, "L": lambda t: t == "1"}[kind](text)
            if key not in header or header[key] != value or type(header[key]) is not type(value):
                problems.append(f"{key} = {header.get(key)!r}, wrote {value!r}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--same-as", metavar="FOLDER")
    args = parser.parse_args()
    if shutil.which("fitsverify") is None:
        print("skipped: no fitsverify")
        return 77
    names = sorted(f[:-5] for f in os.listdir(args.folder) if f.endswith(".fits"))
    failed = 0
    for name in names:
        for problem in check_file(args.folder, name):
            print(f"{name}.fits: {problem}")
            failed += 1
    compared = 0
    if args.same_as:
        ours = sorted(os.listdir(args.folder))
        theirs = sorted(os.listdir(args.same_as))
        if ours != theirs:
            print(f"file lists differ: only here {sorted(set(ours) - set(theirs))}, "
                  f"only there {sorted(set(theirs) - set(ours))}")
            failed += 1
        for f in sorted(set(ours) & set(theirs)):
            with open(os.path.join(args.folder, f), "rb") as a, \
                    open(os.path.join(args.same_as, f), "rb") as b:
                x, y = a.read(), b.read()
            compared += 1
            if x != y:
                at = next((i for i, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
                print(f"{f}: {len(x)} and {len(y)} bytes, first difference at byte {at}")
                failed += 1
    if not names or failed:
        print(f"{len(names)} FITS files, {failed} problems")
        return 1
    same = f", {compared} files byte for byte as in {args.same_as}" if args.same_as else ""
    print(f"{len(names)} FITS files pass fitsverify and astropy{same}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
