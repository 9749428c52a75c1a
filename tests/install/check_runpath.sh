#!/usr/bin/env bash
# Fails when a program or shared object under the given folders has a run
# path (RUNPATH or RPATH) with an element the loader would take relative to
# the current folder: an empty one ("a::b", a leading or trailing ':') or a
# relative one.  Such an element lets a missing libzubramn.so or
# libzubinet.so be loaded from wherever the host happens to run.
# With --none, the shared objects directly in each folder (a system library
# folder) must carry no run path at all: the system's loader configuration
# decides there, not the library.
#   check_runpath.sh [--none] FOLDER...
set -euo pipefail
none=0
if [ "${1:-}" = --none ]; then none=1; shift; fi
[ $# -gt 0 ] || { echo "usage: check_runpath.sh [--none] FOLDER..." >&2; exit 2; }

if [ "$none" = 1 ]; then
  bad=0
  checked=0
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
    checked=$((checked + 1))
    if readelf -d "$f" | grep -E '\((RUNPATH|RPATH)\)'; then
      echo "FAIL: $f carries a run path in a system library folder" >&2
      bad=1
    fi
  done < <(find "$@" -maxdepth 1 -type f -name '*.so*' -print0)
  [ "$checked" -gt 0 ] || { echo "FAIL: no shared object directly in $*" >&2; exit 1; }
  [ "$bad" -eq 0 ] || exit 1
  echo "run paths: $checked shared objects in the library folder, none with a run path"
  exit 0
fi

bad=0
checked=0
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  dyn=$(readelf -d "$f" 2>/dev/null) || continue
  checked=$((checked + 1))
  while IFS= read -r path; do
    # Split on ':' keeping empty fields, including a trailing one.
    IFS=: read -r -a elements <<<"$path:"
    for e in "${elements[@]}"; do
      # shellcheck disable=SC2016  # the loader's own token, not a shell variable
      case "$e" in
        /*|'$ORIGIN'|'$ORIGIN/'*|'${ORIGIN}'|'${ORIGIN}/'*) ;;
        *) echo "FAIL: ${f}: run path [$path] has the element '$e'" >&2; bad=1; break ;;
      esac
    done
  done < <(sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' <<<"$dyn")
done < <(find "$@" -type f -print0)

[ "$checked" -gt 0 ] || { echo "FAIL: no ELF file under $*" >&2; exit 1; }
[ "$bad" -eq 0 ] || exit 1
echo "run paths: $checked ELF files checked, none with an empty or relative element"
