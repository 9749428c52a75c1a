#!/usr/bin/env bash
# A survey of the zubpng command on real PNG files: the PNGs of a few
# Debian packages (downloaded, not installed) and those under /usr/share.
# Every file goes through info, check and decode; the pixels are compared
# with pngtopnm's, and check -r is timed against pngcheck on the same files.
#   scripts/survey.sh                 gather, build, survey, print the summary
#   SURVEY_DIR=/tmp/x scripts/survey.sh      scratch folder (default /tmp/survey)
#   SURVEY_PACKAGES="a b" scripts/survey.sh  other packages
#   SURVEY_JOBS=N                     workers for the per-file runs (default 8)
#   SURVEY_DAMAGED=N                  files copied damaged for check (default 1000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${SURVEY_DIR:-/tmp/survey}
jobs=${SURVEY_JOBS:-8}
damaged=${SURVEY_DAMAGED:-1000}
packages=${SURVEY_PACKAGES:-"tango-icon-theme lxde-icon-theme gimp-data imagemagick-6-doc octave-doc python-matplotlib-data"}
py=/usr/bin/python3

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
case "$dir/" in
  "$top"/*) echo "survey.sh: SURVEY_DIR must lie outside the repository" >&2; exit 2 ;;
esac

# ---- Tools: netpbm for pngtopnm, pngcheck for the timings and verdicts, bc.
need=()
command -v pngtopnm >/dev/null || need+=(netpbm)
command -v pngcheck >/dev/null || need+=(pngcheck)
command -v bc >/dev/null || need+=(bc)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# ---- The command, in its own build folder.
build="$top/build/survey"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target zubpng_tool >/dev/null
zubpng="$build/out/zubpng"

# ---- The files: each package's PNGs (by name) under corpus/PACKAGE, and
# those under /usr/share under corpus/usr-share.  Remade on every run.
corpus="$dir/corpus"
rm -rf "$corpus" "$dir/extract"
mkdir -p "$dir/debs" "$corpus" "$dir/extract"
versions=()
for p in $packages; do
  if ! ls "$dir/debs/${p}"_*.deb >/dev/null 2>&1; then
    (cd "$dir/debs" && apt-get download -q "$p" >/dev/null 2>&1) ||
      { apt-get update -qq && (cd "$dir/debs" && apt-get download -q "$p" >/dev/null); }
  fi
  deb=$(ls "$dir/debs/${p}"_*.deb | tail -n 1)
  versions+=("$p $(dpkg-deb -f "$deb" Version)")
  dpkg-deb -x "$deb" "$dir/extract/$p"
  mkdir -p "$corpus/$p"
  (cd "$dir/extract/$p" && find . -type f -iname '*.png' -exec cp --parents -p -t "$corpus/$p" {} +)
done
rm -rf "$dir/extract"
mkdir -p "$corpus/usr-share"
(cd /usr/share && find . -type f -iname '*.png' -exec cp --parents -p -t "$corpus/usr-share" {} +)
(cd "$corpus" && find . -type f -print | sed 's|^\./||' | LC_ALL=C sort) |
  sed "s|^|$corpus/|" > "$dir/list"
files=$(wc -l < "$dir/list")

# ---- Every file through info, check and decode.
out="$dir/out"
rm -rf "$out"
mkdir -p "$out"
echo "zubpng survey, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo "command: $("$zubpng" --version | head -n 1), $(git -C "$top" log -1 --format='%h %s' | cut -c1-60)"
echo "load before: $(uptime | sed 's/.*load average: //')"
echo "packages: $(IFS=,; echo "${versions[*]}" | sed 's/,/, /g'), and /usr/share"
start=$(date +%s.%N)
"$py" "$top/scripts/survey_compare.py" "$zubpng" "$dir/list" "$out" "$jobs"
echo "per-file runs: $(echo "$(date +%s.%N) - $start" | bc | cut -c1-6) s with $jobs workers"

# ---- Damaged copies of files that read: check must fail every one.
echo
"$py" "$top/scripts/survey_compare.py" --damage "$damaged" "$zubpng" "$out" "$jobs"

# ---- Timings: the best of three runs of each, on the same files.
best() {
  local best_t="" t
  for _ in 1 2 3; do
    local s
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    t=$(echo "$(date +%s.%N) - $s" | bc)
    if [ -z "$best_t" ] || [ "$(echo "$t < $best_t" | bc)" = 1 ]; then best_t=$t; fi
  done
  printf '%.3f' "$best_t"
}
pngcheck_list() { tr '\n' '\0' < "$dir/list" | xargs -0 -n 500 -P "$1" pngcheck -q; }
walked=$({ "$zubpng" check -r --json -j "$jobs" "$corpus" || true; } | "$py" -c '
import json, sys
try:
    d = json.loads(sys.stdin.buffer.read())
    print("%d checked, %d ok, %d failed (--json output valid)" % (d["checked"], d["ok"], d["failed"]))
except ValueError as e:
    print("--json output not valid: %s" % e)')
echo
echo "timings (best of 3), load before: $(uptime | sed 's/.*load average: //')"
z1=$(best "$zubpng" check -r -q -j 1 "$corpus")
p1=$(best pngcheck_list 1)
zj=$(best "$zubpng" check -r -q -j "$jobs" "$corpus")
pj=$(best pngcheck_list "$jobs")
zd=$(best "$zubpng" check -r -q "$corpus")
printf '  %-44s %8s s\n' "zubpng check -r -q -j 1 corpus" "$z1" \
  "pngcheck -q, one process at a time" "$p1" \
  "zubpng check -r -q -j $jobs corpus" "$zj" \
  "pngcheck -q, $jobs processes (xargs -P $jobs)" "$pj" \
  "zubpng check -r -q corpus (one job per core)" "$zd"
printf '  ratio zubpng / pngcheck: %.2f on one core, %.2f on %s\n' \
  "$(echo "$z1 / $p1" | bc -l)" "$(echo "$zj / $pj" | bc -l)" "$jobs"
echo "  check -r found: $walked (of $files files named .png)"
echo "load after: $(uptime | sed 's/.*load average: //')"
echo "details: $out/results.tsv; faults: $out/faults.txt, $out/damage-faults.txt;"
echo "one damaged copy per check verdict: $out/damage-examples.txt"
