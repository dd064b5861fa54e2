#!/usr/bin/env bash
# Starts the host from its bundle, NimbrelHost.app, the only kind of copy that streams: builds the
# host when there is no executable yet, assembles the bundle when it is missing or holds another
# executable, then runs the bundle's executable with this script's arguments (for example
# --pair, --headless or --identity-check). The folder is build/, or NIMBREL_BUILD_DIR.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NIMBREL_BUILD_DIR:-$root/build}"
exe="$build/src/app/nimbrel-host"
app="$build/NimbrelHost.app"

if [ ! -x "$exe" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target nimbrel-host >&2
fi
# A bundle whose executable differs from the build's would run old code (or count as ad hoc).
if ! cmp -s "$exe" "$app/Contents/MacOS/NimbrelHost" ||
   [ ! -f "$app/Contents/CodeSignature.json" ] || [ ! -f "$app/Contents/Info.json" ]; then
  "$root/scripts/build-app.sh" "$exe" "$build" >/dev/null
fi
exec "$app/Contents/MacOS/NimbrelHost" "$@"
