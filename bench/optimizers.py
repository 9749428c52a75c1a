#!/usr/bin/env python3
"""Sizes beside the PNG optimizers: optipng -o2 and zopflipng on every file
of each corpus group, against libpng's default writer and the compact
engine from the same run of bench_png.

    optimizers.py CORPUS_PNG_DIR BENCH_PNG_JSON [OUT_DIR]

Per group: each codec's total file size as a ratio to libpng-default's
(lower is smaller) and its seconds for the whole group on one core; the
compact engine's seconds are bench_png's (one thread).  The optimizers'
files are checked by nothing here: they are the peers' own tools.
"""
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def bench_outputs(path):
    """group -> codec -> (bytes out, seconds per pass) from bench_png's medians."""
    with open(path) as f:
        data = json.load(f)
    found = collections.defaultdict(dict)
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        if len(parts) < 3 or parts[0] != "PngWrite":
            continue
        seconds = b.get("real_time", 0) / {"ms": 1e3, "us": 1e6, "ns": 1e9, "s": 1}[b.get("time_unit", "ns")]
        found[parts[1]][parts[2]] = (b.get("out", 0), seconds)
    return found


def run_tool(argv):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    corpus, bench_json = sys.argv[1], sys.argv[2]
    outputs = bench_outputs(bench_json)
    groups = collections.defaultdict(list)
    for name in sorted(os.listdir(corpus)):
        if name.endswith(".png"):
            groups[name.split("-", 1)[0]].append(os.path.join(corpus, name))
    work = tempfile.mkdtemp(prefix="zub-optimizers-")
    try:
        print("| group | compact | optipng -o2 | zopflipng | compact s | optipng s | zopflipng s |")
        print("|---|---|---|---|---|---|---|")
        for group, files in groups.items():
            base = outputs.get(group, {}).get("libpng-default")
            compact = outputs.get(group, {}).get("zubpng-compact")
            if not base or not compact or not base[0]:
                continue
            sizes = {"optipng": 0, "zopflipng": 0}
            seconds = {"optipng": 0.0, "zopflipng": 0.0}
            for i, path in enumerate(files):
                out = os.path.join(work, f"{i}-o.png")
                seconds["optipng"] += run_tool(["optipng", "-quiet", "-o2", "-force", "-clobber", "-out", out, path])
                sizes["optipng"] += os.path.getsize(out)
                out = os.path.join(work, f"{i}-z.png")
                seconds["zopflipng"] += run_tool(["zopflipng", "-y", path, out])
                sizes["zopflipng"] += os.path.getsize(out)
            print(f"| {group} | {compact[0] / base[0]:.3f} | {sizes['optipng'] / base[0]:.3f} | "
                  f"{sizes['zopflipng'] / base[0]:.3f} | {compact[1]:.2f} | {seconds['optipng']:.2f} | "
                  f"{seconds['zopflipng']:.2f} |")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
