#!/usr/bin/env bash
# Builds the front end into OUT_DIR (the CMake build embeds it). Installs the locked packages
# first when node_modules is missing or older than package-lock.json.
# usage: frontend/build.sh OUT_DIR
set -euo pipefail
out="$(realpath -m "$1")"
cd "$(dirname "$0")"
exec 9>.build.lock
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
touch "$out/.stamp"
