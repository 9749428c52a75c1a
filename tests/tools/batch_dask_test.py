#!/usr/bin/python3
"""The Dask batch job of docs/batch.md on a local cluster of two workers.

check: over an archive of good, damaged, truncated and refused files in
nested folders, cut into small shards, the job's file -> verdict map is the
one `zubpng check -r --json` gives on the same folder, and its exit status
agrees.  optimize: every file it keeps in the output folder is smaller and
has the pixels of its source, nothing else is left there, and the sources
are untouched.
    batch_dask_test.py SOURCE_DIR OUT_DIR
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

source, out = sys.argv[1], sys.argv[2]
zubpng = os.path.join(out, "zubpng")
job = os.path.join(source, "examples", "batch", "zubpng_dask.py")
sys.path.insert(0, os.path.dirname(job))
import zubpng_dask  # noqa: E402  (the job's own reading of the command's output)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


work = tempfile.mkdtemp()
try:
    archive = os.path.join(work, "archive")
    images = os.path.join(source, "examples", "images")
    suite = os.path.join(source, "tests", "data", "pngsuite")
    for i, (folder, names) in enumerate([(images, ["photo.png", "gray.png", "bilevel.png", "palette.png", "alpha.png"]),
                                        (suite, ["basn0g01.png", "basn2c08.png", "basi0g08.png", "basn0g16.png",
                                                 "tbrn2c08.png", "basn3p04.png"])]):
        for j, name in enumerate(names):
            target = os.path.join(archive, "box%d" % i, "part%d" % (j % 2), name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(os.path.join(folder, name), target)
    photo = open(os.path.join(images, "photo.png"), "rb").read()
    damaged = bytearray(photo)
    damaged[len(damaged) // 2] ^= 0x40  # inside IDAT: a CRC and the data are wrong
    with open(os.path.join(archive, "box0", "damaged.png"), "wb") as f:
        f.write(damaged)
    with open(os.path.join(archive, "box1", "cut.png"), "wb") as f:
        f.write(photo[: len(photo) // 3])
    with open(os.path.join(archive, "box1", "readme.txt"), "w") as f:
        f.write("not a PNG\n")
    before = {p: digest(p) for p in zubpng_dask.png_files([archive])}

    direct = subprocess.run([zubpng, "check", "-r", "--json", archive], capture_output=True, text=True)
    want = {os.path.normpath(o["name"]): zubpng_dask.verdict(o) for o in zubpng_dask.json_objects(direct.stdout)}
    if len(want) != 13:
        fail("check -r found %d files, not 13: %s" % (len(want), direct.stdout))
    if set(want.values()) == {"ok"} or "ok" not in set(want.values()):
        fail("the archive should hold good and bad files: %s" % want)

    run = subprocess.run([sys.executable, job, "check", "--local", "2", "--shard", "3", "--zubpng", zubpng, archive],
                         capture_output=True, text=True, timeout=600)
    import json
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
    got = {os.path.normpath(r["name"]): r["verdict"] for r in lines if "name" in r}
    summary = [r["summary"] for r in lines if "summary" in r]
    if got != want:
        fail("the Dask job's verdicts differ from check -r:\n job: %s\n check: %s\n%s" % (got, want, run.stderr[-2000:]))
    if not summary or summary[0]["workers"] != 2 or summary[0]["shards"] != 5 or summary[0]["files"] != 13:
        fail("summary: %s" % summary)
    if run.returncode != direct.returncode:
        fail("exit status: job %d, check %d" % (run.returncode, direct.returncode))

    smaller = os.path.join(work, "smaller")
    opt = subprocess.run([sys.executable, job, "optimize", "--local", "2", "--shard", "4", "--zubpng", zubpng,
                          "--out", smaller, archive], capture_output=True, text=True, timeout=600)
    results = [json.loads(line) for line in opt.stdout.splitlines() if line.strip()]
    kept = 0
    for r in results:
        if "name" not in r:
            continue
        rel = os.path.relpath(r["name"], archive)
        target = os.path.join(smaller, rel)
        if r["verdict"] == "smaller":
            kept += 1
            if os.path.getsize(target) >= os.path.getsize(r["name"]):
                fail("%s: kept but not smaller" % rel)
            a = subprocess.run([zubpng, "decode", "-q", r["name"], "-"], capture_output=True)
            b = subprocess.run([zubpng, "decode", "-q", target, "-"], capture_output=True)
            if a.returncode or b.returncode or a.stdout != b.stdout:
                fail("%s: the smaller file has other pixels" % rel)
        elif os.path.exists(target):
            fail("%s: %s, yet a file was left in the output" % (rel, r["verdict"]))
        if r["verdict"] == "smaller" and rel.endswith(("alpha.png", "tbrn2c08.png")):
            fail("%s: a file with transparency was rewritten" % rel)
        if r["verdict"] == "smaller" and want[os.path.normpath(r["name"])] != "ok":
            fail("%s: a file check refuses was rewritten" % rel)
    if kept == 0:
        fail("optimize made nothing smaller: %s" % opt.stdout)
    if {p: digest(p) for p in before} != before:
        fail("optimize changed a source")
    print("dask batch: check on 2 workers agrees with check -r on 13 files; optimize kept %d smaller files" % kept)
finally:
    shutil.rmtree(work)
