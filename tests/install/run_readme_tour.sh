#!/usr/bin/env bash
# Runs the README's tour of the command as written: every "$ " line of the
# console block under "## A short tour of the command", in order, with the
# given bin folder first on PATH.  They run in a scratch folder that sees
# the source's examples/ as the top of a clone does, so the files the tour
# writes land there; any line that fails fails the run.
#   run_readme_tour.sh SOURCE_DIR BIN_DIR
set -euo pipefail
source=$1 bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^## A short tour of the command/ { tour = 1; next }
     tour && /^## / { exit }
     tour && /^```/ { block = !block; next }
     tour && block && /^\$ / { print substr($0, 3) }' "$source/README.md" > "$work/tour"
[ -s "$work/tour" ] || { echo "FAIL: no tour commands in $source/README.md" >&2; exit 1; }

mkdir "$work/top"
ln -s "$source/examples" "$work/top/examples"
cd "$work/top"
n=0
while IFS= read -r line; do
  n=$((n + 1))
  if ! PATH="$bin:$PATH" bash -o pipefail -c "$line" > "$work/out" 2>&1 < /dev/null; then
    echo "FAIL: tour line $n: \$ $line" >&2
    cat "$work/out" >&2
    exit 1
  fi
done < "$work/tour"
echo "README tour: $n commands ran"
