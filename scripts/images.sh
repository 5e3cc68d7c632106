#!/usr/bin/env bash
# Builds every image of the platform from this tree with podman, tagged with the names the
# platform runs them under: bouncer-operator, portal-api, pastebox and pics as
# deploy/platform.json names them, and soju as the operator's default bouncer image
# (BOUNCER_OPERATOR_SOJU_IMAGE there). Steps:
#   1. the base: Debian 12 made by `debootstrap --variant=minbase bookworm` from the mirror the
#      machine's own apt source names, with bookworm-updates and the security archive applied
#      and documentation left out; kept as a tarball under ~/.cache/tarnwick/images/ (made once
#      per machine; IMAGES_NEW_BASE=1 makes a new one) and imported as
#      localhost/tarnwick/debian:12-minbase-DATE, the BASE every Dockerfile builds FROM;
#   2. the shared builder (deploy/images/builder): the base and the build packages;
#   3. one compile in that builder of all four service binaries, with the tree mounted
#      read-only, a build folder that stays between runs and a ccache folder of the builder's
#      own (~/.cache/tarnwick/images/ccache), then stripped: a warm run compiles only what
#      changed. (The host's objects are not reused: its headers can be of another Debian
#      point release than the builder's, and the images must not depend on the host's state.)
#   4. soju, sojuctl and sojudb: the binaries the tests build and run (soju_build.sh, cached by
#      the vendored bundle's checksum);
#   5. each image from deploy/images/<name>/Dockerfile: the base, its runtime libraries and its
#      binary, as user 65532.
# Needs network only for Debian's archive (debootstrap and apt in the builds); nothing is
# fetched when the images run. Prints each step's time and each image's size and id.
#   scripts/images.sh [NAME...]      (default: all five)
#   scripts/images.sh --names        prints the five image names, one a line (to push them)
# Settings: IMAGES_BUILD_DIR (default build-images: the builder's CMake folder and the
# images' contexts and the build logs), IMAGES_JOBS (default nproc), SOJU_BUNDLE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir=$(realpath -m "${IMAGES_BUILD_DIR:-build-images}")
jobs=${IMAGES_JOBS:-$(nproc)}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick
ccache_dir=$cache/images/ccache
soju_bundle=${SOJU_BUNDLE:-$root/../shared/third_party/soju/soju-0.10.1-vendored.tar.gz}
services=(bouncer-operator portal-api pastebox pics)
wanted=("$@")
((${#wanted[@]})) || wanted=("${services[@]}" soju)
started=$SECONDS
timings=()

step() { echo "== images: $*"; step_start=$SECONDS; step_name=$1; }
done_step() { timings+=("$(printf '%-10s %4d s' "$step_name" $((SECONDS - step_start)))"); }
want() { local w; for w in "${wanted[@]}"; do [[ $w == "$1" ]] && return 0; done; return 1; }

# The image name a component runs under, from the description.
image_name() {
  python3 - "$1" <<'EOF'
import json, sys
platform = json.load(open("deploy/platform.json"))
name = sys.argv[1]
for c in platform["components"]:
    if name == "soju" and c["name"] == "bouncer-operator":
        print(next(e["value"] for e in c["env"] if e["name"] == "BOUNCER_OPERATOR_SOJU_IMAGE"))
    elif c["name"] == name:
        print(c["image"])
EOF
}

# The first URI the machine's apt sources give for SUITE (deb822 files, then one-line ones).
mirror_of() {
  local suite=$1 uri
  uri=$(awk -v s="$suite" '/^[[:space:]]*$/ {u=""} /^URIs:/ {u=$2}
          /^Suites:/ && u != "" { for (i = 2; i <= NF; i++) if ($i == s) { print u; exit } }' \
          /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [[ -n $uri ]] || uri=$(awk -v s="$suite" '$1 == "deb" { i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++;
                           if ($i ~ /^\[/ || $i ~ /\]$/) i++; if ($(i + 1) == s) { print $i; exit } }' \
                           /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
  echo "$uri"
}

# 1. The base tarball (made once per machine) and its image.
make_base() {
  local tarball=$1 mirror security work
  mirror=$(mirror_of bookworm)
  security=$(mirror_of bookworm-security)
  [[ -n $mirror ]] || { echo "images: no Debian bookworm source in /etc/apt to debootstrap from" >&2; exit 1; }
  [[ -n $security ]] || security=${mirror%/debian}/debian-security
  work=$(mktemp -d "$cache/images/base.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "images: debootstrap --variant=minbase bookworm from $mirror"
  debootstrap --variant=minbase bookworm "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; exit 1; }
  # What the slim Debian images leave out, for this and every later package.
  cat >"$work/root/etc/dpkg/dpkg.cfg.d/excludes" <<'EOF'
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-exclude /usr/share/lintian/*
EOF
  rm -f "$work/root/etc/apt/sources.list"
  printf 'Types: deb\nURIs: %s\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb\nURIs: %s\nSuites: bookworm-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$mirror" "$security" >"$work/root/etc/apt/sources.list.d/debian.sources"
  chroot "$work/root" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get -y -qq upgrade && apt-get clean' \
    >>"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; exit 1; }
  find "$work/root/usr/share/doc" -mindepth 2 ! -name copyright ! -type d -delete
  rm -rf "$work"/root/usr/share/{man,info,locale,lintian}/* "$work"/root/var/lib/apt/lists/* \
    "$work"/root/var/log/* "$work"/root/var/cache/apt/*.bin "$work"/root/tmp/* "$work"/root/etc/resolv.conf
  : >"$work/root/etc/machine-id"
  tar --sort=name --numeric-owner --mtime="@$(date -d "$(date -u +%F)" +%s)" -C "$work/root" -cf "$tarball.tmp" .
  mv "$tarball.tmp" "$tarball"
  rm -rf "$work"
  trap - EXIT
}

if [[ ${1:-} == --names ]]; then
  for s in "${services[@]}" soju; do image_name "$s"; done
  exit 0
fi

step base
mkdir -p "$cache/images" "$build_dir"
base_tar=$(ls "$cache"/images/debian-12-minbase-*.tar 2>/dev/null | sort | tail -1 || true)
made=0
if [[ -z $base_tar || ${IMAGES_NEW_BASE:-0} == 1 ]]; then
  base_tar=$cache/images/debian-12-minbase-$(date -u +%Y%m%d).tar
  make_base "$base_tar"
  made=1
fi
base=localhost/tarnwick/debian:$(basename "$base_tar" .tar | sed 's/^debian-//')
if ((made)) || ! podman image exists "$base"; then
  podman import --quiet --change 'CMD ["/bin/bash"]' "$base_tar" "$base" >/dev/null
fi
echo "images: base $base ($(du -m "$base_tar" | cut -f1) MB, sha256 $(sha256sum "$base_tar" | cut -c1-16))"
done_step

build() { # build TAG DOCKERFILE CONTEXT (its output in the build folder, shown on failure)
  local log=$build_dir/podman-build-$(basename "$(dirname "$2")").log
  podman build --pull=never --network=host --build-arg "BASE=$base" --layers \
    -f "$2" -t "$1" "$3" >"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
}

# 2 and 3. The builder and the one compile of every service binary.
wanted_services=()
for s in "${services[@]}"; do want "$s" && wanted_services+=("$s"); done
if ((${#wanted_services[@]})); then
  step builder
  builder=localhost/tarnwick/builder:$(basename "$base_tar" .tar | sed 's/^debian-//')
  build "$builder" deploy/images/builder/Dockerfile deploy/images/builder
  done_step

  step compile
  mkdir -p "$ccache_dir"
  podman run --rm --network=none --pull=never \
    -v "$root:/ws:ro" -v "$build_dir:/build" -v "$ccache_dir:/ccache" \
    -e CCACHE_DIR=/ccache -w /build \
    "$builder" bash -c '
      set -euo pipefail
      cmake -S /ws -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DWORKSPACE_BENCH=OFF \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
        >configure.log 2>&1 || { tail -40 configure.log; exit 1; }
      ccache -z >/dev/null
      cmake --build . -j "$0" --target "$@" >compile.log 2>&1 || { tail -40 compile.log; exit 1; }
      tail -1 compile.log
      ccache -s | grep -E "^ *(Hits|Misses)" || true
      for s in "$@"; do
        mkdir -p contexts/$s
        strip --strip-unneeded -o "contexts/$s/$s" "platform/$s/$s"
      done' "$jobs" "${wanted_services[@]}"
  done_step
fi

# 4. soju as the tests build it.
if want soju; then
  step soju
  id=$(sha256sum "$soju_bundle" | cut -c1-16)
  bash platform/bouncer-operator/tests/soju_build.sh "$soju_bundle" "$cache/soju-$id"
  mkdir -p "$build_dir/contexts/soju"
  cp "$cache/soju-$id"/{soju,sojuctl,sojudb} "$build_dir/contexts/soju/"
  done_step
fi

# 5. The images.
step images
for s in "${wanted[@]}"; do
  context=$build_dir/contexts/$s
  [[ -d platform/$s/templates ]] && rm -rf "$context/templates" && cp -r "platform/$s/templates" "$context/"
  tag=$(image_name "$s")
  [[ -n $tag ]] || { echo "images: no image name for $s in deploy/platform.json" >&2; exit 1; }
  t=$SECONDS
  build "$tag" "deploy/images/$s/Dockerfile" "$context"
  printf 'images: %-55s %4d MB  id %.12s  (%d s)\n' "$tag" \
    $(($(podman image inspect --format '{{.Size}}' "$tag") / 1000000)) \
    "$(podman image inspect --format '{{.Id}}' "$tag")" $((SECONDS - t))
done
done_step

printf 'images: %s\n' "${timings[@]}"
echo "images: ${#wanted[@]} image(s) built in $((SECONDS - started)) s"
