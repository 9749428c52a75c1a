#!/usr/bin/env bash
# The test command: installs what the build and tests need, then builds and
# runs the whole suite twice, plainly and under AddressSanitizer+UBSan.
#   scripts/test.sh            both builds
#   scripts/test.sh plain      one build only (plain, asan)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh

jobs=$(nproc)
passed=0
failed=0
run_build() {
  local name=$1; shift
  local dir="$top/build/$name"
  echo "=== build: $name"
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUBPNG_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== test: $name"
  local log="$dir/ctest.log" status=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900) 2>&1 | tee "$log" || status=$?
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

which=${1:-all}
case "$which" in
  all|plain) run_build plain ;;
esac
case "$which" in
  all|asan)
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      LSAN_OPTIONS=use_tls=0:suppressions="$top/tests/lsan.supp" \
      run_build asan -DZUBPNG_SANITIZE=address ;;
esac
if [ -x "$top/scripts/test-extra.sh" ]; then
  "$top/scripts/test-extra.sh" "$which"
fi
echo "=== all tests passed"
echo "tests: $passed passed, $failed failed"
