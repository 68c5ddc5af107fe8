#!/usr/bin/env bash
# Installs the front end's locked npm packages (frontend/package-lock.json) when they are
# missing or out of date. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/../../frontend"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "setup: installing the front end's npm packages"
    npm ci --no-audit --no-fund --loglevel=error
fi
