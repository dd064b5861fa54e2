#!/usr/bin/env bash
# What a user reads speaks of Linux: no text of the sources (string literals), the scripts or the
# README names the other platform's services, settings or grants. The bundle's own keys
# (NSScreenCaptureUsageDescription, NSAccessibilityUsageDescription) are names in a file and stay.
# Usage: platform_words_test.sh <source root>
set -euo pipefail
root="${1:?usage: platform_words_test.sh <source root>}"
cd "$root"
words='\b(TCC|System Settings|System Preferences|CGEventPost|CGEvent|canPersistTCC|LaunchServices|SCKit|ScreenCaptureKit|macOS|Mac OS|Privacy & Security|this Mac|Accessibility|LaunchAgents?|launchd|Keychain Access|FileVault)\b'
# String literals of the C++ sources, one per match, with file and line.
found="$(find src -name '*.cpp' -o -name '*.hpp' | sort | xargs perl -ne '
  while (/"((?:[^"\\]|\\.)*)"/g) {
    my $literal = $1;
    (my $t = $literal) =~ s/NS(ScreenCapture|Accessibility)UsageDescription//g;
    print "$ARGV:$.: \"$literal\"\n" if $t =~ /'"$words"'/;
  }
  close ARGV if eof;')"
# The README and the scripts are read whole.
found+="$(grep -nHP "$words" README.md scripts/run scripts/run-host.sh \
  scripts/test scripts/build-app.sh 2>/dev/null | grep -vE 'NS(ScreenCapture|Accessibility)UsageDescription' || true)"
if [ -n "$found" ]; then
  echo "texts that name the other platform:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no other platform's words in the texts"
