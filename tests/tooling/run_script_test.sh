#!/usr/bin/env bash
# scripts/run on a machine with no X display and no audio server: it starts a virtual display
# (Xvfb) and a private PulseAudio, runs the host, and when the host ends (here: refuses to start,
# status 3) it ends with the host's status and leaves neither server running. The copy of the
# script runs in a folder of its own, with stand-ins for the package check, CMake and the bundle,
# so nothing is built; Xvfb and PulseAudio are the real ones.
# Usage: run_script_test.sh <source root>
set -euo pipefail
src="${1:?usage: run_script_test.sh <source root>}"
work="$(mktemp -d /tmp/nimbrel-run-test-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/scripts" "$work/bin" "$work/home" "$work/runtime" "$work/build/src/app"
chmod 0700 "$work/runtime"
cp "$src/scripts/run" "$work/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/install-deps"
# The bundle's host records what it was given and who runs beside it, then refuses to start.
cat >"$work/scripts/build-app.sh" <<'EOF'
#!/bin/sh
app="$2/NimbrelHost.app"
mkdir -p "$app/Contents/MacOS"
cat >"$app/Contents/MacOS/NimbrelHost" <<'HOST'
#!/bin/sh
{
  echo "display=$DISPLAY"
  echo "pulse=$PULSE_SERVER"
  echo "args=$*"
  ps -o pid=,comm= --ppid "$PPID"
} >"$RUN_TEST_REPORT"
echo "nimbrel-host: refusing to start" >&2
exit 3
HOST
chmod +x "$app/Contents/MacOS/NimbrelHost"
printf '{}' >"$app/Contents/Info.json"
printf '{}' >"$app/Contents/CodeSignature.json"
EOF
chmod +x "$work/scripts/install-deps" "$work/scripts/build-app.sh"
# CMake: the build folder as the preset leaves it; nothing to build.
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
echo "$*" >>"$RUN_TEST_CMAKE_LOG"
if [ "$1" = --preset ]; then
  touch build/build.ninja
  printf 'CMAKE_UNITY_BUILD:UNINITIALIZED=ON\nCMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n' \
    >build/CMakeCache.txt
fi
exit 0
EOF
# No X display answers.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/xset"
chmod +x "$work/bin/cmake" "$work/bin/xset"
printf 'x' >"$work/build/src/app/nimbrel-host"

export RUN_TEST_REPORT="$work/report" RUN_TEST_CMAKE_LOG="$work/cmake.log"
status=0
env -u DISPLAY -u PULSE_SERVER -u XDG_DATA_HOME HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/runtime" PATH="$work/bin:$PATH" \
  timeout 60 "$work/scripts/run" --headless </dev/null >"$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" = 3 ] || fail "scripts/run ended with $status, not the host's 3"
[ -f "$work/report" ] || fail "the host did not run"
cat "$work/report"
grep -q '^display=:[0-9]' "$work/report" || fail "no virtual display was started"
grep -q '^pulse=unix:' "$work/report" || fail "no PulseAudio was started"
# The configuration is the preset's, the build its build.
grep -qx -- '--preset dev' "$work/cmake.log" || fail "build/ was not configured with the dev preset"
grep -qx -- '--build --preset dev --target nimbrel-host' "$work/cmake.log" ||
  fail "the host was not built with the dev preset"

pids="$(awk '$2 ~ /^(Xvfb|pulseaudio)$/ {print $1}' "$work/report")"
[ "$(echo "$pids" | wc -w)" = 2 ] || fail "expected Xvfb and pulseaudio beside the host: $pids"
for pid in $pids; do
  # A moment for the kernel to reap what the script waited for.
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    fail "process $pid is still running after scripts/run ended"
  fi
done

# A second start with the preset's folder in place configures nothing again.
: >"$work/cmake.log"
env -u DISPLAY -u PULSE_SERVER HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
  PATH="$work/bin:$PATH" timeout 60 "$work/scripts/run" --headless </dev/null >/dev/null 2>&1 || true
if grep -qx -- '--preset dev' "$work/cmake.log"; then fail "a configured build/ was configured again"; fi
echo "scripts/run ends with the host's status and leaves nothing running"
