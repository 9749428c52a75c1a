#!/usr/bin/env bash
# Checks beyond the plain and ASan builds, called by scripts/test.sh with the
# build name it ran ("all", "plain" or "asan").  For "all":
#   - a ThreadSanitizer build (build/tsan) of the thread test programs, run;
#   - a fuzz smoke: each libFuzzer target for FUZZ_SMOKE_SECONDS (15) with
#     clang; any finding fails.
# The other names add nothing: those builds already ran every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
[ "$which" = all ] || exit 0

echo "=== build: tsan (thread test)"
cmake -S "$top" -B "$top/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUBPNG_WERROR=ON -DZUBPNG_SANITIZE=thread >/dev/null
cmake --build "$top/build/tsan" -j 8 --target test_threads test_inet_threads
echo "=== test: tsan"
for t in test_threads test_inet_threads; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$top/build/tsan/out/$t"
done

if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: the fuzz smoke needs Debian's clang and libclang-rt-14-dev" >&2
  exit 1
fi
echo "=== fuzz smoke"
"$top/fuzz/run.sh" "${FUZZ_SMOKE_SECONDS:-15}"
