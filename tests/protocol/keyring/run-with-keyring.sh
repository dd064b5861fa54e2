#!/usr/bin/env bash
# Runs a test program against a private Secret Service: gnome-keyring-daemon, unlocked with a
# throwaway password, on a private D-Bus session bus (dbus-run-session), with HOME and the XDG
# folders in a temporary directory so that no real keyring is read or written.
# Where the daemon cannot start, the program still runs and skips its tests with a message.
set -u
if [ "${1:-}" = "--inside" ]; then
  shift
  log="$NIMBREL_KEYRING_TMP/daemon.log"
  printf 'nimbrel-test' | gnome-keyring-daemon --foreground --components=secrets --unlock \
    >"$log" 2>&1 &
  daemon=$!
  # Wait (bounded) until the daemon owns its bus name; the program probes it again itself.
  for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
         grep -q 'boolean true'; then
      break
    fi
    sleep 0.05
  done
  "$@"
  status=$?
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit $status
fi

tmp="$(mktemp -d /tmp/nimbrel-keyring-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run" && chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run" NIMBREL_KEYRING_TMP="$tmp"
unset DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

if command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null &&
   command -v dbus-send >/dev/null; then
  dbus-run-session -- "$0" --inside "$@"
  exit $?
fi
echo "run-with-keyring: dbus-run-session or gnome-keyring-daemon missing; running without a Secret Service"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/run/no-bus"
"$@"
