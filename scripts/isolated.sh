#!/usr/bin/env bash
# Runs a command in a network namespace of its own (only its own loopback, no outside network)
# with a private /tmp, so that test servers on their fixed loopback ports and their /tmp state
# folders never meet another run's: two test runs, or a test run beside a benchmark, side by
# side on one machine. Root only (unshare, mount). Nothing it starts can reach the network:
# build the images (scripts/images.sh) and install the npm packages (testing/node_deps.sh)
# before.
#   scripts/isolated.sh COMMAND [ARG...]    e.g. scripts/isolated.sh ctest --test-dir build -L service
set -euo pipefail
(($#)) || { sed -n '2,8p' "$0" >&2; exit 2; }
exec unshare -n -m --propagation private bash -c \
  'mount -t tmpfs -o mode=1777 tmpfs /tmp && ip link set lo up && exec "$@"' isolated "$@"
