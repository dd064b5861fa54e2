#!/usr/bin/env bash
# Assembles NimbrelHost.app around a built host executable:
#   Contents/MacOS/NimbrelHost      the executable
#   Contents/Info.json              bundle identifier, executable name, the two usage descriptions
#   Contents/CodeSignature.json     identifier, team and the executable's SHA-256
#   Contents/Resources/com.nimbrel.host.desktop   desktop entry that starts the bundle's executable
#   Contents/Resources/com.nimbrel.host.svg       its icon
# A record whose hash no longer matches the executable, or that names no team, counts as ad hoc.
# Usage: scripts/build-app.sh [executable] [output folder]   (team: NIMBREL_TEAM_ID)
#        scripts/build-app.sh release [output folder]
# `release` first builds the host with optimisations in build-release/ and assembles the bundle
# from that build (by default into build/, where scripts/run-host.sh and the signed-copy search
# of a copy built in build/ find it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = "release" ]; then
  release_dir="$root/build-release"
  cmake -S "$root" -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$release_dir" --target nimbrel-host >&2
  exe="$release_dir/src/app/nimbrel-host"
  out="${2:-$root/build}"
else
  exe="${1:-$root/build/src/app/nimbrel-host}"
  out="${2:-$root/build}"
fi
identifier="com.nimbrel.host"
team="${NIMBREL_TEAM_ID-NIMBRELDEV}"

[ -x "$exe" ] || { echo "build-app.sh: no executable at $exe" >&2; exit 1; }
mkdir -p "$out"
out="$(cd "$out" && pwd)"
app="$out/NimbrelHost.app"
rm -rf "$app.tmp"
mkdir -p "$app.tmp/Contents/MacOS" "$app.tmp/Contents/Resources"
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
# The desktop entry names the bundle where it ends up; backslash, double quote, backquote and
# dollar are escaped inside the quoted Exec path (and the backslash again for the entry's string).
exec_path="$(printf '%s' "$app/Contents/MacOS/NimbrelHost" | sed -e 's/[\\"`$]/\\\\&/g')"
cat > "$app.tmp/Contents/Resources/$identifier.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Version=1.4
Name=Quorrel Host
GenericName=Remote Desktop Host
Comment=Share this screen with your paired devices
Exec="$exec_path"
Icon=$app/Contents/Resources/$identifier.svg
Terminal=false
Categories=Network;RemoteAccess;
StartupNotify=false
DESKTOP
cat > "$app.tmp/Contents/Resources/$identifier.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 24 24">
  <rect x="0.5" y="0.5" width="23" height="23" rx="5" fill="#1f6feb"/>
  <g fill="none" stroke="#ffffff" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">
    <rect x="4" y="5.5" width="16" height="10.5" rx="1.5"/>
    <path d="M12 16v2.5M8.5 19h7"/>
  </g>
</svg>
SVG
chmod -R go-w "$app.tmp"
rm -rf "$app"
mv "$app.tmp" "$app"
echo "$app"
