#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns benchmark JSON into one table: our median beside its reference, the ratio, and the
target that the ratio is held to, if any."""
import json
import sys

# Limits of ours / floor below 4096 x 4096; from there the limit is 0.40.
SMALL_VS_FLOOR = {"2048x2048": 1.6}


def medians(path):
    with open(path) as f:
        data = json.load(f)
    result = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") not in (None, "median"):
            continue
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        result[name] = b["real_time"]  # milliseconds
    return result, data.get("context", {})


def read_first(path, prefix=None):
    try:
        with open(path) as f:
            for line in f:
                if prefix is None:
                    return line.strip()
                if line.startswith(prefix):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "?"


def row(op, size, ours, ref, refname, limit=None):
    ratio = ours / ref if ref else float("nan")
    if limit is None:
        target = ""
    else:
        target = f"<= {limit:.2f} {'met' if ratio <= limit else 'NOT MET'}"
    print(f"| {op} | {size} | {ours:.3f} | {ref:.3f} ({refname}) | {ratio:.2f} | {target} |")


def pixels(size):
    rows, cols = size.split("x")
    return int(rows) * int(cols)


def big(size):
    return pixels(size) >= 4096 * 4096


def reordering_rows(times):
    algs = []
    for name in times:
        parts = name.split("/")
        if parts[0] == "unweave" and parts[1] not in ("memcpy", "floor") and parts[1] not in algs:
            algs.append(parts[1])
    sizes = []
    for name in times:
        parts = name.split("/")
        if parts[0] == "unweave" and parts[1] == "floor" and parts[2] not in sizes:
            sizes.append(parts[2])
    for size in sizes:
        floor = times.get(f"unweave/floor/{size}")
        copy = times.get(f"unweave/memcpy/{size}")
        for alg in algs:
            base = f"unweave/{alg}/{size}"
            if base not in times:
                continue
            fast = times[base]
            if floor:
                row(alg, size, fast, floor, "floor", 0.40 if big(size) else SMALL_VS_FLOOR.get(size))
            if copy:
                row(alg, size, fast, copy, "memcpy")
            # The plain paths: what the fast ones save, and what runs where they cannot.
            plain = times.get(base + "/plain")
            if plain and floor:
                row(alg + " plain", size, plain, floor, "floor")
            nothp = times.get(base + "/nothp")
            plain_nothp = times.get(base + "/plain_nothp")
            if nothp and plain_nothp:
                row(alg + " no THP", size, nothp, plain_nothp, "plain, no THP", 1.00)
            fresh = times.get(base + "/fresh")
            if fresh and floor:
                row(alg + " fresh object", size, fresh, floor, "floor")


def per_pixel_rows(times):
    print()
    print("| per-pixel check | 8192x8192 vs odd width | ratio | target |")
    print("|---|---|---|---|")
    for name, ms in times.items():
        parts = name.split("/")
        if parts[0] != "unweave" or len(parts) < 3 or parts[2] != "8192x8192":
            continue
        if parts[1] in ("memcpy", "floor"):
            continue
        variant = "/" + parts[3] if len(parts) > 3 else ""
        if variant not in ("", "/plain"):
            continue
        for odd in ("8192x8190", "8192x8128"):
            other = times.get(f"unweave/{parts[1]}/{odd}{variant}")
            if other:
                ratio = (ms / pixels("8192x8192")) / (other / pixels(odd))
                verdict = "met" if ratio <= 1.2 else "NOT MET"
                print(f"| {parts[1]}{variant.replace('/', ' ')} | {odd} | {ratio:.2f} | "
                      f"<= 1.20 {verdict} |")


# Targets of ours / CFITSIO, by operation and size (None: any size).
FITS_TARGETS = {
    ("create_write", None): 0.50,
    ("write_64_runs", None): 0.55,
    ("cube_build", None): 0.50,
    ("cube_frames", "1000x256x256x16"): 0.80,
    ("cube_frames", "10000x64x64x16"): 0.80,
    ("open_read", None): 0.45,
    ("cube_read", None): 0.45,
    ("read_subimage", None): 0.45,
    ("write_subimage", None): 0.40,
}

# Targets of ours / the floor (the same bytes moved by plain system calls).
FLOOR_TARGETS = {
    ("cube_read", "10000x64x64x16"): 1.30,
}


def fits_target(op, size):
    return FITS_TARGETS.get((op, size), FITS_TARGETS.get((op, None)))


def fits_rows(times):
    for name, ms in times.items():
        parts = name.split("/")
        if parts[0] != "fits" or parts[-1] != "ours":
            continue
        base = "/".join(parts[:-1])
        ref = times.get(base + "/cfitsio")
        if ref:
            row(parts[1], parts[2], ms, ref, "cfitsio", fits_target(parts[1], parts[2]))
        for other in ("floor", "cfitsio_flushed"):
            if base + "/" + other in times:
                limit = FLOOR_TARGETS.get((parts[1], parts[2])) if other == "floor" else None
                row(parts[1] + " against " + other.replace("_", " "), parts[2], ms,
                    times[base + "/" + other], other.replace("_", " "), limit)


def checksum_rows(frame_us):
    """Cubes with checksums kept after every frame: per frame, beside the same cube without
    them (target 1.15) and CFITSIO's ffpcks after every frame; and how flat the cost stays."""
    lines = []
    first = {}
    for name, us in frame_us.items():
        parts = name.split("/")
        if parts[:2] != ["fits", "cube_checksums"] or parts[-1] != "ours":
            continue
        frames, size = parts[2].split("x", 1)
        without = frame_us.get("/".join(parts[:-1] + ["without"]))
        if without:
            ratio = us / without
            verdict = "met" if ratio <= 1.15 else "NOT MET"
            flat = ""
            if size in first:
                flat = f"{us / first[size]:.2f}"
            else:
                first[size] = us
            lines.append(f"| {size} | {frames} | {us:.2f} | {without:.2f} | {ratio:.2f} "
                         f"(<= 1.15 {verdict}) | {flat} |")
    for name, us in frame_us.items():
        parts = name.split("/")
        if parts[:2] == ["fits", "cube_checksums"] and parts[-1] == "cfitsio_ffpcks":
            frames, size = parts[2].split("x", 1)
            lines.append(f"| {size} | {frames} | | | | CFITSIO ffpcks: {us:.2f} |")
    if lines:
        print()
        print("| checksums, frame | frames | ours (us/frame) | without (us/frame) | ratio | "
              "per frame vs the shorter cube |")
        print("|---|---|---|---|---|---|")
        print("\n".join(lines))


