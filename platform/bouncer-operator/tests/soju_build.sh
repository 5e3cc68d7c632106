#!/usr/bin/env bash
# Builds soju, sojuctl and sojudb once from the vendored bundle into a folder named after the
# bundle's checksum, kept between test runs and build folders; prints nothing when it is there.
#   soju_build.sh BUNDLE OUTDIR
# The build is offline (the bundle's build-soju.sh) and takes about two minutes on two cores.
set -euo pipefail
bundle=$1 out=$2
[[ -f $bundle ]] || { echo "soju_build: no bundle at $bundle" >&2; exit 1; }
if [[ -x $out/soju && -x $out/sojudb && -x $out/sojuctl ]]; then
  exit 0
fi
script=$(dirname "$bundle")/build-soju.sh
mkdir -p "$out.tmp"
GOCACHE=${GOCACHE:-$(dirname "$out")/go-build-cache} sh "$script" "$bundle" "$out.tmp"
rm -rf "$out"
mv "$out.tmp" "$out"
