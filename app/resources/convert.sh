#!/usr/bin/env bash
# Rebuilds the converted resources from their packages. Run by hand only; the
# results are committed so that a build needs none of these tools.
# Needs: npm, rsvg-convert (librsvg2-bin), python3.
#
# usage: convert.sh ASSETS INTER_FONTS INTER_COPYRIGHT
#   ASSETS           folder holding ne_110m_land.geojson (the shared assets)
#   INTER_FONTS      folder holding Inter-Regular.otf, Inter-Medium.otf,
#                    Inter-SemiBold.otf and Inter-Bold.otf (Debian package
#                    fonts-inter: /usr/share/fonts/opentype/inter)
#   INTER_COPYRIGHT  that package's copyright file
#                    (/usr/share/doc/fonts-inter/copyright)
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 ASSETS INTER_FONTS INTER_COPYRIGHT (see the top of this script)" >&2
  exit 2
fi
assets=$(cd "$1" && pwd)
inter_fonts=$(cd "$2" && pwd)
inter_copyright=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lucide_version=1.87.0
flags_version=7.6.0
(cd "$work" && npm pack --silent "lucide-static@$lucide_version" "flag-icons@$flags_version" >/dev/null)
mkdir -p "$work/lucide" "$work/flags"
tar xzf "$work/lucide-static-$lucide_version.tgz" -C "$work/lucide"
tar xzf "$work/flag-icons-$flags_version.tgz" -C "$work/flags"
cp "$work/lucide/package/LICENSE" "$here/icons/LICENSE.lucide"
cp "$work/flags/package/LICENSE" "$here/flags/LICENSE.flag-icons"

# Inter's static instances for the weights the window uses, and their licence.
for weight in Regular Medium SemiBold Bold; do
  install -m 644 "$inter_fonts/Inter-$weight.otf" "$here/fonts/"
done
python3 "$here/convert.py" ofl "$inter_copyright" "$here/fonts/OFL.txt"

# The menu icon at the usual sizes besides 512.
for size in 48 64 128 256; do
  install -m 644 "$work/mark-$size.png" "$here/art/mark-$size.png"
done
python3 "$here/convert.py" icons "$work/lucide/package/icons" "$here/icons"
python3 "$here/convert.py" flags "$work/flags/package/flags/4x3" "$here/flags"

# The land outline is used as it stands.
install -m 644 "$assets/ne_110m_land.geojson" "$here/map/land.json"

# Brand mark and the window icon (PNG entries) from our own artwork.
rsvg-convert -w 512 -h 512 "$here/art/brand-mark.svg" -o "$here/app/dwex-vpn-mark.png"
sizes=(16 24 32 48 64 128 256)
for size in "${sizes[@]}"; do
  rsvg-convert -w "$size" -h "$size" "$here/art/brand-mark.svg" -o "$work/mark-$size.png"
done
# The menu icon at the usual sizes besides 512.
for size in 48 64 128 256; do
  install -m 644 "$work/mark-$size.png" "$here/art/mark-$size.png"
done
python3 "$here/convert.py" ico "$here/app/dwexvpn.ico" $(for s in "${sizes[@]}"; do echo "$work/mark-$s.png"; done)
