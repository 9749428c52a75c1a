"""Runs zubpng info, check and decode on every file of a list, compares the
decoded pixels with pngtopnm's and counts the outcomes.

    survey_compare.py ZUBPNG LIST OUTDIR [JOBS]
    survey_compare.py --damage N ZUBPNG OUTDIR [JOBS]

LIST holds one path per line.  OUTDIR receives results.tsv (one line per
file) and faults.txt (every fault, with the command that shows it); the
summary goes to standard output.  With --damage, N of the files the first
run read are copied with one byte changed and cut short, and check must
fail every copy (faults go to damage-faults.txt).  Run by /usr/bin/python3
(scripts/survey.sh).
"""
import collections
import concurrent.futures
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile

SIGNATURE = b"\x89PNG\r\n\x1a\n"
COLOUR_NAMES = {0: "grey", 2: "RGB", 3: "palette", 4: "grey+alpha", 6: "RGB+alpha"}
TIMEOUT = 60  # seconds for one run of one command on one file


def run(cmd, out=None):
    """(exit code, stdout, stderr); a negative code is a signal, None a timeout."""
    try:
        p = subprocess.run(cmd, stdout=out if out else subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, b"", b""
    return p.returncode, p.stdout or b"", p.stderr


def header(data):
    """The IHDR fields as the file has them, or None."""
    if len(data) < 33 or data[:8] != SIGNATURE or data[12:16] != b"IHDR":
        return None
    b = data[16:29]
    return {"width": int.from_bytes(b[0:4], "big"), "height": int.from_bytes(b[4:8], "big"),
            "depth": b[8], "colour": b[9], "interlace": b[12]}


def has_chunk(data, name):
    pos = 8
    while pos + 8 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        if data[pos + 4:pos + 8] == name:
            return True
        pos += 12 + length
    return False


def expected_refusal(h):
    """What the driver must say for a well-formed header it cannot read, or
    None when it reads the header's kind of image."""
    if h["depth"] in (2, 16):
        d = h["depth"]
        return "%d-bit samples are not supported (found %d; 1, 4 and 8 are)" % (d, d)
    if h["interlace"] == 1:
        return "interlaced (Adam7) PNGs are not supported"
    return None


def read_pnm(path):
    """(kind, width, height, maxval, samples per pixel, raster) of a binary
    PBM, PGM or PPM; PBM comes back as grey with maxval 1 (1 = white)."""
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 2
    magic = data[:2]
    need = 2 if magic == b"P4" else 3
    while len(fields) < need:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] not in (b"\n", b""):
                pos += 1
            continue
        start = pos
        while data[pos:pos + 1].isdigit():
            pos += 1
        if start == pos:
            raise ValueError("bad netpbm header")
        fields.append(int(data[start:pos]))
    pos += 1  # the single white space before the raster
    w, h = fields[0], fields[1]
    if magic == b"P4":
        stride = (w + 7) // 8
        out = bytearray()
        for y in range(h):
            row = data[pos + y * stride:pos + (y + 1) * stride]
            for x in range(w):
                out.append(0 if row[x >> 3] & (0x80 >> (x & 7)) else 1)
        return "P4", w, h, 1, 1, bytes(out)
    maxval = fields[2]
    spp = 3 if magic == b"P6" else 1
    if magic not in (b"P5", b"P6") or maxval > 255:
        raise ValueError("unexpected netpbm kind %r maxval %d" % (magic, maxval))
    return magic.decode(), w, h, maxval, spp, data[pos:pos + w * h * spp]


def as_rgb(spp, raster):
    if spp == 3:
        return raster
    out = bytearray(len(raster) * 3)
    out[0::3] = raster
    out[1::3] = raster
    out[2::3] = raster
    return bytes(out)


