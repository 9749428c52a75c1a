#!/usr/bin/env bash
# One command for the benchmarks: installs what they need (Debian), builds in
# Release into build/bench, builds the corpus, runs every bench/bench_*.cpp
# program in the same run and prints one table with this project's speed
# beside each peer's, the ratios, the compressed sizes, and the peak memory
# of a read and a write of the largest image, and the PNG sizes beside
# optipng -o2 and zopflipng (bench/optimizers.py).
#
#   bench/run.sh                 timings (Google Benchmark, median of repetitions,
#                                repetitions interleaved so that a change of load
#                                hits every codec alike)
#   bench/run.sh --callgrind     instruction counts of the inflate, deflate,
#                                read and write loops under callgrind
#   bench/run.sh --quick         one short repetition (a smoke run)
#   bench/run.sh --no-build      use the programs already built in build/bench
#   BENCH_REPS=N, BENCH_MIN_TIME=S   repetitions and seconds per repetition
#   BENCH_FILTER=REGEX           only the matching benchmarks
#
# Results: build/bench/results/ (JSON, logs, table.md, callgrind outputs).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build="$root/build/bench"
corpus="$build/corpus"
results="$build/results"
mode=time
build_it=1
reps=${BENCH_REPS:-5}
min_time=${BENCH_MIN_TIME:-0.5}
for a in "$@"; do
  case "$a" in
    --callgrind) mode=callgrind ;;
    --quick) reps=1; min_time=0.05 ;;
    --no-build) build_it=0 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $a" >&2; exit 2 ;;
  esac
done

# ---- What the run needs ---------------------------------------------------------
needed=(cmake g++ make pkg-config python3 zlib1g-dev libdeflate-dev libpng-dev libspng-dev libbenchmark-dev valgrind
        optipng zopfli)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" > /dev/null
fi
python=$(command -v python3 || echo /usr/bin/python3)

# ---- Build ----------------------------------------------------------------------
if ((build_it)); then
  echo "== building (Release) in $build"
  mkdir -p "$build"
  # -g only adds line tables for callgrind; the code is the same.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
    -DZUBPNG_BUILD_BENCH=ON -DZUBPNG_BUILD_TESTS=OFF -DZUBPNG_BUILD_TOOLS=OFF -DZUBPNG_BUILD_FUZZ=OFF \
    > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
  cmake --build "$build" -j "${BENCH_JOBS:-6}" > "$build/build.log" 2>&1 || { tail -n 60 "$build/build.log"; exit 1; }
fi
bin="$build/out"

# ---- Corpus ---------------------------------------------------------------------
echo "== corpus"
"$root/bench/corpus.sh" "$corpus" "$bin/corpus_tool" 2>&1 | grep -v 'libpng warning' || true
[[ -f $corpus/.complete ]] || { echo "run.sh: the corpus could not be built" >&2; exit 1; }
export ZUBPNG_BENCH_CORPUS="$corpus"
export ZUBPNG_BENCH_PNG_DIRS="$corpus/png"
export ZUBPNG_BENCH_PNGS="$corpus/png"
mkdir -p "$results"

