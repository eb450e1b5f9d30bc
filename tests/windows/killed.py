#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Kills the test writer, a Windows program linked to our DLLs and run under wine, with SIGKILL of
its whole process tree (what TerminateProcess does to it: no code of its own runs again), at a
random moment of the operation or right after a chosen acknowledged call, while it grows a
cube's header, resizes an image to larger and smaller sizes, creates a cube over an old file and
appends frames. Each file left behind is read here by CFITSIO (fitsio), astropy and fitsverify:
it must hold the old state or the new one, with every acknowledged frame and keyword exact, and
no byte after its HDU; the next open for writing removes whatever the killed builder left.

    killed.py WRITER_EXE WORK_FOLDER [--trials N] [--jobs J] [--seed S]
"""
import argparse
import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import fitsio
import numpy as np
from astropy.io import fits

BLOCK = 2880


def pattern(k, n):
    # tests/support/Pattern.h
    i = np.arange(n, dtype=np.uint64)
    return ((i * 7 + k * 131 + 1) & 0xFFFF).astype(np.uint16)


def windows_path(path):
    # Wine shows the build machine's root as drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Writer:
    def __init__(self, exe):
        self.exe = exe

    def run(self, args, kill_after_acks=None, kill_delay=None, after_ready=None):
        """Runs the writer; kills it kill_delay seconds after its kill_after_acks-th
        acknowledgement, or after_ready seconds after it said it starts the operation. Returns
        the acknowledged steps and whether it was killed before it finished."""
        proc = subprocess.Popen(["wine64", self.exe] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        acks = []
        killed = threading.Event()

        def kill():
            if proc.poll() is None:
                killed.set()
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

        def watch_ready():
            for line in proc.stderr:
                if after_ready is not None and line.strip() == b"ready":
                    time.sleep(after_ready)
                    kill()

        watcher = threading.Thread(target=watch_ready, daemon=True)
        watcher.start()
        for line in proc.stdout:
            text = line.strip()
            if not text:
                continue
            acks.append(int(text))
            if kill_after_acks is not None and len(acks) == kill_after_acks:
                time.sleep(kill_delay)
                kill()
        proc.wait()
        watcher.join(timeout=5)
        return acks, killed.is_set() or proc.returncode != 0


def fitsverify(path):
    out = subprocess.run(["fitsverify", "-q", "-e", path], capture_output=True, text=True)
    text = (out.stdout + out.stderr).strip()
    return "" if out.returncode == 0 and "verification OK" in text else text


def read_back(path):
    """The primary HDU as raw CFITSIO and astropy see it: (header, data, data end), after
    checking that both agree, that astropy finds one HDU and that nothing follows it."""
    with fitsio.FITS(path) as f:
        assert len(f) == 1, "CFITSIO finds %d HDUs" % len(f)
        header = f[0].read_header()
        data = f[0].read()
        data_end = f[0].get_offsets()["data_end"]
    with fits.open(path) as h:
        assert len(h) == 1, "astropy finds %d HDUs" % len(h)
        assert np.array_equal(h[0].data, data), "astropy reads other pixels"
    size = os.path.getsize(path)
    assert size == data_end, "%d bytes after the HDU" % (size - data_end)
    return header, data


class Scenario:
    """One operation: prepare() makes the pristine file; start(path) gives the writer's
    arguments and the kill; check(path, acks, finished) asserts on what was left."""
    name = ""


def trial(writer, scenario, folder, pristine, rng):
    path = os.path.join(folder, "night.fits")
    shutil.copyfile(pristine, path)
    args, kill = scenario.start(windows_path(path), rng)
    acks, killed = writer.run(args, **kill)
    problems = []
    state = "unreadable"
    try:
        state = scenario.check(path, pristine, acks, not killed)
    except AssertionError as e:
        problems.append(str(e))
    except OSError as e:
        problems.append("unreadable: %s" % e)
    why = fitsverify(path)
    if why:
        problems.append("fitsverify: " + why)
    # What a killed builder left beside the name goes with the next open for writing.
    if not isinstance(scenario, Appending):
        writer.run(["resume", windows_path(path)])
    strays = [n for n in os.listdir(folder) if n.startswith(".velum-")]
    if strays:
        problems.append("left after the next open: %s" % strays)
    return killed, state, problems


def data_start(path):
    with fitsio.FITS(path) as f:
        return f[0].get_offsets()["data_start"]


class HeaderGrowth(Scenario):
    name = "header growth of a 16-frame 256 x 256 cube"
    side, frames, keys = 256, 16, 120

    def prepare(self, writer, path):
        writer.run(["cube", windows_path(path), str(self.side), str(self.frames)])

    def start(self, path, rng):
        args = ["longkeys", path, "0", str(self.keys)]
        # The header grows at the 63rd key and again at the 117th (some 20 ms each under wine):
        # most kills come at a random moment of the call after an acknowledgement near them,
        # the others at a random moment of the whole run.
        if rng.random() < 0.75:
            return args, dict(kill_after_acks=rng.choice([62, 63, 116, 117]),
                              kill_delay=rng.uniform(0, 0.03))
        return args, dict(kill_after_acks=1, kill_delay=rng.uniform(0, 0.06))

    def check(self, path, pristine, acks, finished):
        header, data = read_back(path)
        assert data.shape == (self.frames, self.side, self.side), data.shape
        for k in range(self.frames):
            assert np.array_equal(data[k].ravel(), pattern(k, self.side * self.side)), k
        for k in acks:
            key = "LONG%d" % k
            want = chr(ord("a") + k % 26) * 100 + str(k)
            assert key in header and header[key] == want, "acknowledged %s lost" % key
        if finished:
            assert len(acks) == self.keys
        return "grown" if data_start(path) > data_start(pristine) else "not grown"


class Resize(Scenario):
    def __init__(self, old, new):
        self.old, self.new = old, new
        self.name = "Resize %d^2 to %d^2" % (old, new)

    def prepare(self, writer, path):
        writer.run(["image", windows_path(path), str(self.old), str(self.old)])

    def start(self, path, rng):
        return ["resize", path, str(self.new), str(self.new)], dict(
            after_ready=rng.uniform(0, 0.05))

    def check(self, path, pristine, acks, finished):
        _, data = read_back(path)
        old_pixels = pattern(0, self.old * self.old)
        if data.shape == (self.old, self.old):
            assert not acks, "the acknowledged resize is not in the file"
            assert np.array_equal(data.ravel(), old_pixels), "old image changed"
            return "old"
        assert data.shape == (self.new, self.new), "neither old nor new: %s" % (data.shape,)
        kept = min(self.old, self.new) ** 2
        flat = data.ravel()
        assert np.array_equal(flat[:kept], old_pixels[:kept]), "pixels lost"
        assert np.all(flat[kept:] == 32768), "new pixels not zero"
        return "new"


class Creation(Scenario):
    name = "creation over an old cube"

    def prepare(self, writer, path):
        writer.run(["cube", windows_path(path), "64", "3"])

    def start(self, path, rng):
        return ["create", path, "512", "512"], dict(after_ready=rng.uniform(0, 0.03))

    def check(self, path, pristine, acks, finished):
        with open(path, "rb") as a, open(pristine, "rb") as b:
            if a.read() == b.read():
                assert not acks, "the acknowledged creation is not in the file"
                return "old"
        _, data = read_back(path)
        assert data.shape == (1, 512, 512), "neither old nor new: %s" % (data.shape,)
        assert np.all(data == 32768)
        return "new"


class Appending(Scenario):
    name = "appending to a reopened 256 x 256 cube"
    side, frames, more = 256, 4, 30

    def __init__(self, writer):
        self.writer = writer

    def prepare(self, writer, path):
        writer.run(["cube", windows_path(path), str(self.side), str(self.frames)])

    def start(self, path, rng):
        return ["append", path, str(self.side), str(self.frames), str(self.more)], dict(
            kill_after_acks=rng.randint(1, self.more - 1), kill_delay=rng.uniform(0, 0.004))

    def check(self, path, pristine, acks, finished):
        # A frame killed between its pixels and its count lies after the data unit until the
        # next open for writing drops it: that open and its close first.
        self.writer.run(["resume", windows_path(path)])
        _, data = read_back(path)
        n = self.side * self.side
        assert data.shape[0] >= self.frames + len(acks), "acknowledged frames lost"
        for k in range(data.shape[0]):
            assert np.array_equal(data[k].ravel(), pattern(k, n)), "frame %d" % k
        return "%s frame in flight" % (
            "with the" if data.shape[0] > self.frames + len(acks) else "without the")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("writer")
    parser.add_argument("folder")
    parser.add_argument("--trials", type=int, default=16)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    opts = parser.parse_args()
    writer = Writer(opts.writer)
    scenarios = [HeaderGrowth(), Resize(1024, 1300), Resize(1024, 700), Creation(),
                 Appending(writer)]
    print("kills under wine, seed %d" % opts.seed)
    failures = 0
    for s_index, scenario in enumerate(scenarios):
        base = os.path.join(opts.folder, "s%d" % s_index)
        os.makedirs(base, exist_ok=True)
        pristine = os.path.join(base, "pristine.fits")
        scenario.prepare(writer, pristine)
        trials = opts.trials * (2 if isinstance(scenario, HeaderGrowth) else 1)

        def one(t, scenario=scenario, base=base, pristine=pristine):
            folder = os.path.join(base, "t%d" % t)
            os.makedirs(folder, exist_ok=True)
            return trial(writer, scenario, folder, pristine,
                         random.Random(opts.seed * 1000 + s_index * 100 + t))

        with ThreadPoolExecutor(max_workers=opts.jobs) as pool:
            results = list(pool.map(one, range(trials)))
        killed = sum(1 for k, _, _ in results if k)
        states = collections.Counter(state for k, state, _ in results if k)
        bad = [(t, p) for t, (_, _, p) in enumerate(results) if p]
        failures += len(bad)
        print("  %s: %d trials, %d killed (%s), %d bad" % (
            scenario.name, trials, killed,
            ", ".join("%d %s" % (n, s) for s, n in sorted(states.items())), len(bad)))
        for t, problems in bad:
            for problem in problems:
                print("    trial %d: %s" % (t, problem))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
