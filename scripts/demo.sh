#!/usr/bin/env bash
# The main job: installs what the build needs (scripts/packages-demo.txt),
# builds the driver and the zubpng command in build/release, and runs the
# command on the sample images in examples/images.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh "$top/scripts/packages-demo.txt"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DZUBPNG_BUILD_TESTS=OFF >/dev/null
cmake --build "$top/build/release" -j "$(nproc)"
zub="$top/build/release/out/zubpng"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

set -x
"$zub" info examples/images/*.png
"$zub" decode examples/images/photo.png "$work/photo.ppm"
"$zub" encode "$work/photo.ppm" "$work/photo.png" --dpi 300
"$zub" decode "$work/photo.png" "$work/again.ppm"
cmp "$work/photo.ppm" "$work/again.ppm"
"$zub" info "$work/photo.png"
"$zub" check examples/images/*.png "$work/photo.png"

# The build installs as the README says: into a scratch prefix here, with
# the build's own install manifest (from a real install) kept.
{ set +x; } 2>/dev/null
manifest="$top/build/release/install_manifest.txt"
[ -e "$manifest" ] && cp -p "$manifest" "$work/manifest.saved"
cmake --install "$top/build/release" --prefix "$work/prefix" >/dev/null
if [ -e "$work/manifest.saved" ]; then cp -p "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
echo "installed into a scratch prefix; its zubpng:"
PATH="$work/prefix/bin:$PATH" zubpng check examples/images/*.png
echo "demo passed; to install: cmake --install build/release --prefix ~/.local (README.md)"