def compare(ours, theirs, notes):
    """None when the pixels agree, else what differs.  pngtopnm honours sBIT
    (a lower maxval, samples shifted right); ours are then shifted the same,
    and notes gets "sBIT"."""
    _, w1, h1, m1, s1, r1 = ours
    _, w2, h2, m2, s2, r2 = theirs
    if (w1, h1) != (w2, h2):
        return "size %dx%d, pngtopnm %dx%d" % (w1, h1, w2, h2)
    a, b = as_rgb(s1, r1), as_rgb(s2, r2)
    if m1 != m2:
        k1, k2 = (m1 + 1).bit_length() - 1, (m2 + 1).bit_length() - 1
        if (1 << k1) != m1 + 1 or (1 << k2) != m2 + 1 or k2 > k1:
            return "maxval %d, pngtopnm %d" % (m1, m2)
        shift = k1 - k2
        notes.append("sBIT")
        a = bytes(v >> shift for v in a)
    if len(a) != len(b):
        return "raster of %d bytes, pngtopnm %d" % (len(a), len(b))
    if a != b:
        i = next(i for i in range(len(a)) if a[i] != b[i])
        px = i // 3
        return "pixel (%d,%d) channel %d: %d, pngtopnm %d" % (px % w1, px // w1, i % 3, a[i], b[i])
    return None


def kind_of(text):
    """A problem text with its numbers taken out, to count by kind."""
    return re.sub(r"\d+", "N", text)


def survey_one(zubpng, path, scratch):
    r = {"path": path, "faults": [], "warnings": []}
    with open(path, "rb") as f:
        data = f.read()
    h = header(data)
    r["header"] = h
    r["trns"] = bool(h) and has_chunk(data, b"tRNS")
    qp = "'" + path.replace("'", "'\\''") + "'"

    def fault(what, cmd):
        r["faults"].append("%s: %s\n    reproduce: %s" % (path, what, cmd))

    codes = {}
    for name, cmd in (("info", [zubpng, "info", path]), ("check", [zubpng, "check", path])):
        rc, out, err = run(cmd)
        codes[name] = rc
        r[name + "_out"] = out.decode("utf-8", "replace")
        r[name + "_err"] = err.decode("utf-8", "replace")
        if rc is None:
            fault("%s took over %d s" % (name, TIMEOUT), "zubpng %s %s" % (name, qp))
        elif rc not in (0, 1):
            what = "signal %d" % -rc if rc < 0 else "exit status %d" % rc
            fault("%s: %s" % (name, what), "zubpng %s %s" % (name, qp))

    fd, out_pnm = tempfile.mkstemp(suffix=".pnm", dir=scratch)
    os.close(fd)
    os.unlink(out_pnm)  # a failed decode must leave no file behind
    rc, _, err = run([zubpng, "decode", path, out_pnm])
    codes["decode"] = rc
    err = err.decode("utf-8", "replace")
    r["codes"] = codes
    if rc is None:
        fault("decode took over %d s" % TIMEOUT, "zubpng decode %s out.pnm" % qp)
    elif rc not in (0, 1):
        what = "signal %d" % -rc if rc < 0 else "exit status %d" % rc
        fault("decode: %s" % what, "zubpng decode %s out.pnm" % qp)

    # The reason the driver gives, one line of standard error.
    prefix = "zubpng: %s: " % path
    lines = [l[len(prefix):] if l.startswith(prefix) else l for l in err.splitlines()]
    errors = [l for l in lines if not l.startswith("warning: ")]
    r["warnings"] = [l[len("warning: "):] for l in lines if l.startswith("warning: ")]
    r["decode_error"] = errors[0] if errors else ""
    m = re.match(r"refused: (.*) \(code (-?\d+)\)$", r["decode_error"])
    r["refusal"] = m.group(1) if m else None

    if rc == 0:
        r["outcome"] = "read"
        if not os.path.exists(out_pnm):
            fault("decode succeeded and wrote no output", "zubpng decode %s out.pnm" % qp)
        else:
            theirs_path = out_pnm + ".netpbm"
            with open(theirs_path, "wb") as f:
                trc, _, terr = run(["pngtopnm", path], out=f)
            if trc == 0:
                notes = []
                try:
                    diff = compare(read_pnm(out_pnm), read_pnm(theirs_path), notes)
                    r["sbit"] = bool(notes)
                except (ValueError, IndexError) as e:
                    diff = "cannot compare: %s" % e
                r["compared"] = True
                if diff:
                    r["mismatch"] = diff
                    fault("pixels differ from pngtopnm: %s" % diff,
                          "zubpng decode %s z.pnm && pngtopnm %s > n.pnm && cmp z.pnm n.pnm" % (qp, qp))
            else:
                r["compared"] = False
                r["netpbm_error"] = terr.decode("utf-8", "replace").strip().splitlines()[-1:]
            os.unlink(theirs_path)
            os.unlink(out_pnm)
    else:
        r["outcome"] = "refused" if r["refusal"] is not None else "failed"
        if os.path.exists(out_pnm):
            fault("decode failed and left %s behind" % out_pnm, "zubpng decode %s out.pnm" % qp)
            os.unlink(out_pnm)

    # The refusal must be what the header calls for, and the same in all three.
    if h and r["outcome"] == "refused":
        want = expected_refusal(h)
        if want is not None and r["refusal"] != want:
            fault("refused with \"%s\", the header calls for \"%s\"" % (r["refusal"], want),
                  "zubpng decode %s out.pnm" % qp)
        if r["refusal"] not in r["info_out"]:
            fault("info does not give the refusal \"%s\"" % r["refusal"], "zubpng info %s" % qp)
    if h and r["outcome"] == "read" and expected_refusal(h):
        fault("read a file the driver cannot read (%s)" % expected_refusal(h), "zubpng decode %s out.pnm" % qp)

    # check's verdict: its line for the file.
    cl = [l for l in r["check_out"].splitlines() if l.startswith(path + ": ") and
          not l.startswith(path + ": warning: ")]
    verdict = cl[0][len(path) + 2:] if cl else "(no line)"
    r["check_ok"] = verdict == "ok"
    r["check_problem"] = "" if r["check_ok"] else verdict
    r["check_warnings"] = [l[len(path) + 11:] for l in r["check_out"].splitlines()
                           if l.startswith(path + ": warning: ")]
    if r["check_ok"] != (codes["check"] == 0):
        fault("check says \"%s\" with exit status %s" % (verdict, codes["check"]), "zubpng check %s" % qp)
    if r["outcome"] != "read" and r["check_ok"]:
        fault("check passes a file decode cannot read", "zubpng check %s" % qp)

    # pngcheck's verdict, to find damage check lets through.
    prc, pout, _ = run(["pngcheck", path])
    pout = pout.decode("utf-8", "replace")
    r["pngcheck_ok"] = prc == 0 and pout.startswith("OK:")
    r["pngcheck_said"] = "" if r["pngcheck_ok"] else (pout.strip().splitlines() or [""])[0]
    if r["check_ok"] and not r["pngcheck_ok"]:
        fault("check passes a file pngcheck rejects (%s)" % r["pngcheck_said"],
              "zubpng check %s; pngcheck %s" % (qp, qp))
    return r


def damage_one(zubpng, path, index, outdir):
    """Two damaged copies of one file: a byte changed at a random place, and
    the file cut at a random length.  A CRC-32 sees every one-byte change,
    and a cut loses IEND, so check must fail both."""
    rng = random.Random(index)
    with open(path, "rb") as f:
        data = f.read()
    at = rng.randrange(len(data))
    changed = bytearray(data)
    changed[at] ^= rng.randrange(1, 256)
    cut = rng.randrange(len(data))
    faults, outcomes, examples = [], collections.Counter(), {}
    for what, body in (("byte %d changed" % at, bytes(changed)), ("cut to %d bytes" % cut, data[:cut])):
        copy = os.path.join(outdir, "damaged-%d-%s.png" % (index, "cut" if what.startswith("cut") else "byte"))
        with open(copy, "wb") as f:
            f.write(body)
        before = len(faults)
        qp = "'" + copy.replace("'", "'\\''") + "'"
        rc, out, _ = run([zubpng, "check", copy])
        verdict = out.decode("utf-8", "replace").splitlines()[:1]
        verdict = verdict[0][len(copy) + 2:] if verdict and verdict[0].startswith(copy + ": ") else "?"
        if rc == 0 or verdict == "ok":
            faults.append("%s (%s of %s): check passes it\n    reproduce: zubpng check %s" % (copy, what, path, qp))
        else:
            kind = kind_of(verdict.split(" (code ")[0])
            outcomes[kind] += 1
            examples[kind] = "%s (%s of %s): %s" % (copy, what, path, verdict)
        rc, out, _ = run([zubpng, "check", "--json", copy])
        try:
            json.loads(out)
        except ValueError as e:  # UnicodeDecodeError included
            faults.append("%s (%s of %s): check --json writes no valid JSON (%s)\n"
                          "    reproduce: zubpng check --json %s | python3 -c 'import json, sys; "
                          "json.loads(sys.stdin.buffer.read())'" % (copy, what, path, e, qp))
        for name, cmd in (("check", None), ("info", [zubpng, "info", copy]),
                          ("decode", [zubpng, "decode", copy, copy + ".pnm"])):
            if cmd:
                rc, _, _ = run(cmd)
            if rc is None or rc not in (0, 1):
                faults.append("%s (%s of %s): %s exits %s\n    reproduce: zubpng %s %s" %
                              (copy, what, path, name, rc, name, qp))
        if os.path.exists(copy + ".pnm"):
            os.unlink(copy + ".pnm")
        if len(faults) == before and examples.get(kind_of(verdict.split(" (code ")[0]), "").split(" ")[0] != copy:
            os.unlink(copy)  # a copy that shows a fault, or is an example, stays
    return faults, outcomes, examples


def damage(n, zubpng, outdir, jobs):
    with open(os.path.join(outdir, "results.tsv"), encoding="utf-8", errors="surrogateescape") as f:
        rows = [l.rstrip("\n").split("\t") for l in f][1:]
    read = [r[0] for r in rows if r[2] == "read"]
    step = max(1, len(read) // n) if n else 1
    sample = read[::step][:n]
    work = os.path.join(outdir, "damaged")
    os.makedirs(work, exist_ok=True)
    faults, outcomes, examples = [], collections.Counter(), {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for f, o, e in pool.map(lambda a: damage_one(zubpng, a[1], a[0], work), enumerate(sample)):
            faults += f
            outcomes += o
            for kind, text in e.items():
                examples.setdefault(kind, text)
    # One kept copy per verdict: the first in sample order; the others go.
    keep = {text.split(" ")[0] for text in examples.values()} | {x.split(" ")[0] for x in faults}
    for name in os.listdir(work):
        if os.path.join(work, name) not in keep:
            os.unlink(os.path.join(work, name))
    with open(os.path.join(outdir, "damage-examples.txt"), "w") as f:
        for kind in sorted(examples):
            f.write(examples[kind] + "\n")
    with open(os.path.join(outdir, "damage-faults.txt"), "w") as f:
        f.write("\n".join(faults) + ("\n" if faults else ""))
    print("damaged copies checked         %7d (of %d files, one byte changed and cut short)" %
          (2 * len(sample), len(sample)))
    print("damaged copies check passes    %7d" % sum(1 for x in faults if "check passes" in x))
    print("crashes on damaged copies      %7d" % sum(1 for x in faults if " exits " in x))
    print("check --json not valid JSON    %7d" % sum(1 for x in faults if "--json" in x))
    print("check's verdicts on damaged copies:")
    for text, c in outcomes.most_common():
        print("  %7d  %s" % (c, text))


def describe_header(h):
    if not h:
        return "no IHDR"
    return "%d-bit %s%s" % (h["depth"], COLOUR_NAMES.get(h["colour"], "type %d" % h["colour"]),
                            ", interlaced" if h["interlace"] == 1 else "")


def main():
    if sys.argv[1] == "--damage":
        damage(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 4)
        return
    zubpng, listing, outdir = sys.argv[1], sys.argv[2], sys.argv[3]
    jobs = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    with open(listing, encoding="utf-8", errors="surrogateescape") as f:
        paths = [l.rstrip("\n") for l in f if l.strip()]
    scratch = tempfile.mkdtemp(prefix="decode-", dir=outdir)
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for r in pool.map(lambda p: survey_one(zubpng, p, scratch), paths):
            results.append(r)
    os.rmdir(scratch)

    faults = [f for r in results for f in r["faults"]]
    with open(os.path.join(outdir, "faults.txt"), "w") as f:
        f.write("\n".join(faults) + ("\n" if faults else ""))
    with open(os.path.join(outdir, "results.tsv"), "w") as f:
        f.write("path\theader\toutcome\trefusal\tcheck\tpngcheck\twarnings\n")
        for r in results:
            f.write("\t".join([r["path"], describe_header(r["header"]), r["outcome"], r["refusal"] or "",
                               "ok" if r["check_ok"] else r["check_problem"],
                               "ok" if r["pngcheck_ok"] else r["pngcheck_said"],
                               "; ".join(r["warnings"])]) + "\n")

    n = len(results)
    count = collections.Counter(r["outcome"] for r in results)
    kinds = collections.Counter(describe_header(r["header"]) for r in results)
    read_kinds = collections.Counter(describe_header(r["header"]) for r in results if r["outcome"] == "read")
    refusals = collections.Counter(r["refusal"] for r in results if r["outcome"] == "refused")
    other = collections.Counter(r["decode_error"] for r in results if r["outcome"] == "failed")
    check_fail = collections.Counter(kind_of(r["check_problem"]) for r in results
                                     if not r["check_ok"] and r["outcome"] == "read")
    check_warn = collections.Counter(kind_of(w) for r in results for w in r["check_warnings"])
    decode_warn = collections.Counter(kind_of(w) for r in results for w in r["warnings"])
    compared = sum(1 for r in results if r.get("compared"))
    mismatches = sum(1 for r in results if r.get("mismatch"))
    shifted = sum(1 for r in results if r.get("sbit"))
    not_compared = collections.Counter((r.get("netpbm_error") or ["?"])[0] for r in results
                                       if r["outcome"] == "read" and not r.get("compared"))
    crashes = sum(1 for r in results for rc in r["codes"].values() if rc is None or rc not in (0, 1))
    pngcheck_bad = sum(1 for r in results if not r["pngcheck_ok"])
    passed_bad = sum(1 for r in results if r["check_ok"] and not r["pngcheck_ok"])

    def table(title, counter):
        print("%s:" % title)
        if not counter:
            print("  %7s  %s" % (0, "(none)"))
        for text, c in counter.most_common():
            print("  %7d  %s" % (c, text))

    print("files                          %7d" % n)
    print("read OK (decode exit 0)        %7d" % count["read"])
    print("refused by the driver          %7d" % count["refused"])
    print("other decode failures          %7d" % count["failed"])
    print("pixels compared with pngtopnm  %7d" % compared)
    print("  of them at pngtopnm's sBIT depth %4d" % shifted)
    print("pixel mismatches               %7d" % mismatches)
    print("crashes, timeouts, exit not 0/1%7d" % crashes)
    print("check ok                       %7d" % sum(1 for r in results if r["check_ok"]))
    print("pngcheck rejects               %7d" % pngcheck_bad)
    print("check passes, pngcheck rejects %7d" % passed_bad)
    print("faults (see faults.txt)        %7d" % len(faults))
    table("kinds of file (from IHDR)", kinds)
    table("read OK by kind", read_kinds)
    table("refused, by the command's reason", refusals)
    table("other decode failures", other)
    table("check failures on files decode reads", check_fail)
    table("check warnings", check_warn)
    table("decode warnings", decode_warn)
    if not_compared:
        table("read but not compared (pngtopnm failed)", not_compared)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    main()
