#!/usr/bin/env bash
# Builds the benchmark corpus from images that Debian packages carry:
# photographs (scikit-image's sample data), screenshots and rendered figures
# (scikit-image's and valgrind's documentation), images derived from them
# (a bilevel page, 4-bit grey, 8-bit palette), and one large mosaic of the
# photographs.  The packages are downloaded and unpacked, never installed.
#
#   bench/corpus.sh OUT_DIR CORPUS_TOOL
#
# OUT_DIR/png/GROUP-NAME.png   the files the PNG benchmarks read (GROUP:
#                              photo, screen, figure, derived, large)
# OUT_DIR/streams/idat/*.zlib  each file's IDAT data as stored
# OUT_DIR/streams/z6/*.zlib    its filtered rows recompressed by zlib level 6
# OUT_DIR/rss/                 the large image's rows, and a short and a tall
#                              image of the same width, for the memory probe
set -euo pipefail

out=${1:?usage: corpus.sh OUT_DIR CORPUS_TOOL}
tool=${2:?usage: corpus.sh OUT_DIR CORPUS_TOOL}
mkdir -p "$out"
out=$(cd "$out" && pwd)
stamp="$out/.complete"
if [[ -f $stamp && $stamp -nt $tool && $stamp -nt ${BASH_SOURCE[0]} ]]; then
  echo "corpus: $out is up to date"
  exit 0
fi
rm -rf "$out/png" "$out/streams" "$out/rss" "$out/src" "$stamp"
mkdir -p "$out/debs" "$out/src" "$out/png" "$out/streams/idat" "$out/streams/z6" "$out/rss"

packages=(python3-skimage python-skimage-doc valgrind)
(
  cd "$out/debs"
  for p in "${packages[@]}"; do
    if ! compgen -G "${p}_*.deb" > /dev/null; then
      apt-get download "$p" 2>/dev/null || { apt-get update -qq && apt-get download "$p"; }
    fi
  done
)
for p in "${packages[@]}"; do
  deb=$(ls "$out/debs/${p}"_*.deb | head -n 1)
  mkdir -p "$out/src/$p"
  dpkg-deb -x "$deb" "$out/src/$p"
done

data="$out/src/python3-skimage/usr/lib/python3/dist-packages/skimage/data"
doc="$out/src/python-skimage-doc/usr/share/doc/python-skimage-doc/html/_images"
vgdoc="$out/src/valgrind/usr/share/doc/valgrind/html/images"

prep() { # GROUP SOURCE
  "$tool" prep "$out/png/$1-$(basename "$2")" "$2" > /dev/null
}

# Photographs (colour and grey).
photos_rgb=(astronaut chelsea coffee motorcycle_left motorcycle_right ihc color)
photos_grey=(camera brick grass gravel moon coins cell clock_motion)
for n in "${photos_rgb[@]}" "${photos_grey[@]}"; do prep photo "$data/$n.png"; done

# Screenshots of programs and pages, and diagrams.
for f in "$doc"/denoise_viewer_window.png "$doc"/denoise_plugin_window.png "$doc"/branch_dropdown.png \
         "$doc"/forking_button.png "$doc"/pull_button.png "$vgdoc"/kcachegrind_xtree.png "$vgdoc"/dh-tree.png \
         "$data"/logo.png "$data"/horse.png "$data"/text.png "$data"/page.png; do
  prep screen "$f"
done

# Rendered figures (plots around photographs): the eight largest files.
mapfile -t figures < <(ls -S "$doc"/sphx_glr_*.png | grep -v _thumb)
for f in "${figures[@]:0:8}"; do prep figure "$f"; done

# Derived: a 300 dpi bilevel page from the text images, 4-bit grey and
# 8-bit palette versions of photographs, and a 16-bit file rewritten as 8-bit.
"$tool" bilevel "$out/png/derived-page-bilevel.png" 2480 3508 "$data/text.png" "$data/page.png" "$data/bw_text.png"
"$tool" grey4 "$out/png/derived-camera-grey4.png" "$data/camera.png"
"$tool" palette "$out/png/derived-coffee-palette.png" "$data/coffee.png"
"$tool" palette "$out/png/derived-astronaut-palette.png" "$data/astronaut.png"
prep derived "$data/chessboard_RGB.png"

# The largest image: the colour photographs tiled, 4000 x 3000.
tiles=()
for n in "${photos_rgb[@]}"; do tiles+=("$data/$n.png"); done
"$tool" mosaic "$out/png/large-mosaic.png" 4000 3000 "${tiles[@]}"

# Engine streams of every file.
"$tool" streams "$out/streams" "$out"/png/*.png

# The memory probe's images: the large image's rows, and images of its
# width 100 and 9000 rows tall.
"$tool" rows "$out/rss/large-mosaic.raw" "$out/png/large-mosaic.png"
"$tool" mosaic "$out/rss/short.png" 4000 100 "${tiles[@]}"
"$tool" mosaic "$out/rss/tall.png" 4000 9000 "${tiles[@]}"

rm -rf "$out/src"
touch "$stamp"
count=$(ls "$out"/png/*.png | wc -l)
echo "corpus: $count files in $out/png"
