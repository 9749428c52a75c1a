#!/usr/bin/python3
"""Check or optimize a PNG archive on a Dask cluster with the zubpng command.

The archive is listed once (PNG files by signature, in path order), cut into
shards of --shard files, and each shard runs as one task: one
`zubpng check --json` (or `zubpng convert --compact` per file) on a worker.
Each file's verdict comes back from the command's JSON Lines, one object per
file, and the job writes one JSON object per line per file, then a summary.

    zubpng_dask.py check  [--scheduler ADDR | --local N] [--shard K] FOLDER...
    zubpng_dask.py optimize [...] --out OUT FOLDER...

--scheduler ADDR joins a running cluster (`dask-scheduler`, `dask-worker`
on each machine, the archive on a shared file system at the same path);
--local N starts a cluster of N worker processes on 127.0.0.1.
"""
import argparse
import json
import os
import subprocess
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_files(folders):
    """The PNG files under the folders, by signature, in sorted path order."""
    found = []
    for top in folders:
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                try:
                    with open(path, "rb") as f:
                        if f.read(8) == PNG_SIGNATURE:
                            found.append(path)
                except OSError:
                    found.append(path)  # the check will name the reason
    return sorted(found)


def json_objects(text):
    """The per-file objects of the command's JSON output: one per line.

    A line is taken when it holds one JSON object with a "name" (a trailing
    comma of a list around them is allowed); summary and framing lines are
    not files and are left out."""
    for line in text.splitlines():
        line = line.strip().rstrip(",")
        if not line.startswith("{"):
            continue
        try:
            obj = json.loads(line)
        except ValueError:
            continue
        if isinstance(obj, dict) and "name" in obj:
            yield obj


def verdict(obj):
    """A file's verdict: the command's status when it gives one, else ok/failed."""
    if "status" in obj:
        return obj["status"]
    return "ok" if obj.get("ok") else "failed"


def check_shard(zubpng, paths):
    """One task: check a shard of files in one run of the command."""
    run = subprocess.run([zubpng, "check", "--json", "-j", "1", "--", *paths],
                         capture_output=True, text=True)
    # 0 all good, 1 some failed, 3 some the driver does not read; 2 (a wrong
    # command line) or a signal means the shard was not checked.
    if run.returncode not in (0, 1, 3):
        raise RuntimeError(f"zubpng check: status {run.returncode}: {run.stderr.strip()}")
    results = [{"name": o["name"], "verdict": verdict(o), "detail": o} for o in json_objects(run.stdout)]
    if len(results) != len(paths):
        raise RuntimeError(f"zubpng check gave {len(results)} results for {len(paths)} files")
    return results


def optimize_shard(zubpng, paths, tops, out):
    """One task: rewrite each file with --compact into OUT (same relative
    path), keeping the new file only when it is smaller; the original is
    never touched.  A file with transparency is left alone (the driver
    drops it, so the copy would be worse), and --strict refuses to copy a
    damaged one."""
    results = []
    for path in paths:
        top = next(t for t in tops if os.path.commonpath([t, path]) == t)
        target = os.path.join(out, os.path.relpath(path, top))
        info = subprocess.run([zubpng, "info", "--json", "--", path], capture_output=True, text=True)
        facts = next(json_objects(info.stdout), {})
        if not facts.get("ok"):
            results.append({"name": path, "verdict": "failed", "detail": info.stderr.strip()})
            continue
        if facts.get("alpha_dropped") or facts.get("transparency_dropped"):
            results.append({"name": path, "verdict": "kept", "why": "transparency"})
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        run = subprocess.run([zubpng, "convert", "--compact", "--strict", "--threads", "1", "-q", "--", path, target],
                             capture_output=True, text=True)
        if run.returncode != 0:
            results.append({"name": path, "verdict": "failed", "detail": run.stderr.strip()})
            continue
        before, after = os.path.getsize(path), os.path.getsize(target)
        if after >= before:
            os.remove(target)  # ours: made by this task, not smaller
            results.append({"name": path, "verdict": "kept", "bytes": before})
        else:
            results.append({"name": path, "verdict": "smaller", "bytes": before, "now": after})
    return results


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=["check", "optimize"])
    parser.add_argument("folders", nargs="+")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", help="address of a running Dask scheduler")
    where.add_argument("--local", type=int, metavar="N", help="a local cluster of N workers on 127.0.0.1")
    parser.add_argument("--shard", type=int, default=200, help="files per task (default 200)")
    parser.add_argument("--zubpng", default="zubpng", help="the command on every worker")
    parser.add_argument("--out", help="optimize: the folder for the smaller files")
    args = parser.parse_args(argv)
    if args.action == "optimize" and not args.out:
        parser.error("optimize needs --out")
    if args.shard < 1:
        parser.error("--shard takes a positive number")

    from distributed import Client, LocalCluster

    tops = [os.path.abspath(f) for f in args.folders]
    files = png_files(tops if args.action == "optimize" else args.folders)
    shards = [files[i:i + args.shard] for i in range(0, len(files), args.shard)]
    cluster = None
    if args.local:
        cluster = LocalCluster(n_workers=args.local, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    else:
        client = Client(args.scheduler)
    try:
        if args.action == "check":
            futures = [client.submit(check_shard, args.zubpng, s, pure=False) for s in shards]
        else:
            out = os.path.abspath(args.out)
            futures = [client.submit(optimize_shard, args.zubpng, s, tops, out, pure=False) for s in shards]
        counts = {}
        for shard in client.gather(futures):  # in shard order, so the output is stable
            for r in shard:
                counts[r["verdict"]] = counts.get(r["verdict"], 0) + 1
                print(json.dumps(r, sort_keys=True))
        workers = len(client.scheduler_info()["workers"])
        print(json.dumps({"summary": {"files": len(files), "shards": len(shards), "workers": workers,
                                      "verdicts": counts}}, sort_keys=True))
    finally:
        client.close()
        if cluster:
            cluster.close()
    # As check's own exit status: 1 when a file failed, else 3 when the
    # driver does not read one, else 0.
    if any(counts.get(v) for v in ("failed", "damaged", "fatal")):
        return 1
    return 3 if counts.get("unsupported") else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
