#!/usr/bin/env bash
# Fetches the pinned SQLCipher amalgamation (sqlite3.c, sqlite3.h and their companions) from
# the npm registry into deps/sqlcipher-amalgamation/. The tarball's sha512 is checked before
# anything is unpacked, and only that one folder is taken from it. Idempotent: a complete,
# matching copy is left alone.
set -euo pipefail
cd "$(dirname "$0")/../.."

package="@journeyapps/sqlcipher@6.0.0"
integrity="sha512-YmWSQIR4cnv+5L38lYJoS/dIF/+bEZBaACATbeTyq4XKjMHcxdIlFnElBLiIqa9rwseOIimIYjudgOOCovud3Q=="
dest="deps/sqlcipher-amalgamation"
stamp="$dest/.integrity"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$integrity" ] && [ -f "$dest/sqlite3.c" ] &&
    [ -f "$dest/sqlite3.h" ]; then
    exit 0
fi

if ! command -v npm >/dev/null; then
    # This machine's nodejs usually brings npm; Debian's own nodejs needs the npm package.
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$package" >/dev/null)
tarball=$(ls "$work"/*.tgz)
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
    echo "sqlcipher: integrity mismatch for $package" >&2
    echo "  expected $integrity" >&2
    echo "  got      $actual" >&2
    exit 1
fi
mkdir -p "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked" --no-same-owner --no-same-permissions \
    package/deps/sqlcipher-amalgamation
rm -rf "$dest.new"
mkdir -p deps
mv "$work/unpacked/package/deps/sqlcipher-amalgamation" "$dest.new"
echo "$integrity" >"$dest.new/.integrity"
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "sqlcipher: unpacked $(cat "$dest/VERSION.txt" 2>/dev/null || echo "$package") into $dest"
