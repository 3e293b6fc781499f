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

have_toolchain() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 &&
    command -v wine >/dev/null 2>&1 &&
    command -v wineserver >/dev/null 2>&1 &&
    [ -f /usr/src/googletest/CMakeLists.txt ]
}

if ! have_toolchain; then
  deps_status=0
  scripts/ensure-deps.sh windows || deps_status=$?
  if [ "$deps_status" -eq 3 ]; then
    echo "Windows suite skipped: mingw-w64 or Wine not installed"
    exit 0
  elif [ "$deps_status" -ne 0 ]; then
    exit "$deps_status"
  fi
  if ! have_toolchain; then
    echo "Windows suite: mingw-w64 or Wine still missing after installing them" >&2
    exit 1
  fi
fi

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
export WINEPREFIX=$build_dir/wineprefix
export WINEDEBUG=-all
export LC_ALL=C
# No Mono or Gecko install prompts and no desktop menu entries while the prefix is created.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"

# Processes running in this prefix: the wineserver, Wine's services and any test program. A
# process carries the prefix in its environment; an exited one (a zombie) has none.
prefix_processes() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
    fi
  done
}

server_started=0
stop_wineserver() {
  [ "$server_started" -eq 1 ] || return 0
  server_started=0
  local running left pid
  running=$(prefix_processes)
  # -k also ends every Wine process still attached to this prefix (a hung test, a peer process
  # a test started); -w returns once the server itself is gone.
  wineserver -k >/dev/null 2>&1 9>&- || true
  wineserver -w >/dev/null 2>&1 9>&- || true
  # The services end a moment after the server. Wait until each is gone (its exit collected)
  # so that nothing of this run is listed any more once the script returns; whatever still runs
  # after a few seconds is stuck, and would hold the caller's output open just the same.
  for _ in $(seq 50); do
    left=
    for pid in $running; do
      [ -e "/proc/$pid" ] && left="$left $pid"
    done
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  left=$(prefix_processes)
  if [ -n "$left" ]; then
    echo "== stopping Wine processes left in $WINEPREFIX:$left" >&2
    # shellcheck disable=SC2086  # one pid per word
    kill -KILL $left 2>/dev/null || true
  fi
}
trap stop_wineserver EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A server left behind by an earlier, killed run would otherwise be reused with its old state.
wineserver -k >/dev/null 2>&1 9>&- || true
wineserver -w >/dev/null 2>&1 9>&- || true

server_started=1
# The server detaches at once; its output would otherwise hold this script's stdout open.
wineserver -p </dev/null >/dev/null 2>&1 9>&-

# The first process in a fresh prefix creates it (several seconds); do that once, here, rather
# than inside the first test's time limit.
echo "== Wine prefix $WINEPREFIX"
wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || {
  echo "Windows suite: Wine cannot start programs in $WINEPREFIX" >&2
  exit 1
}

echo "== Windows suite (Wine)"
started=$(date +%s.%N)
ctest_status=0
# shellcheck disable=SC2086  # CTEST_ARGS is a list of arguments on purpose
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" ${CTEST_ARGS:-} "$@" 9>&- ||
  ctest_status=$?
finished=$(date +%s.%N)
echo "== Windows suite took $(awk -v a="$started" -v b="$finished" 'BEGIN { printf "%.1f", b - a }') s"

stop_wineserver
exit "$ctest_status"
