#!/usr/bin/env bash
# scripts/check-format on small trees of its own: it names exactly the files that differ from the
# style, passes a formatted tree, and never reports success when clang-format itself fails.
#   check_format_test.sh <source folder>
set -uo pipefail
check="$1/scripts/check-format"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

make_tree() {  # <folder> <style file>
  mkdir -p "$1/sub dir"
  cp "$2" "$1/.clang-format"
  # Formatted by the formatter itself, so the test does not restate the style.
  printf 'int formatted(int a) { return a + 1; }\n' >"$1/formatted.cpp"
  clang-format-14 -i "$1/formatted.cpp"
  printf 'int   crooked( int a ){return a+1;}\n' >"$1/sub dir/crooked.hpp"
  printf 'not C++ at all {{{\n' >"$1/notes.txt"
}

make_tree "$scratch/mixed" "$1/.clang-format"
out="$("$check" "$scratch/mixed" 2>&1)"
status=$?
[ "$status" -eq 1 ] || fail "a tree with one crooked file exits $status, not 1"
grep -qx "  $scratch/mixed/sub dir/crooked.hpp" <<<"$out" || fail "the crooked file is not listed: $out"
grep -q "formatted.cpp" <<<"$out" && fail "the formatted file is listed: $out"
grep -q "1 of 2 files" <<<"$out" || fail "the count is not 1 of 2: $out"

rm "$scratch/mixed/sub dir/crooked.hpp"
out="$("$check" "$scratch/mixed" 2>&1)" || fail "a formatted tree fails: $out"

make_tree "$scratch/broken" "$1/.clang-format"
printf 'BasedOnStyle: [unclosed\n' >"$scratch/broken/.clang-format"
rm "$scratch/broken/sub dir/crooked.hpp"
out="$("$check" "$scratch/broken" 2>&1)" && fail "a style clang-format cannot read passes: $out"

[ "$failures" -eq 0 ] && echo "PASS: check-format"
exit $((failures > 0))
