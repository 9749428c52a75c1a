#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the example host
# against the installed tree with pkg-config and with CMake, runs both, and
# runs the installed zubpng command, which must find its driver in the tree.
#   install_test.sh BUILD_DIR SOURCE_DIR CMAKE CC [SANITIZE]
set -euo pipefail
build=$1 source=$2 cmake=$3 cc=$4 sanitize=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log"

# Sanitizer builds of the libraries need the same runtime in the host.
flags=""
[ "$sanitize" = address ] && flags="-fsanitize=address,undefined"

pc=$(find "$prefix" -name zubpng.pc)
[ -n "$pc" ] || fail "no zubpng.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libzubpng.so.1" "$libdir/libduvoradn.so" "$libdir/libzublocn.so" "$libdir/libzubramn.so" \
         "$prefix/bin/zubpng" "$prefix/share/man/man1/zubpng.1" \
         "$prefix/include/zubpng/zubpng.h" "$prefix/include/zubpng/duvoradn.h" \
         "$libdir/cmake/zubpng/zubpngConfig.cmake"; do
  [ -e "$f" ] || fail "not installed: ${f#$prefix/}"
done
# The Internet layer, when this build has it, goes beside the driver too.
if [ -e "$build/out/libzubinet.so" ]; then
  [ -e "$libdir/libzubinet.so" ] || fail "not installed: libzubinet.so"
fi
soname=$(readelf -d "$libdir/libzubpng.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libzubpng.so.1 ] || fail "SONAME is '$soname'"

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
LD_LIBRARY_PATH=$libdir "$work/example-pc" "$images/palette.png" "$work/pc.png" > "$work/pc.out"
[ "$(grep -c '^format ' "$work/pc.out")" = 6 ] || fail "example listed no six formats: $(cat "$work/pc.out")"
grep -q '^read .*palette.png: 50 x 50, 4 bit x 1, photometric 3' "$work/pc.out" || fail "$(cat "$work/pc.out")"
check_copy "$images/palette.png" "$work/pc.png"

# CMake
"$cmake" -S "$source/examples" -B "$work/ex" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/cmake.log" \
  || { cat "$work/cmake.log"; fail "configuring the example"; }
"$cmake" --build "$work/ex" > "$work/build.log" || { cat "$work/build.log"; fail "building the example"; }
for image in photo.png gray.png bilevel.png alpha.png; do
  "$work/ex/example" "$images/$image" "$work/cm-$image" > "$work/cm.out"
  check_copy "$images/$image" "$work/cm-$image"
done

# The installed command finds the driver of its own tree.
"$prefix/bin/zubpng" info "$images/photo.png" | grep -q '24 bit Color' || fail "installed zubpng info"
echo "install tree: pkg-config and CMake builds of the example pass"
