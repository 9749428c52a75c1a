#!/usr/bin/env python3
"""Turns the benchmark programs' JSON output into one table.

    table.py [--rss FILE] [--allocs FILE] [--callgrind FILE] [JSON...]

Two shapes of results are understood:
  * one benchmark per codec, named .../DATA/CODEC (or labelled "DATA / CODEC"),
    with bytes_per_second and, for compressors, an "out" counter;
  * one benchmark per data set whose counters carry each codec's speed as
    CODEC_MB/s.
A codec whose name starts with "zub" is this project; every other codec of
the same data set is a peer.  Ratios are this/peer for speed (higher is
faster) and this/peer for compressed size (lower is smaller).  Where a run
was repeated, the median is used.
"""
import json
import re
import sys


def load_runs(path):
    """run name -> the run to report (median aggregate when repeated)."""
    with open(path) as f:
        text = f.read()
    # A program whose benchmarks BENCH_FILTER left out writes nothing.
    data = json.loads(text) if text.strip() else {}
    iterations, medians = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            iterations.setdefault(b["run_name"], []).append(dict(b, failed=True))
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[b["run_name"]] = b
        else:
            iterations.setdefault(b["run_name"], []).append(b)
    runs = {}
    for name, its in iterations.items():
        if name in medians:
            runs[name] = medians[name]
        elif any(r.get("failed") for r in its):
            runs[name] = its[0]
        else:
            # Repetitions without aggregates: the median by speed.
            its = sorted(its, key=lambda r: r.get("real_time", 0))
            runs[name] = its[len(its) // 2]
    for name, m in medians.items():
        runs.setdefault(name, m)
    # Registration order, whatever order the repetitions ran in.
    key = lambda item: (item[1].get("family_index", 0), item[1].get("per_family_instance_index", 0))
    return dict(sorted(runs.items(), key=key))


def split_name(run):
    label = run.get("label", "")
    if " / " in label:
        data, codec = label.split(" / ", 1)
        return data, codec
    parts = run["run_name"].split("/")
    while len(parts) > 2 and re.fullmatch(r"-?\d+|[a-z_]+:-?\d+", parts[-1]):
        parts.pop()
    if len(parts) >= 2:
        return "/".join(parts[:-1]), parts[-1]
    return run["run_name"], "?"


def is_ours(codec):
    return any(t.startswith("zub") for t in re.split(r"[-_/ ]", codec.lower()))


def peers_for(ours, peers):
    """A reader of local files is compared with peers reading files, the
    others with peers reading memory."""
    if not any(p.endswith("-file") for p in peers):
        return peers
    want_file = ours.endswith("-file")
    return [p for p in peers if p.endswith("-file") == want_file]


def rows_of(program, runs):
    """One row per (this project's codec, peer) on each data set."""
    per_codec = {}  # data -> codec -> (MB/s, out bytes or None, failed)
    counter_rows = []
    for name, r in runs.items():
        rates = {k[:-5]: v for k, v in r.items() if k.endswith("_MB/s")}
        if rates:
            counter_rows.append((name, rates, r.get("failed", False)))
            continue
        data, codec = split_name(r)
        mbps = r.get("bytes_per_second", 0) / 1e6
        per_codec.setdefault(data, {})[codec] = (mbps, r.get("out"), r.get("failed", False))
    table = []
    for data, codecs in per_codec.items():
        ours = [c for c in codecs if is_ours(c)]
        peers = [c for c in codecs if not is_ours(c)]
        for o in ours:
            for p in peers_for(o, peers):
                table.append((program, data, o, codecs[o], p, codecs[p]))
    for name, rates, failed in counter_rows:
        ours = [c for c in rates if is_ours(c)]
        peers = [c for c in rates if not is_ours(c)]
        for o in ours:
            for p in peers:
                table.append((program, name, o, (rates[o], None, failed), p, (rates[p], None, failed)))
    return table


def fmt_size(n):
    return "" if n is None else f"{n:,.0f}"


def print_speed_table(files):
    print("| program | data | this | MB/s | peer | MB/s | speed this/peer | size this | size peer | size this/peer |")
    print("|---|---|---|---:|---|---:|---:|---:|---:|---:|")
    for path in files:
        program = re.sub(r"\.json$", "", path.rsplit("/", 1)[-1])
        for prog, data, o, (om, oo, of), p, (pm, po, pf) in rows_of(program, load_runs(path)):
            if of or pf:
                print(f"| {prog} | {data} | {o} | failed | {p} | | | | | |")
                continue
            ratio = f"{om / pm:.2f}" if pm > 0 else ""
            sratio = f"{oo / po:.3f}" if oo and po else ""
            print(f"| {prog} | {data} | {o} | {om:.1f} | {p} | {pm:.1f} | {ratio} | {fmt_size(oo)} | {fmt_size(po)} | {sratio} |")


def print_rss_table(path):
    """mem_probe rss output: '# image ...' then 'case peak' lines, per image."""
    images = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("# image"):
                images.append((line[len("# image "):], {}))
            elif line and not line.startswith("case") and images:
                parts = line.split()
                if len(parts) == 2:
                    images[-1][1][parts[0]] = parts[1]
    print("| image | operation | this (KiB) | libpng (KiB) | spng (KiB) | this above baseline | libpng above baseline | libpng/this (above baseline) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for image, cases in images:
        base = cases.get("baseline")
        for op in ("read", "write"):
            ours, lp, sp = cases.get(op + "/zubpng"), cases.get(op + "/libpng"), cases.get(op + "/spng", "")
            def above(v):
                return str(int(v) - int(base)) if v and base and v.isdigit() and base.isdigit() else ""
            ao, al = above(ours), above(lp)
            ratio = f"{int(al) / int(ao):.2f}" if ao and al and int(ao) > 0 else ""
            print(f"| {image} | {op} | {ours} | {lp} | {sp} | {ao} | {al} | {ratio} |")
        print(f"| {image} | baseline (rows from disk only) | {base} | | | | | |")


def print_allocs_table(path):
    """mem_probe allocs output: image rows idat_kib read_open read_rows write_rows."""
    rows = []
    notes = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                notes.append(line[1:].strip())
                continue
            parts = line.split()
            if len(parts) == 6 and parts[1].isdigit():
                rows.append((parts[0], *map(int, parts[1:])))
    corpus = [r for r in rows if r[0] not in ("tall.png",)]
    shown = [("corpus, %d files" % len(corpus), corpus)]
    shown += [(r[0], [r]) for r in rows if r[0] in ("large-mosaic.png", "tall.png")]
    print("| images | rows | IDAT KiB | at page open | reading the rows | per IDAT MiB | writing rows 2..n | per written row |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, rs in shown:
        n_rows = sum(r[1] for r in rs)
        idat = sum(r[2] for r in rs)
        opened = sum(r[3] for r in rs)
        read = sum(r[4] for r in rs)
        write = sum(r[5] for r in rs)
        per_mib = f"{read / (idat / 1024):.1f}" if idat else ""
        per_row = f"{write / max(1, n_rows - len(rs)):.2f}"
        print(f"| {name} | {n_rows} | {idat} | {opened} | {read} | {per_mib} | {write} | {per_row} |")
    for n in notes:
        print()
        print(n)


def print_callgrind_table(path):
    """Lines 'loop case bytes instructions'."""
    counts = {}
    order = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4 or not parts[2].isdigit():
                continue
            loop, case, nbytes, ir = parts[0], parts[1], int(parts[2]), int(parts[3])
            if loop not in counts:
                order.append(loop)
            counts.setdefault(loop, {})[case] = (nbytes, ir)
    print("| loop | this | instructions/MB | peer | instructions/MB | peer/this (higher: fewer here) |")
    print("|---|---|---:|---|---:|---:|")
    for loop in order:
        cases = counts[loop]
        ours = [c for c in cases if is_ours(c)]
        peers = [c for c in cases if not is_ours(c)]
        for o in ours:
            ob, oi = cases[o]
            opm = oi / (ob / 1e6) if ob else 0
            for p in peers:
                pb, pi = cases[p]
                ppm = pi / (pb / 1e6) if pb else 0
                ratio = f"{ppm / opm:.2f}" if opm else ""
                print(f"| {loop} | {o} | {opm:,.0f} | {p} | {ppm:,.0f} | {ratio} |")


def print_inflate_read_table(files):
    """Per file group: inflate of the IDAT streams with 8 KiB windows against
    zlib (the same windows) and libdeflate (whole buffers), and the PNG read
    from memory against libpng and spng, with the group's libdeflate inflate
    speed beside it (how close a read comes to inflating alone)."""
    inflate, read = {}, {}
    for path in files:
        for name, r in load_runs(path).items():
            if r.get("failed"):
                continue
            m = re.fullmatch(r"([^/]+)/idat/window:8192", name)
            if m:
                inflate[m.group(1)] = {k[:-5]: v for k, v in r.items() if k.endswith("_MB/s")}
                continue
            m = re.fullmatch(r"PngRead/([^/]+)/([^/]+)", name)
            if m:
                read.setdefault(m.group(1), {})[m.group(2)] = r.get("bytes_per_second", 0) / 1e6
    if not inflate and not read:
        return
    def ratio(a, b):
        return f"{a / b:.2f}" if a and b else ""
    print("| group | inflate MB/s | zlib MB/s | this/zlib | libdeflate MB/s | this/libdeflate | read MB/s | this/libpng | this/spng | read/libdeflate inflate |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for g in list(inflate) + [g for g in read if g not in inflate]:
        i, rd = inflate.get(g, {}), read.get(g, {})
        zi, zl, ld = i.get("zub"), i.get("zlib"), i.get("libdeflate")
        rz, rl, rs = rd.get("zubpng-mem"), rd.get("libpng"), rd.get("spng")
        f = lambda v: f"{v:.1f}" if v else ""
        print(f"| {g} | {f(zi)} | {f(zl)} | {ratio(zi, zl)} | {f(ld)} | {ratio(zi, ld)} | {f(rz)} | {ratio(rz, rl)} | {ratio(rz, rs)} | {ratio(rz, ld)} |")


def main(argv):
    rss = allocs = callgrind = None
    files = []
    i = 1
    while i < len(argv):
        a = argv[i]
        if a in ("--rss", "--allocs", "--callgrind") and i + 1 < len(argv):
            if a == "--rss":
                rss = argv[i + 1]
            elif a == "--allocs":
                allocs = argv[i + 1]
            else:
                callgrind = argv[i + 1]
            i += 2
            continue
        files.append(a)
        i += 1
    if files:
        print("Inflate (8 KiB windows; libdeflate whole buffers) and read, by file group:")
        print()
        print_inflate_read_table(files)
        print()
        print_speed_table(files)
    if rss:
        print()
        print("Peak resident memory, each case in a fresh child process (getrusage ru_maxrss):")
        print()
        print_rss_table(rss)
    if allocs:
        print()
        print("Driver block allocations (MemTestAllocCount) around the per-row loops:")
        print()
        print_allocs_table(allocs)
    if callgrind:
        print()
        print("Instructions per MB of uncompressed bytes (callgrind, the loop only):")
        print()
        print_callgrind_table(callgrind)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
