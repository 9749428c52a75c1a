#!/usr/bin/env bash
# Runs docs/tool-tour.md as written: every "$ " line of its console blocks,
# in order, up to a "## Real files" section (that one is not the command's
# tour), with the given bin folder first on PATH.  They run in a scratch
# folder that sees the source's examples/ as the top of a clone does, with
# a cache folder of their own; any line that fails fails the run.
#   run_tool_tour.sh SOURCE_DIR BIN_DIR
set -euo pipefail
source=$1 bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^## Real files/ { exit }
     /^```console/ { block = 1; next }
     /^```/ { block = 0; next }
     block && /^\$ / { print substr($0, 3) }' "$source/docs/tool-tour.md" > "$work/tour"
[ -s "$work/tour" ] || { echo "FAIL: no tour commands in $source/docs/tool-tour.md" >&2; exit 1; }

mkdir "$work/top" "$work/cache"
ln -s "$source/examples" "$work/top/examples"
cd "$work/top"
n=0
while IFS= read -r line; do
  n=$((n + 1))
  if ! XDG_CACHE_HOME="$work/cache" PATH="$bin:$PATH" bash -o pipefail -c "$line" > "$work/out" 2>&1 < /dev/null; then
    echo "FAIL: tour line $n: \$ $line" >&2
    cat "$work/out" >&2
    exit 1
  fi
done < "$work/tour"
echo "tool tour: $n commands ran"
