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
run_build() {
  local name=$1; shift
  local dir="$top/build/$name"
  echo "=== build: $name"
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== test: $name"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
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
