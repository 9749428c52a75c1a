#!/usr/bin/env bash
# Installs the build into a temporary prefix as a newcomer does, and checks
# the tree: what is there (and what must not be: test hooks), sonames and
# run paths, the pkg-config files (the driver variable, the memory-image
# library), the example host built with pkg-config and with CMake, the
# installed command, the README's tour run as written, the host version
# check in a tree without link names, the host guide's build lines; then the `uninstall` target, after
# which no file may be left in the prefix (also under DESTDIR).
#   install_test.sh BUILD_DIR SOURCE_DIR CMAKE CC [SANITIZE]
set -euo pipefail
build=$1 source=$2 cmake=$3 cc=$4 sanitize=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
# The host guide's own prefix, with a scratch HOME.
prefix=$work/home/.local
fail() { echo "FAIL: $*" >&2; exit 1; }

# The build's own manifest (from a real install of the user's) is put back
# afterwards, so `uninstall` still removes that install.
manifest=$build/install_manifest.txt
[ -e "$manifest" ] && cp -p "$manifest" "$work/manifest.saved"
restore() {
  if [ -e "$work/manifest.saved" ]; then cp -p "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log"

# Sanitizer builds of the libraries need the same runtime in the host.
flags=""
[ "$sanitize" = address ] && flags="-fsanitize=address,undefined"

pc=$(find "$prefix" -name zubpng.pc)
[ -n "$pc" ] || fail "no zubpng.pc installed"
libdir=$(dirname "$(dirname "$pc")")
drvdir=$libdir/zubpng
doc=$prefix/share/doc/zubpng
for f in "$drvdir/libzubpng.so.1" "$drvdir/libduvoradn.so.1" "$drvdir/libzublocn.so.1" \
         "$libdir/libzubramn.so.1" "$libdir/libzubramn.so" "$libdir/pkgconfig/zubramn.pc" \
         "$prefix/bin/zubpng" "$prefix/share/man/man1/zubpng.1" \
         "$prefix/include/zubpng/zubpng.h" "$prefix/include/zubpng/duvoradn.h" \
         "$prefix/include/zubpng/zubramn.h" "$libdir/cmake/zubpng/zubpngConfig.cmake" \
         "$doc/host-guide.md" "$doc/tool-tour.md" "$doc/performance.md" "$doc/reliability.md" \
         "$doc/LICENSE" "$doc/NEWS" "$doc/examples/example.c" "$doc/examples/CMakeLists.txt" \
         "$doc/examples/images/photo.png" \
         "$prefix/share/bash-completion/completions/zubpng" "$prefix/share/zsh/vendor-completions/_zubpng"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
# The Internet layer, when this build has it, goes beside the driver too.
# The Internet layer, when this build has it, goes to the library folder too.
libs="libzubramn"
if [ -e "$build/out/libzubinet.so" ]; then
  [ -e "$libdir/libzubinet.so.1" ] || fail "not installed: libzubinet.so.1"
  libs="$libs libzubinet"
fi
for lib in libzubpng libduvoradn libzublocn $libs; do
  dir=$drvdir
  case " $libs " in *" $lib "*) dir=$libdir ;; esac
  soname=$(readelf -d "$dir/$lib.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$lib.so.1" ] || fail "$lib: SONAME is '$soname'"
done
# The host's own library names stay out of the library folder.
for lib in libzubpng libduvoradn libzublocn; do
  if compgen -G "$libdir/$lib.so*" > /dev/null; then fail "$lib in the library folder $libdir"; fi
done
# Test hooks stay out of what hosts see.
if grep -rl 'DuvTest\|MemTest' "$prefix/include"; then fail "test hooks in the installed headers"; fi
bash "$here/check_runpath.sh" "$prefix" > /dev/null || fail "installed run paths"
bash "$here/check_runpath.sh" --none "$libdir" > /dev/null || fail "run paths in the library folder"

images=$source/examples/images
check_copy() {  # the example's output has the pixels of its input
  "$prefix/bin/zubpng" decode --to ppm "$1" "$work/a.ppm"
  "$prefix/bin/zubpng" decode --to ppm "$2" "$work/b.ppm"
  cmp -s "$work/a.ppm" "$work/b.ppm" || fail "$2 differs from $1"
  if command -v pngcheck > /dev/null; then pngcheck -q "$2" || fail "pngcheck refuses $2"; fi
}

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror $flags -o "$work/example-pc" "$source/examples/example.c" \
  $(pkg-config --cflags --libs zubpng)
"$work/example-pc" "$images/palette.png" "$work/pc.png" > "$work/pc.out"
[ "$(grep -c '^format ' "$work/pc.out")" = 6 ] || fail "example listed no six formats: $(cat "$work/pc.out")"
grep -q '^read .*palette.png: 50 x 50, 4 bit x 1, photometric 3' "$work/pc.out" || fail "$(cat "$work/pc.out")"
check_copy "$images/palette.png" "$work/pc.png"

