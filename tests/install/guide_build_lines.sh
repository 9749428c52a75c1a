#!/usr/bin/env bash
# The host guide's build lines (every ```sh block of docs/host-guide.md with
# a `cc host.c` line), run as written against an install in the guide's own
# prefix, ~/.local (HOME is a scratch folder), with a host.c that links the
# driver or, given ZUBPNG_DRIVER, loads it (and keeps a memory image when
# the line links zubramn); each program built must run with
# no LD_LIBRARY_PATH.  Called by install_test.sh with the prefix installed.
#   guide_build_lines.sh GUIDE HOME CC [CFLAGS]
set -euo pipefail
guide=$1 home=$2 cc=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat > "$work/host.c" <<'C'
#include <stdio.h>
#include <zubpng/duvoradn.h>
#include <zubpng/zubpng.h>
#ifdef USE_RAM
#include <zubpng/zubramn.h>
#endif
#ifdef ZUBPNG_DRIVER
#include <dlfcn.h>
#endif
int main(void)
{
#ifdef ZUBPNG_DRIVER
    void* so = dlopen(ZUBPNG_DRIVER, RTLD_NOW | RTLD_LOCAL);
    if (!so) { fprintf(stderr, "%s\n", dlerror()); return 1; }
    ZubIFSetupFn setup = (ZubIFSetupFn)dlsym(so, "ZubIFSetup");
#else
    ZubIFSetupFn setup = ZubIFSetup;
#endif
    ZubEntryTable zub;
    int32_t value = 0;
    if (!setup || setup(&value, &zub) != 0 || value != ZUB_SETUP_VALUE) return 2;
    TagSet tags;
    PngDoc* doc;
    if (TagsCreate(&tags) != 0 || zub.New2(&doc, tags) != 0) return 3;
    char name[256];
    zub.GetName(name);
    zub.Free(doc);
    TagsDestroy(tags);
#ifdef USE_RAM
    if (ZubRamPut("guide", "x", 1) != 0 || ZubRamGet("guide", NULL, 0) != 1) return 4;
    ZubRamDrop("guide");
#endif
    printf("host ok: %s\n", name);
    return 0;
}
C

# The blocks, one file each.
awk -v dir="$work" '
  /^```sh$/ { n++; file = dir "/block" n ".sh"; inblock = 1; next }
  /^```$/ && inblock { inblock = 0; next }
  inblock { print > file }' "$guide"
blocks=$(grep -l 'cc host.c' "$work"/block*.sh || true)
[ -n "$blocks" ] || fail "no build line in $guide"
# Each `cc` of a block builds the host and runs it at once: the program must
# find its libraries by itself.  The guide's own set-up for a prefix outside
# the system's folders (PKG_CONFIG_PATH) holds for every block.
ran=0
for block in $blocks; do
  (cd "$work" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH HOME="$home" CC="$cc" FLAGS="$flags" bash -c '
     set -euo pipefail
     export PKG_CONFIG_PATH=~/.local/lib/pkgconfig
     cc() {  # a line that links zubramn gets a host that uses it
       local ram=""
       case " $* " in *" -lzubramn "*) ram=-DUSE_RAM ;; esac
       rm -f a.out; "$CC" $FLAGS $ram "$@" -o a.out; ./a.out | grep "^host ok: Portable Network Graphics"; }
     source "$1"' bash "$block") > "$work/out" 2>&1 \
    || fail "$(basename "$block") of the guide: $(cat "$block") -> $(cat "$work/out")"
  n=$(grep -c 'cc host.c' "$block")
  [ "$(grep -c '^host ok' "$work/out")" = "$n" ] || fail "$(basename "$block"): $n build lines, $(cat "$work/out")"
  ran=$((ran + n))
done
echo "host guide: $ran build lines ran as written, each host loaded the driver"