# Taken before the first measurement: the table is written at the end.
start_date=$(date -u '+%Y-%m-%d %H:%M UTC')
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
machine() {
  echo "- date: $start_date (start of the measurements)"
  echo "- cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), nproc $(nproc)"
  echo "- load average at start: $start_load; at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- compiler: $(g++ --version | head -n 1)"
  echo "- peers: $(for p in zlib1g libpng16-16 libdeflate0 libspng0; do printf '%s %s; ' "$p" "$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null)"; done)"
  local files raw
  files=$(ls "$corpus"/png/*.png | wc -l)
  raw=$(du -sh "$corpus/png" | cut -f1)
  echo "- corpus: $files PNG files ($raw) in $corpus/png"
}

# ---- Instruction counts ---------------------------------------------------------
if [[ $mode == callgrind ]]; then
  cg="$results/callgrind"
  rm -rf "$cg"
  mkdir -p "$cg"
  # Every group but the large image: the counts per MB do not need it.
  mapfile -t files < <(ls "$corpus"/png/*.png | grep -v '/large-')
  cases=(inflate:inflate-zubpng inflate:inflate-zlib deflate:deflate-zubpng deflate:deflate-zlib6
         read:read-zubpng read:read-libpng write:write-zubpng write:write-libpng)
  # libdeflate where the bench found it (whole buffers, not 8 KiB windows).
  grep -q '^LIBDEFLATE_FOUND:INTERNAL=1' "$build/CMakeCache.txt" 2>/dev/null && cases+=(inflate:inflate-libdeflate)
  echo "== callgrind over ${#files[@]} files, ${#cases[@]} loops (counts do not depend on load: run side by side)"
  pids=()
  for c in "${cases[@]}"; do
    name=${c#*:}
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$cg/$name.out" \
      "$bin/cg_loops" "$name" "${files[@]}" > "$cg/$name.stdout" 2> "$cg/$name.log" &
    pids+=($!)
    while (($(jobs -rp | wc -l) >= ${BENCH_JOBS:-4})); do sleep 1; done
  done
  failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  ((failed == 0)) || { echo "run.sh: a callgrind run failed; see $cg/*.log" >&2; exit 1; }
  : > "$cg/counts.txt"
  for c in "${cases[@]}"; do
    loop=${c%%:*} name=${c#*:}
    bytes=$(awk '$1 == "bytes" {print $2}' "$cg/$name.stdout")
    ir=$(awk '$1 == "summary:" {print $2}' "$cg/$name.out")
    echo "$loop $name $bytes $ir" >> "$cg/counts.txt"
    callgrind_annotate --inclusive=no --auto=no "$cg/$name.out" > "$cg/$name.functions.txt" 2>/dev/null || true
    callgrind_annotate --inclusive=no --auto=yes --show-percs=no "$cg/$name.out" > "$cg/$name.lines.txt" 2>/dev/null ||
      callgrind_annotate --inclusive=no --auto=yes "$cg/$name.out" > "$cg/$name.lines.txt" 2>/dev/null || true
  done
  {
    echo "Instruction counts ($(date -u '+%Y-%m-%d %H:%M UTC'), ${#files[@]} files; deterministic, load does not matter)"
    echo
    machine
    echo
    "$python" "$root/bench/table.py" --callgrind "$cg/counts.txt"
    echo
    echo "Where this project's instructions go (self cost, top functions):"
    for c in "${cases[@]}"; do
      name=${c#*:}
      [[ $name == *zubpng ]] || continue
      echo
      echo "$name:"
      echo '```'
      awk '/file:function/ {on = 1; next} on && /^-/ {next} on && NF && n++ < 12 {sub(/ \[[^]]*\]$/, ""); print}' \
        "$cg/$name.functions.txt"
      echo '```'
    done
  } > "$results/callgrind.md"
  cat "$results/callgrind.md"
  echo
  echo "(annotated sources: $cg/*.lines.txt; raw outputs for kcachegrind: $cg/*.out)"
  exit 0
fi

# ---- Timings --------------------------------------------------------------------
filter=${BENCH_FILTER:-.}
json=()
for src in "$root"/bench/bench_*.cpp; do
  name=$(basename "$src" .cpp)
  [[ -x $bin/$name ]] || { echo "run.sh: $name was not built" >&2; exit 1; }
  echo "== $name"
  "$bin/$name" --benchmark_filter="$filter" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json \
    > "$results/$name.log" 2>&1 || { tail -n 30 "$results/$name.log"; exit 1; }
  json+=("$results/$name.json")
done

echo "== memory"
large=$(ls -S "$corpus"/png/*.png | head -n 1)
{
  "$bin/mem_probe" rss "$large" "$corpus/rss/large-mosaic.raw" "$results"
  "$bin/mem_probe" rss "$corpus/rss/short.png" "$corpus/rss/large-mosaic.raw" "$results"
  "$bin/mem_probe" rss "$corpus/rss/tall.png" "$corpus/rss/large-mosaic.raw" "$results"
} > "$results/rss.txt"
rm -f "$results"/rss-*.png
"$bin/mem_probe" allocs "$corpus"/png/*.png "$corpus/rss/tall.png" > "$results/allocs.txt"

{
  echo "Benchmarks (median of $reps interleaved repetitions of at least ${min_time}s each; MB/s of uncompressed bytes)"
  echo
  machine
  echo
  "$python" "$root/bench/table.py" --rss "$results/rss.txt" --allocs "$results/allocs.txt" "${json[@]}"
  if [[ -s $results/bench_png.json ]]; then
    echo
    echo "Sizes against libpng's default writer (lower is smaller), beside the optimizers (one core each):"
    echo
    "$python" "$root/bench/optimizers.py" "$corpus/png" "$results/bench_png.json"
  fi
} > "$results/table.md"
cat "$results/table.md"
