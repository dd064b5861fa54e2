#!/usr/bin/env bash
# Configures the project into a scratch folder with tests and benchmarks off while GoogleTest,
# Google Benchmark and the X11 test libraries (x11, xrandr) cannot be found: a build of the host
# alone must not need the packages that only tests and benchmarks use.
#   configure_without_test_packages.sh <source folder> <cmake>
set -euo pipefail
source_dir="$1"
cmake="${2:-cmake}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# pkg-config that knows every module except the test-only ones.
real_pkg_config="$(command -v pkg-config)"
cat >"$scratch/pkg-config" <<WRAPPER
#!/bin/sh
for arg in "\$@"; do
  case "\$arg" in
    x11|xrandr) echo "Package '\$arg' hidden for this check" >&2; exit 1 ;;
  esac
done
exec "$real_pkg_config" "\$@"
WRAPPER
chmod +x "$scratch/pkg-config"

if ! "$cmake" -S "$source_dir" -B "$scratch/build" -G Ninja -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=OFF \
     -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
     -DPKG_CONFIG_EXECUTABLE="$scratch/pkg-config" >"$scratch/configure.log" 2>&1; then
  cat "$scratch/configure.log"
  echo "FAIL: a configure without tests and benchmarks needs a test-only package"
  exit 1
fi
echo "PASS: configured without GoogleTest, Google Benchmark, x11 and xrandr"
