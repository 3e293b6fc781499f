#!/usr/bin/env bash
# Builds the Windows benchmark with mingw-w64 and runs it under Wine, in a prefix of its own.
# Usage: scripts/bench-windows.sh [benchmark arguments, e.g. --rounds=9 --raw-threads=4]
# The wineserver runs persistent during the rounds and is stopped on every way out.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
build_dir=$root/build/windows-bench

# shellcheck source=wine-prefix.sh
source "$root/scripts/wine-prefix.sh"
ensure_windows_toolchain "Windows benchmark"

echo "== Windows benchmark build (mingw-w64, release)"
# The windows preset with only the library and the benchmark, in a tree apart from the suite's.
cmake --preset windows -B "$build_dir" -DSEALPIPE_BUILD_BENCH=ON -DSEALPIPE_BUILD_TESTS=OFF \
  -DSEALPIPE_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target sealpipe_bench_windows

trap stop_wineserver EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_wine_session "$build_dir/wineprefix" || {
  echo "Windows benchmark: Wine cannot start programs in $WINEPREFIX" >&2
  exit 1
}

echo "== Windows benchmark (Wine $(wine --version 2>/dev/null))"
status=0
wine_run wine "$build_dir/bench/sealpipe_bench_windows.exe" "$@" </dev/null || status=$?
stop_wineserver
exit "$status"