# A host that loads the driver named by the driver variable, as the host
# guide shows, and keeps a memory image through zubramn's own .pc.
driver=$(pkg-config --variable=driver zubpng)
[ -f "$driver" ] || fail "pkg-config's driver variable names no file: '$driver'"
cat > "$work/loader.c" <<'EOF'
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <zubpng/zubpng.h>
#include <zubpng/zubramn.h>
int main(void)
{
    void* so = dlopen(ZUBPNG_DRIVER, RTLD_NOW | RTLD_LOCAL);
    if (!so) { fprintf(stderr, "%s\n", dlerror()); return 1; }
    ZubIFSetupFn setup = (ZubIFSetupFn)dlsym(so, "ZubIFSetup");
    ZubEntryTable zub;
    int32_t value = 0;
    if (!setup || setup(&value, &zub) != 0 || value != ZUB_SETUP_VALUE) return 2;
    const char bytes[] = "\x89PNG";
    char back[4];
    if (ZubRamPut("x", bytes, 4) != 0 || ZubRamGet("x", back, 4) != 4 || memcmp(back, bytes, 4) != 0) return 3;
    ZubRamDrop("x");
    puts("loaded");
    return 0;
}
EOF
# As the host guide builds it: the driver's file from the .pc, only the
# tag library (and here zubramn) linked.
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror $flags -o "$work/loader" "$work/loader.c" \
  -DZUBPNG_DRIVER="\"$driver\"" $(pkg-config --cflags zubpng zubramn) \
  -L"$(pkg-config --variable=driverdir zubpng)" -Wl,-rpath,"$(pkg-config --variable=driverdir zubpng)" -lduvoradn \
  $(pkg-config --libs zubramn) -Wl,-rpath,"$(pkg-config --variable=libdir zubramn)" -ldl
"$work/loader" > "$work/loader.out" || fail "loading $driver: $(cat "$work/loader.out")"
grep -q '^loaded$' "$work/loader.out" || fail "the loader said: $(cat "$work/loader.out")"

# The host guide's build lines, as written.
bash "$here/guide_build_lines.sh" "$source/docs/host-guide.md" "$work/home" "$cc" "$flags" \
  || fail "the host guide's build lines"

# CMake, from the copy installed with the documentation, on its own images
"$cmake" -S "$doc/examples" -B "$work/ex" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/cmake.log" \
  || { cat "$work/cmake.log"; fail "configuring the example"; }
"$cmake" --build "$work/ex" > "$work/build.log" || { cat "$work/build.log"; fail "building the example"; }
for image in photo.png gray.png bilevel.png alpha.png; do
  "$work/ex/example" "$doc/examples/images/$image" "$work/cm-$image" > "$work/cm.out"
  check_copy "$doc/examples/images/$image" "$work/cm-$image"
done

# The installed command finds the driver of its own tree, and the README's
# tour runs with it on PATH.
"$prefix/bin/zubpng" info "$images/photo.png" | grep -q '24 bit Color' || fail "installed zubpng info"
bash "$here/run_readme_tour.sh" "$source" "$prefix/bin" || fail "the README's tour"

# A runtime-only tree (no link names, as a library package ships it): the
# host version check still finds the loaded tag library, by its soname, so
# a current one passes and an old one is warned about (a library it cannot
# find would pass unchecked).
rm "$drvdir/libduvoradn.so" "$drvdir/libzublocn.so" "$drvdir/libzubpng.so" "$libdir"/libzub*.so
"$prefix/bin/zubpng" formats > "$work/formats.out" 2> "$work/formats.err" || fail "zubpng formats: $(cat "$work/formats.err")"
# (standard error may carry a sanitizer's report of its suppressions)
[ "$(wc -l < "$work/formats.out")" = 6 ] && ! grep -q '51\.180' "$work/formats.err" \
  || fail "formats without link names: $(cat "$work/formats.out" "$work/formats.err")"
old=$build/out/duvver/v50999/libduvoradn.so.1.0.0
if [ -e "$old" ]; then
  cp "$old" "$drvdir/libduvoradn.so.1.0.0"
  if "$prefix/bin/zubpng" formats > "$work/formats.out" 2> "$work/formats.err"; then
    fail "a 50.999 tag library without link name passed the version check: $(cat "$work/formats.out")"
  fi
  grep -q 'version 50.999' "$work/formats.err" || fail "no version warning: $(cat "$work/formats.err")"
fi

# uninstall removes every file install placed (those gone already aside).
"$cmake" --build "$build" --target uninstall > "$work/uninstall.log" \
  || { cat "$work/uninstall.log"; fail "the uninstall target"; }
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || fail "left after uninstall: $left"
# The same for a staged install: DESTDIR is honoured both ways.
DESTDIR=$work/stage "$cmake" --install "$build" --prefix /opt/zubpng > "$work/install.log"
[ -e "$work/stage/opt/zubpng/bin/zubpng" ] || fail "the staged install placed no zubpng"
DESTDIR=$work/stage "$cmake" --build "$build" --target uninstall > "$work/uninstall.log" \
  || { cat "$work/uninstall.log"; fail "the uninstall target under DESTDIR"; }
left=$(find "$work/stage" ! -type d)
[ -z "$left" ] || fail "left after a staged uninstall: $left"
echo "install tree: contents, pkg-config and CMake builds of the example, the tour and uninstall pass"
