#!/usr/bin/env bash
# Builds the Windows x64 tree with mingw-w64 and runs its test suite under Wine.
# Usage: scripts/test-windows.sh [extra ctest arguments]   (JOBS and CTEST_ARGS are honoured)
#
# Wine keeps one wineserver per prefix. Started persistent, it spares every test process the
# 2-3 s of bringing one up; but a wineserver that outlives this script keeps the caller's
# stdout open (make, CI) until the caller times out. So the server is stopped on every way
# out: success, failure, Ctrl-C, TERM.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
build_dir=$root/build/windows

# shellcheck source=wine-prefix.sh
source "$root/scripts/wine-prefix.sh"
ensure_windows_toolchain "Windows suite"

# Two runs in one checkout would share the build tree and the prefix, and the second one's
# clean start below would kill the first one's server. They take turns instead. Children do not
# inherit the lock descriptor (9>&-), so only this script holds it.
mkdir -p "$build_dir"
exec 9>"$build_dir/.test-windows.lock"
if command -v flock >/dev/null 2>&1 && ! flock -n 9; then
  echo "== waiting for another Windows suite run in this checkout"
  flock 9
fi

echo "== Windows build (mingw-w64)"
cmake --preset windows 9>&-
cmake --build --preset windows -j "$jobs" 9>&-

# A private prefix keeps the suite away from the user's ~/.wine and from other checkouts.
# LC_ALL=C gives the test processes code page 1252 as their ANSI code page.
export LC_ALL=C
trap stop_wineserver EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_wine_session "$build_dir/wineprefix" || {
  echo "Windows suite: Wine cannot start programs in $WINEPREFIX" >&2
  exit 1
}

echo "== Windows suite (Wine)"
started=$(date +%s.%N)
ctest_status=0
# shellcheck disable=SC2086  # CTEST_ARGS is a list of arguments on purpose
wine_run ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" ${CTEST_ARGS:-} "$@" 9>&- ||
  ctest_status=$?
finished=$(date +%s.%N)
echo "== Windows suite took $(awk -v a="$started" -v b="$finished" 'BEGIN { printf "%.1f", b - a }') s"

stop_wineserver
exit "$ctest_status"
