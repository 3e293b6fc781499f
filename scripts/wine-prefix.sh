# Sourced by the scripts that run Windows programs under Wine, each in a prefix of its own:
#   start_wine_session PREFIX   exports the prefix, stops a server an earlier killed run left,
#                               starts a persistent wineserver and creates the prefix
#   wine_run COMMAND...         runs COMMAND with the address layout Wine needs (see below);
#                               every Wine program of a session starts under it
#   stop_wineserver             stops it and waits for Wine's services; a no-op once stopped
#   ensure_windows_toolchain WHAT   installs mingw-w64 and Wine when they are missing and it is
#                               root; without them exits 0, saying WHAT is skipped
# start_wine_session also raises the open-files soft limit to the hard limit first (see
# raise_open_files_limit). The caller sets `trap stop_wineserver EXIT`. A persistent server spares every program the
# 2-3 s of bringing one up; one that outlives the script keeps the caller's stdout (make, CI)
# open until the caller times out. Descriptor 9 (test-windows.sh's lock) is never inherited.

# Processes running in this prefix: the wineserver, Wine's services and any program. A process
# carries the prefix in its environment; an exited one (a zombie) has none.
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
  return 0
}

server_started=0
stop_wineserver() {
  [ "$server_started" -eq 1 ] || return 0
  server_started=0
  local running left pid
  running=$(prefix_processes)
  # -k also ends every Wine process still attached to this prefix (a hung program, a peer
  # process one started); -w returns once the server itself is gone.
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

# The wineserver holds a descriptor for every handle of every process in the prefix: the suite,
# with a few test programs at once, each with pipe instances, threads and events, needs a few
# thousand. A desktop account's soft limit is 1024, and a wineserver that reaches it fails
# calls at random ("Resource temporarily unavailable", "could not load kernel32.dll, status
# c000011f"). The soft limit may be raised up to the hard limit without privilege, and every
# process started from here (the wineserver, ctest, the programs) inherits it.
sealpipe_wine_open_files=4096
raise_open_files_limit() {
  local soft hard
  soft=$(ulimit -Sn)
  hard=$(ulimit -Hn)
  if [ "$hard" = unlimited ]; then
    # Linux has no unlimited descriptor count: the kernel's ceiling is the real one.
    hard=$(cat /proc/sys/fs/nr_open 2>/dev/null || echo 1048576)
  fi
  if [ "$soft" != unlimited ] && [ "$soft" -lt "$hard" ]; then
    if ulimit -Sn "$hard" 2>/dev/null; then
      echo "== open files: soft limit raised from $soft to $hard (the hard limit) for Wine"
      soft=$hard
    fi
  fi
  if [ "$soft" != unlimited ] && [ "$soft" -lt "$sealpipe_wine_open_files" ]; then
    echo "== open files: the limit is $soft and cannot be raised further (hard limit $(ulimit -Hn));" \
      "Wine needs about $sealpipe_wine_open_files here and programs may fail to start. Raise the" \
      "hard limit (as root: 'ulimit -Hn $sealpipe_wine_open_files' in the calling shell, or a" \
      "'nofile' line in /etc/security/limits.conf)" >&2
  fi
  return 0
}

# Debian's Wine has no preloader: its loader is a plain program at 0x7d000000, and Linux starts
# the program break (the heap) of such a program anywhere in the 1 GiB above its end. About one
# start in ten thousand finds its heap over 0x7ffe0000, where Wine must map the page it shares
# with every Windows program; that process exits at once with status 1, before its program runs
# or prints anything, saying only "err:virtual:virtual_alloc_first_teb wine: failed to map the
# shared user data: c0000018" (which WINEDEBUG=-all hides). Without address randomisation the
# heap starts right after the loader, far below that page. The personality is inherited, so
# whatever runs under wine_run (the server, ctest, the test programs and every program they
# start) has that layout. Where setarch or the personality is refused, commands run as they are.
wine_run() {
  if [ -z "${wine_layout_checked:-}" ]; then
    wine_layout_checked=1
    wine_layout=()
    if setarch "$(uname -m)" --addr-no-randomize true >/dev/null 2>&1; then
      wine_layout=(setarch "$(uname -m)" --addr-no-randomize)
    else
      echo "== setarch cannot turn off address randomisation here: about one Wine program in" \
        "ten thousand may fail to start (failed to map the shared user data)" >&2
    fi
  fi
  "${wine_layout[@]}" "$@"
}

# Returns non-zero when Wine cannot start programs in the prefix.
start_wine_session() {
  raise_open_files_limit
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  # No Mono or Gecko install prompts and no desktop menu entries while the prefix is created.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$WINEPREFIX"

  # A server left behind by an earlier, killed run would otherwise be reused with its old state.
  wineserver -k >/dev/null 2>&1 9>&- || true
  wineserver -w >/dev/null 2>&1 9>&- || true

  server_started=1
  # The server detaches at once; its output would otherwise hold the script's stdout open.
  wine_run wineserver -p </dev/null >/dev/null 2>&1 9>&-

  # The first process in a fresh prefix creates it (several seconds); do that once, here,
  # rather than inside the first program's time limit.
  echo "== Wine prefix $WINEPREFIX"
  wine_run wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
}

# The cross toolchain, Wine and GoogleTest's sources; when missing, ensure-deps.sh installs them
# (root) or says it cannot (status 3), and the caller's work is skipped rather than failed.
have_windows_toolchain() {
  command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 &&
    command -v wine >/dev/null 2>&1 &&
    command -v wineserver >/dev/null 2>&1 &&
    [ -f /usr/src/googletest/CMakeLists.txt ]
}

ensure_windows_toolchain() {
  have_windows_toolchain && return 0
  local deps_status=0
  scripts/ensure-deps.sh windows || deps_status=$?
  if [ "$deps_status" -eq 3 ]; then
    echo "$1 skipped: mingw-w64 or Wine not installed"
    exit 0
  elif [ "$deps_status" -ne 0 ]; then
    exit "$deps_status"
  fi
}
