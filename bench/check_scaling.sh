#!/usr/bin/env bash
# How `zubpng check -r` scales with its job count, against pngcheck run
# through xargs -P at the same counts, in one run over one corpus: the PNG
# files under /usr/share (copied once into the corpus folder, so that every
# run reads the same files), or a folder given.
#
#   bench/check_scaling.sh [ZUBPNG] [CORPUS_DIR]
#
# ZUBPNG defaults to build/bench/out/zubpng, else build/plain/out/zubpng.
# Each line: the job count, wall seconds (the best of BENCH_REPS runs,
# default 3, runs of all counts interleaved), and each time against the
# default count's (above 1: slower than the default).  The default job
# count must never be the slower: "default slower than N jobs" is printed
# and the exit status is 1 when it is.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=${1:-}
if [[ -z $tool ]]; then
  for t in "$root/build/bench/out/zubpng" "$root/build/plain/out/zubpng"; do
    [[ -x $t ]] && { tool=$t; break; }
  done
fi
[[ -x ${tool:-} ]] || { echo "check_scaling.sh: no zubpng built (give its path)" >&2; exit 2; }
corpus=${2:-$root/build/bench/check-corpus}
reps=${BENCH_REPS:-3}

if [[ ! -f $corpus/.complete ]]; then
  rm -rf "$corpus"
  mkdir -p "$corpus"
  # Numbered copies: names from different packages may clash.
  n=0
  while IFS= read -r -d '' f; do
    if [[ $(head -c 8 "$f" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]]; then
      cp "$f" "$corpus/$(printf '%06d' "$n").png"
      n=$((n + 1))
    fi
  done < <(find /usr/share -name '*.png' -type f -print0 2>/dev/null | sort -z)
  touch "$corpus/.complete"
fi
files=$(find "$corpus" -name '*.png' | wc -l)
[[ $files -gt 0 ]] || { echo "check_scaling.sh: no PNG files in $corpus" >&2; exit 2; }
cores=$(nproc)
echo "corpus: $corpus, $files files, $(du -sh "$corpus" | cut -f1); $cores processors"
echo "zubpng: $tool"

counts=(1 2 4 8)
have_pngcheck=0
command -v pngcheck > /dev/null && have_pngcheck=1

# Wall nanoseconds of one run of a command line.
nanoseconds() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $((end - start))
}
declare -A best
keep() {  # keep KEY NANOSECONDS: the smaller
  local k=$1 s=$2
  if [[ -z ${best[$k]:-} ]] || ((s < best[$k])); then best[$k]=$s; fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
for ((r = 0; r < reps; ++r)); do
  keep zub-default "$(nanoseconds "$tool" check -q -r "$corpus")"
  for j in "${counts[@]}"; do
    keep "zub-$j" "$(nanoseconds "$tool" check -q -r -j "$j" "$corpus")"
  done
  if ((have_pngcheck)); then
    for j in "${counts[@]}" "$cores"; do
      keep "pngcheck-$j" "$(nanoseconds sh -c "find '$corpus' -name '*.png' -print0 | xargs -0 -n 64 -P $j pngcheck -q")"
    done
  fi
done

default=${best[zub-default]}
status=0
printf '%-22s %9s %12s %14s\n' "jobs" "seconds" "/ default" "/ pngcheck"
for j in "${counts[@]}" default; do
  s=${best[zub-$j]}
  peer=${best[pngcheck-${j/default/$cores}]:-}
  printf '%-22s %9s %12s %14s\n' "zubpng check -j $j" "$(ratio "$s" 1000000000)" "$(ratio "$s" "$default")" \
    "${peer:+$(ratio "$s" "$peer")}"
  # 5 % of room for the noise of a shared machine.
  if [[ $j != default ]] && ((default * 100 > s * 105)); then
    echo "default slower than $j jobs"
    status=1
  fi
done
if ((have_pngcheck)); then
  for j in "${counts[@]}" "$cores"; do
    printf '%-22s %9s\n' "pngcheck -P $j" "$(ratio "${best[pngcheck-$j]}" 1000000000)"
  done
fi
exit $status
