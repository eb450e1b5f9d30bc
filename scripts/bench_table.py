#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns benchmark JSON into one table: our median beside its reference, and the ratio."""
import json
import sys


def medians(path):
    with open(path) as f:
        data = json.load(f)
    result = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") not in (None, "median"):
            continue
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        result[name] = b["real_time"]  # milliseconds
    return result, data.get("context", {})


def row(op, size, ours, ref, refname):
    ratio = ours / ref if ref else float("nan")
    print(f"| {op} | {size} | {ours:.3f} | {ref:.3f} ({refname}) | {ratio:.2f} |")


def main():
    times = {}
    context = {}
    for path in sys.argv[1:]:
        t, context = medians(path)
        times.update(t)
    print(f"machine: {context.get('num_cpus', '?')} cpus, {context.get('date', '')}")
    print()
    print("| operation | size | ours (ms) | reference (ms) | ratio |")
    print("|---|---|---|---|---|")
    for name, ms in times.items():
        parts = name.split("/")
        if parts[0] == "unweave" and parts[1] not in ("memcpy", "floor"):
            size = parts[2]
            floor = times.get(f"unweave/floor/{size}")
            copy = times.get(f"unweave/memcpy/{size}")
            if floor:
                row(parts[1], size, ms, floor, "floor")
            if copy:
                row(parts[1], size, ms, copy, "memcpy")
        elif parts[0] == "fits" and parts[-1] == "ours":
            ref = times.get("/".join(parts[:-1] + ["cfitsio"]))
            if ref:
                row(parts[1], parts[2], ms, ref, "cfitsio")
    # Per-pixel cost of the power-of-two width against the odd width.
    print()
    print("| per-pixel check | 8192x8192 vs odd width | ratio |")
    print("|---|---|---|")
    for name, ms in times.items():
        parts = name.split("/")
        if parts[0] == "unweave" and parts[2] == "8192x8192" and parts[1] not in ("memcpy", "floor"):
            for odd in ("8192x8190", "8192x8128"):
                other = times.get(f"unweave/{parts[1]}/{odd}")
                if other:
                    cols = int(odd.split("x")[1])
                    ratio = (ms / (8192 * 8192)) / (other / (8192 * cols))
                    print(f"| {parts[1]} | {odd} | {ratio:.2f} |")
    # Cube cost per frame as the cube grows.
    base = times.get("fits/cube_build_flat/100x256x256x16/ours")
    big = times.get("fits/cube_build_flat/1000x256x256x16/ours")
    if base and big:
        print()
        print(f"cube per-frame cost, 1000 frames vs 100 frames: {(big / 1000) / (base / 100):.2f}")


if __name__ == "__main__":
    main()
