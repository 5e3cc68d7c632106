#!/usr/bin/env bash
# Installs the npm packages of pastebox's test peers (package-lock.json) with `npm ci`,
# unless node_modules already holds exactly that lock. Never downloads a browser.
set -euo pipefail
cd "$(dirname "$0")/../.."
stamp=node_modules/.pastebox-lock
if [[ -f $stamp ]] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
