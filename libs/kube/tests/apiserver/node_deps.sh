#!/usr/bin/env bash
# Installs the npm packages of the loopback API server (package-lock.json) with `npm ci`,
# unless node_modules already holds exactly that lock.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.apiserver-lock
if [[ -f $stamp ]] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
