#!/usr/bin/env bash
# Installs every Debian package the workspace needs to build, test and run its demo.
# Idempotent: packages already present are left alone; safe to run any number of times.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format
  # keeps compiled objects between test runs (scripts/test.sh)
  ccache
  # fuzz targets: libFuzzer from clang 19 (clang 14 cannot compile libstdc++ 12's <expected>)
  clang-19 libclang-rt-19-dev
  # libraries
  libcurl4-openssl-dev libssl-dev libcli11-dev nlohmann-json3-dev zlib1g-dev libfmt-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # test fixtures and the loopback archive replica
  python3 wget time
  # keyward: Boost.Asio; GnuPG, pacman-key (needs makepkg's shell libraries) and the keyrings
  libboost1.81-dev gnupg pacman-package-manager makepkg archlinux-keyring
  # pastebox: Boost.URL, libpqxx, Mustache, cjose (needs jansson's headers), spdlog; its tests
  # run PostgreSQL, curl and Debian's Chromium; wrk measures it; its pages highlight code with
  # Debian's highlight.js, which it serves itself
  libboost-url1.81-dev libpqxx-dev libkainjow-mustache-dev libcjose-dev libjansson-dev
  libspdlog-dev postgresql curl chromium wrk libjs-highlight.js
  # the loopback Kubernetes API server's tests: openssl makes its CA and certificates
  openssl
  # the Kubernetes client: kubeconfig files are YAML
  libyaml-cpp-dev
  # pics: libvips decodes, strips and thumbnails pictures, libmagic tells their type from
  # their bytes; Debian's Pillow makes the test pictures
  libvips-dev libmagic-dev python3-pil
)
# the platform's images (scripts/images.sh): podman and buildah build and run them with runc,
# on a base debootstrap makes from the machine's Debian mirror
packages+=(podman buildah runc debootstrap)
# bouncer-operator: its tests run the real soju (built offline from ../shared/third_party/soju
# with Go 1.23 from bookworm-backports) against the real IRC server ngircd
packages+=(golang-1.23-go ngircd)
# Node.js and npm run the shared test fixtures under testing/ (the Kubernetes API server, the
# OpenID Connect provider, the object store and its signing front, the browser driver). A
# Node.js that brings its own npm (NodeSource's conflicts with Debian's npm package) is kept.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

# bookworm-backports on the mirror the machine's own Debian source names (Go 1.23 lives there).
add_backports() {
  # Only the files apt reads: it ignores others in the folder (*.save, *.disabled, ...).
  grep -qs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources && return 0
  local uri
  # deb822 stanzas end at a blank line: a URI belongs to its own stanza only.
  uri=$(awk '/^[[:space:]]*$/ {u=""} /^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ && u != "" {print u; exit}' \
          /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [[ -n $uri ]] || uri=$(awk '$1 == "deb" {i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++; if ($i ~ /^\[/ || $i ~ /\]$/) i++; if ($(i + 1) == "bookworm") {print $i; exit}}' \
                           /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
  if [[ -z $uri ]]; then
    echo "setup: no Debian bookworm source found to add bookworm-backports to" >&2
    return 1
  fi
  echo "setup: adding bookworm-backports from $uri"
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
}
dpkg-query -W -f='${Status}' golang-1.23-go 2>/dev/null | grep -q "install ok installed" || add_backports

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: every package is installed"
fi

# podman's settings for this machine (written only when absent or written here before): runc,
# which works on hybrid cgroups where crun refuses, and explicit per-container limits within
# the machine's own hard limits (podman's defaults are above what the machine lets it set).
containers_conf() {
  local conf=/etc/containers/containers.conf marker="# written by tarnwick's scripts/setup.sh"
  if [[ -f $conf ]] && ! grep -qxF "$marker" "$conf"; then
    echo "setup: $conf is someone else's: left alone (podman needs runtime runc and default_ulimits here)"
    return 0
  fi
  local nofile nproc
  nofile=$(ulimit -Hn) nproc=$(ulimit -Hu)
  [[ $nofile == unlimited || $nofile -gt 65536 ]] && nofile=65536
  # (a higher process limit is refused on some machines even within the hard limit)
  [[ $nproc == unlimited || $nproc -gt 32768 ]] && nproc=32768
  local want
  want=$(printf '%s\n[containers]\ndefault_ulimits = ["nofile=%s:%s", "nproc=%s:%s"]\n\n[engine]\nruntime = "runc"\n' \
           "$marker" "$nofile" "$nofile" "$nproc" "$nproc")
  [[ -f $conf && $(cat "$conf") == "$want" ]] && return 0
  echo "setup: writing $conf (runtime runc, nofile $nofile, nproc $nproc)"
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" mkdir -p /etc/containers
  printf '%s\n' "$want" | "${sudo_cmd[@]}" tee "$conf" >/dev/null
}
containers_conf
