#!/usr/bin/env bash
# The shell completion the build wrote, against the command's own parser:
# bash offers each command exactly the options that command accepts (every
# option offered is taken, every other one is refused as not applying), the
# commands of `zubpng --help`, choices of option values and file names; the
# zsh script is valid zsh and offers each command the same options, in an
# interactive zsh too.
#   completion_test.sh OUT_DIR COMPLETION_DIR
set -euo pipefail
out=$1 dir=$2
zubpng=$out/zubpng
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# shellcheck disable=SC1091
source "$dir/zubpng.bash"
complete_words() {  # the candidates bash offers for the words given (the last is being typed)
  COMP_WORDS=(zubpng "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _zubpng
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

listed=$("$zubpng" --help | sed -n '/^commands:/,/^[^ ]/p' | awk '/^  /{print $1}' | sort)
offered=$(complete_words '' | grep -vx help)
[ "$listed" = "$offered" ] || fail "commands: --help lists [$listed], completion offers [$offered]"

all=$(for c in $listed; do complete_words "$c" -; done | sort -u)
for c in $listed; do
  mine=$(complete_words "$c" -)
  for opt in $all; do
    args=("$c" "$opt")
    "$zubpng" "${args[@]}" > /dev/null 2> "$work/err" < /dev/null && :
    if grep -q "needs" "$work/err"; then
      value=$(complete_words "$c" "$opt" '' | head -n 1)
      args+=("${value:-1}")
    fi
    status=0
    "$zubpng" "${args[@]}" "$work/none.png" > /dev/null 2> "$work/err" || status=$?
    if grep -qx -- "$opt" <<<"$mine"; then
      if grep -q "does not apply" "$work/err"; then fail "$c: completion offers $opt, which it refuses"; fi
    else
      [ "$status" = 2 ] && grep -q "does not apply to $c" "$work/err" \
        || fail "$c: completion leaves out $opt, which it takes (status $status: $(cat "$work/err"))"
    fi
  done
done

[ "$(complete_words decode --to p | tr '\n' ' ')" = "pbm pgm ppm " ] || fail "decode --to: $(complete_words decode --to p)"
[ "$(complete_words cache '' | tr '\n' ' ')" = "clear list path " ] || fail "cache: $(complete_words cache '')"
[ -z "$(complete_words formats '')" ] || fail "formats takes no operand: $(complete_words formats '')"
touch "$work/scan-1.png" "$work/scan-2.png"
[ "$(complete_words info -1 "$work/scan-" | tr '\n' ' ')" = "$work/scan-1.png $work/scan-2.png " ] \
  || fail "file names after info -1: $(complete_words info -1 "$work/scan-")"
[ "$(complete_words check -j 4 "$work/scan-" | wc -l)" = 2 ] || fail "the value of -j taken for a file name"

# zsh: valid, and the options of each command's block as bash offers them.
zsh -n "$dir/_zubpng" || fail "_zubpng is not valid zsh"
for c in $listed; do
  zopts=$(awk -v c="$c" '$1 == c ")" { on = 1; next } on && /^ *[a-z]+\) / { on = 0 } on' "$dir/_zubpng" \
          | grep -oE "(^|[{,' ])-(-[a-z-]+|[a-zA-Z0-9])" | sed -E "s/^[{,' ]//" | sort -u)
  bopts=$(complete_words "$c" - | sort -u)
  [ "$zopts" = "$bopts" ] || fail "$c: zsh offers [$(echo $zopts)], bash [$(echo $bopts)]"
done
# What an interactive zsh offers, against bash: commands, options, values.
here=$(cd "$(dirname "$0")" && pwd)
zsh_words() { zsh -f "$here/zsh_complete.zsh" "$dir" "$1"; }
[ "$(zsh_words 'zubpng ' | grep -vx help)" = "$listed" ] || fail "zsh's commands: $(zsh_words 'zubpng ')"
for c in info decode check; do
  z=$(zsh_words "zubpng $c --")
  b=$(complete_words "$c" -- | sort -u)
  [ "$z" = "$b" ] || fail "zsh offers $c [$(echo $z)], bash [$(echo $b)]"
done
[ "$(zsh_words 'zubpng decode --to ' | tr '\n' ' ')" = "pbm pgm ppm " ] || fail "zsh: decode --to: $(zsh_words 'zubpng decode --to ')"
echo "completion: $(wc -w <<<"$listed") commands, each offered the options its parser takes, in bash and zsh"
