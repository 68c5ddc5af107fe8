#!/usr/bin/env bash
# usage: run_with_keyring.sh TEST_BINARY
# Starts a private D-Bus session with gnome-keyring-daemon (secrets only, unlocked, its files
# in a temporary folder) for each group of keychain tests, and runs the NoSecretService
# group with no session bus at all. Nothing touches the real home folder or keyring.
set -euo pipefail
bin="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_session() {
    local name="$1" filter="$2"
    mkdir -p "$work/$name/run" "$work/$name/data"
    chmod 700 "$work/$name/run"
    XDG_RUNTIME_DIR="$work/$name/run" XDG_DATA_HOME="$work/$name/data" HOME="$work/$name" \
        dbus-run-session -- bash -c '
            printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
            exec "$0" --gtest_filter="$1"' "$bin" "$filter"
}

run_session keyring '-NoSecretService*:SecretServiceLocked*'
run_session locked 'SecretServiceLocked*'
mkdir -p "$work/none/data"
env -u DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS="unix:path=$work/none/no-bus" \
    XDG_DATA_HOME="$work/none/data" HOME="$work/none" "$bin" --gtest_filter='NoSecretService*'
