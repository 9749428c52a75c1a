#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each for
# SECONDS, all at once (one process per target: four cores at most).
#   fuzz/run.sh SECONDS [target...]     targets: read inflate roundtrip write
# Working corpora grow in build/fuzz/corpus/<target> (seeded from
# fuzz/corpus/<target>); findings land in build/fuzz/findings/<target>/ and
# make the script fail.  Logs: build/fuzz/logs/<target>.log.  FUZZ_BUILD_DIR
# names another build folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz/run.sh SECONDS [target...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(read inflate roundtrip write)
build=${FUZZ_BUILD_DIR:-$top/build/fuzz}

echo "=== fuzz build: $build"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUBPNG_BUILD_FUZZ=ON -DZUBPNG_BUILD_TESTS=OFF -DZUBPNG_BUILD_TOOLS=OFF \
  -DZUBPNG_SANITIZE=address -DZUBPNG_WERROR=ON >/dev/null
cmake --build "$build" -j 8 --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

declare -A dict=([read]=png.dict [write]=png.dict [inflate]=zlib.dict [roundtrip]=zlib.dict)
declare -A maxlen=([read]=16384 [write]=4096 [inflate]=16384 [roundtrip]=70000)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$build/logs"
pids=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  cp -n "$top/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  # The driver may legitimately hold row buffers of up to 2 GiB.
  "$build/out/fuzz_$t" "$corpus" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=4096 -malloc_limit_mb=4096 -max_len="${maxlen[$t]}" \
    -dict="$top/fuzz/${dict[$t]}" -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

found=0
printf '%-10s %12s %8s %8s %9s\n' target runs seconds corpus findings
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1 || true)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | awk '{print $5}' | tail -1 || true)
  n=$(find "$build/findings/$t" -type f | wc -l)
  found=$((found + n))
  printf '%-10s %12s %8s %8s %9s\n' "$t" "${runs:-?}" "${secs:-?}" \
    "$(find "$build/corpus/$t" -type f | wc -l)" "$n"
  if [ "$n" -gt 0 ]; then
    find "$build/findings/$t" -type f | sed 's/^/  finding: /'
    grep -m3 -E 'ERROR|check failed|runtime error|SUMMARY' "$log" | sed 's/^/  /' || true
  fi
done
if [ "$found" -gt 0 ] || [ "$status" -ne 0 ]; then
  echo "=== fuzz: findings (see $build/logs)"
  exit 1
fi
echo "=== fuzz: clean"
