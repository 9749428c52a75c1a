#!/usr/bin/env bash
# Builds the Debian packages from a fresh copy of the tree (the files git
# tracks or would track, as they are now) with `dpkg-buildpackage -us -uc
# -b`, runs lintian on the result, and checks what the packages hold by
# unpacking them into a scratch root: the library folder without run paths
# and without the host's own library names, the command working from there,
# and the example host built from the documentation's copy against the
# development files.
#   scripts/package.sh [OUT_DIR]     the .deb files land in OUT_DIR (default build/packages)
# Environment: PACKAGE_JOBS (default 6) build jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/packages}
jobs=${PACKAGE_JOBS:-6}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in dpkg-buildpackage dh lintian cmake; do
  command -v "$tool" > /dev/null || fail "$tool is missing (scripts/packages.txt lists its package)"
done

# The fresh copy: no build folders, nothing git ignores.
src=$work/zubpng
mkdir -p "$src"
(cd "$top" && git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
   [ -e "$f" ] && printf '%s\0' "$f"; done | tar -c --null -T - -f -) | tar -x -C "$src"

echo "=== dpkg-buildpackage in $src"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b > "$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log" >&2
  fail "dpkg-buildpackage"
fi
changes=$(ls "$work"/zubpng_*.changes)

echo "=== lintian"
lintian --fail-on error --tag-display-limit 0 "$changes" > "$work/lintian.log" 2>&1 || lintian_rc=$?
cat "$work/lintian.log"
[ "${lintian_rc:-0}" -eq 0 ] || fail "lintian reports errors"
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"

echo "=== contents"
root=$work/root
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$root"; done
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$triplet
drvdir=$libdir/zubpng
for f in "$drvdir/libzubpng.so.1" "$drvdir/libduvoradn.so.1" "$drvdir/libzublocn.so.1" \
         "$libdir/libzubramn.so.1" "$libdir/libzubinet.so.1" "$libdir/pkgconfig/zubpng.pc" \
         "$libdir/cmake/zubpng/zubpngConfig.cmake" "$root/usr/include/zubpng/zubpng.h" \
         "$root/usr/bin/zubpng" "$root/usr/share/man/man1/zubpng.1.gz" \
         "$root/usr/share/bash-completion/completions/zubpng" \
         "$root/usr/share/zsh/vendor-completions/_zubpng" \
         "$root/usr/share/doc/zubpng-doc/host-guide.md" \
         "$root/usr/share/doc/zubpng-doc/examples/example.c" \
         "$root/usr/share/doc/zubpng/copyright"; do
  [ -e "$f" ] || [ -e "$f.gz" ] || fail "no package holds ${f#"$root"}"
done
for lib in libzubpng libduvoradn libzublocn; do
  if compgen -G "$libdir/$lib.so*" > /dev/null; then fail "$lib in the system library folder"; fi
done
bash "$top/tests/install/check_runpath.sh" --none "$libdir"
bash "$top/tests/install/check_runpath.sh" "$root"

# The unpacked command finds its driver through its run path alone.
"$root/usr/bin/zubpng" info "$top/examples/images/photo.png" | grep -q '24 bit Color' \
  || fail "the packaged zubpng does not describe photo.png"
# The example host, from the documentation's copy, against the unpacked
# development files (the CMake package finds its prefix from its own place).
doc=$root/usr/share/doc/zubpng-doc/examples
cmake -S "$doc" -B "$work/example" -DCMAKE_PREFIX_PATH="$root/usr" > "$work/example.log" 2>&1 \
  || { cat "$work/example.log"; fail "configuring the packaged example"; }
cmake --build "$work/example" >> "$work/example.log" 2>&1 || { cat "$work/example.log"; fail "building the packaged example"; }
"$work/example/example" "$doc/images/palette.png" "$work/copy.png" > "$work/example.out" \
  || fail "the packaged example: $(cat "$work/example.out")"
"$root/usr/bin/zubpng" check -q "$work/copy.png" || fail "the packaged example's copy does not check"

mkdir -p "$out"
cp "$work"/*.deb "$changes" "$out"/
echo "packages: $(cd "$work" && ls ./*.deb | wc -l) built into $out; lintian without errors"