def frame_counters(paths):
    result = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("aggregate_name") == "median" and "per_frame_us" in b:
                    name = b.get("run_name", b["name"]).replace("/real_time", "")
                    # The counter is seconds per frame.
                    result[name] = b["per_frame_us"] * 1e6
    return result


def road_rows(counters):
    lines = []
    for name, fps in counters.items():
        parts = name.split("/")
        if parts[:2] == ["fits", "road"] and parts[-1] == "ours":
            theirs = counters.get("/".join(parts[:-1] + ["cfitsio"]))
            if theirs:
                lines.append(f"| {parts[2]} | {fps:.1f} | {theirs:.1f} | {fps / theirs:.2f} |")
    if lines:
        print()
        print("| the example's road (RunAlg + Write3D) | ours (frames/s) | CFITSIO (frames/s) | "
              "ours / CFITSIO |")
        print("|---|---|---|---|")
        print("\n".join(lines))


def fps_counters(paths):
    result = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("aggregate_name") == "median" and "fps" in b:
                    result[b.get("run_name", b["name"]).replace("/real_time", "")] = b["fps"]
    return result


def main():
    times = {}
    context = {}
    for path in sys.argv[1:]:
        t, context = medians(path)
        times.update(t)
    cpu = read_first("/proc/cpuinfo", "model name")
    thp = read_first("/sys/kernel/mm/transparent_hugepage/enabled")
    print(f"machine: {context.get('num_cpus', '?')} cpus ({cpu}), transparent huge pages: {thp}, "
          f"{context.get('date', '')}")
    print()
    print("| operation | size | ours (ms) | reference (ms) | ratio | target |")
    print("|---|---|---|---|---|---|")
    reordering_rows(times)
    fits_rows(times)
    road_rows(fps_counters(sys.argv[1:]))
    checksum_rows(frame_counters(sys.argv[1:]))
    per_pixel_rows(times)
    # Cube cost per frame as the cube grows.
    base = times.get("fits/cube_build_flat/100x256x256x16/ours")
    large = times.get("fits/cube_build_flat/1000x256x256x16/ours")
    if base and large:
        print()
        print(f"cube per-frame cost, 1000 frames vs 100 frames: {(large / 1000) / (base / 100):.2f}")


if __name__ == "__main__":
    main()
