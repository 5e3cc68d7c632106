#!/usr/bin/env bash
# Builds the workspace and passes every test: installs packages (scripts/setup.sh), then
#   1. a Release build, the platform's images (scripts/images.sh: they need the network for
#      Debian's archive, which the tests do not get) and the full test suite (unit, end-to-end
#      against the archive replica, the images run as their Deployments run them),
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build and the same suite,
#   3. the libFuzzer targets (clang 19), each run for FUZZ_SECONDS (default 20).
# Build folders: build/, build-images/, build-asan/, build-fuzz/ at the root. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# ccache (installed by setup.sh) keeps compiled objects between runs; paths are taken relative to
# the checkout so that another clone of the same sources reuses them.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache
                                          -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fuzz_seconds=${FUZZ_SECONDS:-20}
passed=0

# run_ctest BUILD_DIR: runs the build's tests and adds their number to `passed`.
run_ctest() {
  local log
  log=$(mktemp)
  ctest --test-dir "$1" --output-on-failure 2>&1 | tee "$log"
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")))
  rm -f "$log"
}

echo "== Release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build build -j "$jobs"
echo "== Platform images"
bash scripts/images.sh
run_ctest build

echo "== Sanitizer build (ASan + UBSan) and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWORKSPACE_SANITIZE=ON \
  -DWORKSPACE_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan

echo "== Fuzz targets (${fuzz_seconds} s each)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWORKSPACE_FUZZ=ON \
  -DWORKSPACE_BENCH=OFF -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
bash scripts/run_fuzzers.sh build-fuzz "$fuzz_seconds"

echo "== Release and sanitizer test runs together"
echo "tests: ${passed} passed, 0 failed"
