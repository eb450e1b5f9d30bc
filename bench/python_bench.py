#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""velum from Python beside numpy, astropy and fitsio; prints medians in ms and ratios.

Run with the interpreter the module was built for, e.g.
    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [repetitions]
Files go to the temporary folder (TMPDIR).
"""
import statistics
import sys
import tempfile
import time
from pathlib import Path

import fitsio
import numpy as np
from astropy.io import fits

import velum

REPS = int(sys.argv[1]) if len(sys.argv) > 1 else 5


def median_ms(call, setup=lambda: None):
    times = []
    for _ in range(REPS):
        setup()
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


# The fastest numpy we found for each mapping: slices and strided views assigned into one
# fresh array, no index arrays.
def np_parallel(a):
    f = a.ravel()
    out = np.empty_like(f)
    half = f.size // 2
    out[:half] = f[0::2]
    out[half:] = f[1::2][::-1]
    return out.reshape(a.shape)


def np_serial(a):
    rows, cols = a.shape
    r = a.reshape(rows, cols // 2, 2)
    out = np.empty_like(a)
    out[:, : cols // 2] = r[:, :, 0]
    out[:, cols // 2:] = r[:, ::-1, 1]
    return out


def _quads(a, out, corners):
    rows, cols = a.shape
    hr, hc = rows // 2, cols // 2
    g = a.reshape(hr, hc, 4)
    if corners:
        out[:hr, :hc] = g[:, :, 0]
        out[:hr, hc:] = g[:, ::-1, 1]
        out[hr:, hc:] = g[::-1, ::-1, 2]
        out[hr:, :hc] = g[::-1, :, 3]
    else:
        out[hr:, :hc] = g[::-1, :, 0]
        out[hr:, hc:] = g[::-1, :, 1]
        out[:hr, hc:] = g[::-1, :, 2]
        out[:hr, :hc] = g[::-1, :, 3]
    return out


def np_ccd_quad(a):
    return _quads(a, np.empty_like(a), True)


def np_ir_quad(a):
    return _quads(a, np.empty_like(a), False)


def np_cds_ir_quad(a):
    out = np.empty_like(a)
    half = a.shape[0] // 2
    _quads(a[:half], out[:half], False)
    _quads(a[half:], out[half:], False)
    return out


def np_hawaii_rg(a, channels):
    rows, cols = a.shape
    out = np.empty_like(a)
    out.reshape(rows, channels, cols // channels)[...] = a.reshape(
        rows, cols // channels, channels).transpose(0, 2, 1)
    return out


def np_sta1600(a):
    rows, cols = a.shape
    hr, w = rows // 2, cols // 8
    g = a.reshape(hr, w, 2, 8)
    out = np.empty_like(a)
    o = out.reshape(rows, 8, w)
    o[:hr] = g[:, :, 0, ::-1].transpose(0, 2, 1)
    o[hr:] = g[::-1, :, 1, ::-1].transpose(0, 2, 1)
    return out


READOUTS = [
    ("parallel", 0, np_parallel),
    ("serial", 0, np_serial),
    ("ccd-quad", 0, np_ccd_quad),
    ("ir-quad", 0, np_ir_quad),
    ("cds-ir-quad", 0, np_cds_ir_quad),
    ("hawaii-rg", 32, lambda a: np_hawaii_rg(a, 32)),
    ("sta1600", 0, np_sta1600),
]


def bench_unweave(rows, cols):
    raw = np.random.default_rng(1).integers(0, 65536, (rows, cols), dtype=np.uint16)
    frame = raw.copy()

    def floor():
        # The fresh-buffer floor of the C++ benchmarks: a new buffer, a copy in, a copy back.
        scratch = np.empty_like(frame)
        np.copyto(scratch, frame)
        np.copyto(frame, scratch)

    floor_ms = median_ms(floor)
    print(f"| fresh-buffer floor | {rows}x{cols} | | | {floor_ms:.2f} | | |")
    for name, channels, expression in READOUTS:
        check = raw.copy()
        velum.unweave(check, name, channels=channels)
        assert np.array_equal(check, expression(raw)), name
        ours = median_ms(lambda: velum.unweave(frame, name, channels=channels))
        theirs = median_ms(lambda: expression(frame))
        print(f"| {name} | {rows}x{cols} | {ours:.2f} | {theirs:.2f} | {floor_ms:.2f} | "
              f"{ours / theirs:.2f} | {ours / floor_ms:.2f} / {theirs / floor_ms:.2f} |")


def bench_fits(folder, rows, cols, frames):
    image = np.random.default_rng(2).integers(0, 65536, (rows, cols), dtype=np.uint16)
    cube = np.random.default_rng(3).integers(0, 65536, (frames, 1024, 1024), dtype=np.uint16)
    paths = {w: folder / f"{w}.fits" for w in ("velum", "astropy", "fitsio")}

    def write_velum(path, data):
        with velum.StarPlate.create(path, *data.shape) as f:
            f.write(data)

    writers = {
        "velum": write_velum,
        "astropy": lambda path, data: fits.writeto(path, data, overwrite=True),
        "fitsio": lambda path, data: fitsio.write(str(path), data, clobber=True),
    }
    writes = {w: median_ms(lambda w=w: writers[w](paths[w], image)) for w in writers}

    def write_velum_dropped():
        # Dropped without close: the destructor closes without the sync of close().
        f = velum.StarPlate.create(paths["velum"], *image.shape)
        f.write(image)
        del f

    dropped = median_ms(write_velum_dropped)

    # Every reader reads the same file, the one velum wrote.
    def read_velum(path):
        with velum.StarPlate.open(path) as f:
            return f.read()

    readers = {
        "velum": read_velum,
        "astropy": lambda path: fits.getdata(path, memmap=False),
        "fitsio": lambda path: fitsio.read(str(path)),
    }
    for reader in readers.values():
        assert np.array_equal(reader(paths["velum"]), image)
    reads = {r: median_ms(lambda r=r: readers[r](paths["velum"])) for r in readers}

    cube_path = folder / "cube.fits"
    with velum.StarPlate.create(cube_path, 1024, 1024, cube=True) as f:
        for frame in cube:
            f.write_frame(frame)

    def frames_velum():
        with velum.StarPlate.open(cube_path) as f:
            return [f.read_frame(k) for k in range(frames)]

    def frames_astropy():
        with fits.open(cube_path, memmap=False, lazy_load_hdus=True) as hdul:
            section = hdul[0].section
            return [section[k] for k in range(frames)]

    def frames_fitsio():
        with fitsio.FITS(str(cube_path)) as f:
            return [f[0][k:k + 1, :, :][0] for k in range(frames)]

    frame_readers = {"velum": frames_velum, "astropy": frames_astropy, "fitsio": frames_fitsio}
    for reader in frame_readers.values():
        assert np.array_equal(np.stack(reader()), cube)
    frame_reads = {r: median_ms(frame_readers[r]) for r in frame_readers}

    def cube_velum():
        with velum.StarPlate.open(cube_path) as f:
            return f.read_cube()

    cube_readers = {
        "velum": cube_velum,
        "astropy": lambda: fits.getdata(cube_path, memmap=False),
        "fitsio": lambda: fitsio.read(str(cube_path)),
    }
    for reader in cube_readers.values():
        assert np.array_equal(reader(), cube)
    cube_reads = {r: median_ms(cube_readers[r]) for r in cube_readers}

    for what, row in [(f"create + write + close, {rows}x{cols}x16", writes),
                      (f"open + read, {rows}x{cols}x16 (velum's file)", reads),
                      (f"open + {frames} frames one by one, 1024x1024x16", frame_reads),
                      (f"open + the whole cube of {frames} frames, 1024x1024x16", cube_reads)]:
        print(f"| {what} | {row['velum']:.2f} | {row['astropy']:.2f} | {row['fitsio']:.2f} | "
              f"{row['velum'] / row['astropy']:.2f} | {row['velum'] / row['fitsio']:.2f} |")
    print(f"\nvelum create + write, dropped without close (no sync): {dropped:.2f} ms")


def main():
    print("| algorithm | size | velum.unweave (ms) | numpy (ms) | floor (ms) | "
          "velum / numpy | velum / floor, numpy / floor |")
    print("|---|---|---|---|---|---|---|")
    bench_unweave(4096, 4096)
    print()
    print("| operation | velum (ms) | astropy (ms) | fitsio (ms) | velum / astropy | "
          "velum / fitsio |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        bench_fits(Path(folder), 4096, 4096, 20)


if __name__ == "__main__":
    main()
