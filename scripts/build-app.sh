#!/usr/bin/env bash
# Assembles NimbrelHost.app around a built host executable:
#   Contents/MacOS/NimbrelHost      the executable
#   Contents/Info.json              bundle identifier, executable name, the two usage descriptions
#   Contents/CodeSignature.json     identifier, team and the executable's SHA-256
# A record whose hash no longer matches the executable, or that names no team, counts as ad hoc.
# Usage: scripts/build-app.sh [executable] [output folder]   (team: NIMBREL_TEAM_ID)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-$root/build/src/hostapp/nimbrel-host}"
out="${2:-$root/build}"
identifier="com.nimbrel.host"
team="${NIMBREL_TEAM_ID-NIMBRELDEV}"

[ -x "$exe" ] || { echo "build-app.sh: no executable at $exe" >&2; exit 1; }
app="$out/NimbrelHost.app"
rm -rf "$app.tmp"
mkdir -p "$app.tmp/Contents/MacOS"
install -m 0755 "$exe" "$app.tmp/Contents/MacOS/NimbrelHost"
cat > "$app.tmp/Contents/Info.json" <<JSON
{
  "CFBundleIdentifier": "$identifier",
  "CFBundleExecutable": "NimbrelHost",
  "CFBundleName": "NimbrelHost",
  "NSScreenCaptureUsageDescription": "Nimbrel shares this screen with your paired devices.",
  "NSAccessibilityUsageDescription": "Nimbrel applies the keyboard and pointer input of your paired devices."
}
JSON
hash="$(sha256sum "$app.tmp/Contents/MacOS/NimbrelHost" | cut -d' ' -f1)"
if [ -n "$team" ]; then team_member="\"team\": \"$team\", "; else team_member=""; fi
printf '{"identifier": "%s", %s"executableSHA256": "%s"}\n' "$identifier" "$team_member" "$hash" \
  > "$app.tmp/Contents/CodeSignature.json"
chmod -R go-w "$app.tmp"
rm -rf "$app"
mv "$app.tmp" "$app"
echo "$app"
