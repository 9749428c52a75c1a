#!/usr/bin/env bash
# The test command: installs what the build and tests need, then builds and
# runs the whole suite plainly, plainly again with every CPU feature masked
# (ZUBPNG_DISABLE_CPU_FEATURES=all: each area on its portable code, no new
# build), under AddressSanitizer+UBSan, and as a portable-only build
# (ZUBPNG_PORTABLE_ONLY: no SIMD file compiled).
#   scripts/test.sh            every build
#   scripts/test.sh plain      one build only (plain with its masked run,
#                              asan, portable)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh

jobs=$(nproc)
passed=0
failed=0
# Runs the suite of one build (ctest in build/<name>, log in <log>.log),
# adding its counts to the totals; extra arguments are VAR=value settings
# for the run.
run_suite() {
  local name=$1 label=$2 logname=$3; shift 3
  local dir="$top/build/$name"
  echo "=== test: $label"
  local log="$dir/$logname.log" status=0
  (cd "$dir" && env "$@" ctest --output-on-failure -j "$jobs" --timeout 900) 2>&1 | tee "$log" || status=$?
  # "NN% tests passed, F tests failed out of T"
  local summary
  summary=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$summary" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
    passed=$((passed + t - f))
    failed=$((failed + f))
  fi
  return "$status"
}
run_build() {
  local name=$1; shift
  local dir="$top/build/$name"
  echo "=== build: $name"
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUBPNG_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  run_suite "$name" "$name" ctest
}

which=${1:-all}
case "$which" in
  all|plain)
    run_build plain
    run_suite plain "plain, CPU features masked" ctest-masked ZUBPNG_DISABLE_CPU_FEATURES=all ;;
esac
case "$which" in
  all|asan)
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      LSAN_OPTIONS=use_tls=0:suppressions="$top/tests/lsan.supp" \
      run_build asan -DZUBPNG_SANITIZE=address ;;
esac
case "$which" in
  all|portable) run_build portable -DZUBPNG_PORTABLE_ONLY=ON ;;
esac
if [ -x "$top/scripts/test-extra.sh" ]; then
  "$top/scripts/test-extra.sh" "$which"
fi
echo "=== all tests passed"
echo "tests: $passed passed, $failed failed"
