#!/usr/bin/env bash
# Installs the npm packages of the shared test fixtures (package-lock.json beside this script)
# into testing/node_modules with `npm ci`, unless that folder already holds exactly that lock.
# One installer at a time when several fixtures start together. Never downloads a browser.
set -euo pipefail
cd "$(dirname "$0")"
command -v npm >/dev/null || {
  echo "node_deps.sh: node and npm are needed (scripts/setup.sh installs them)" >&2
  exit 1
}
stamp=node_modules/.installed-lock
exec 9<package-lock.json
flock 9
if [[ -f $stamp ]] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
echo "node_deps.sh: installing the npm packages of testing/" >&2
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
