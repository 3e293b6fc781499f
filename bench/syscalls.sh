#!/usr/bin/env bash
# System calls per message of the library's server and of its client, each a process of its
# own, counted by `strace -f -c` (all threads). Each side is run twice, with SMALL and with N
# messages; the difference divided by N - SMALL is what one message costs, with the start-up
# and exit of both processes cancelled out.
#
# Usage: bench/syscalls.sh [N] [BENCH_BINARY]   (`make bench-syscalls` builds and runs it)
#   N             messages of the longer run (default 2000; the shorter one sends N/4)
#   BENCH_BINARY  default build/linux-release/bench/sealpipe_bench
# Prints one table per interface: "own" (sealpipe_server_start, sealpipe_send: every request
# answered), "compat" (StartIpcServer, IPCClientSend: no answer), and the three limits: "limit"
# (the bench's epoll server and raw client), "sealed" (the same with sealed messages, the
# library's checks of them and an answer) and "protocol" (sealed, with the peer checks of both
# ends and no answer: the compatible interface's exchange done by hand). Rows under
# 0.05 calls per message on both sides are left out; the total counts every call. "failed" counts the calls
# that returned an error (EAGAIN of a non-blocking call, say). SEALPIPE_SYSCALLS_KEEP=1 keeps
# the scratch directory with strace's own summaries.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/roles.sh
source "$root/bench/roles.sh"
count=${1:-2000}
binary=${2:-$root/build/linux-release/bench/sealpipe_bench}
small=$((count / 4))
if ! command -v strace >/dev/null; then
  echo "bench/syscalls.sh: strace is not installed (apt-get install strace)" >&2
  exit 1
fi
if [ ! -x "$binary" ] || [ "$small" -lt 1 ]; then
  echo "usage: bench/syscalls.sh [N >= 4] [BENCH_BINARY]; no program at $binary" >&2
  exit 2
fi

scratch=$(mktemp -d /tmp/sealpipe-syscalls-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  [ -n "${SEALPIPE_SYSCALLS_KEEP:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -m 700 "$scratch/run" "$scratch/data"
# The library takes its socket directory and its key from these; both processes share them.
export XDG_RUNTIME_DIR=$scratch/run XDG_DATA_HOME=$scratch/data

# `strace -c` summary -> "name calls failed" lines (the errors column is blank when none failed).
calls_of() {
  awk '$1 ~ /^-+$/ { table = !table; next }
       table && $NF != "total" && $NF != "syscall" { print $NF, $4, (NF == 6 ? $5 : 0) }' "$1"
}

# One run: a server serving INTERFACE until COUNT messages passed, a client sending them.
# Leaves $scratch/OUT-server and $scratch/OUT-client.
run_once() {
  local interface=$1 messages=$2 out=$3
  local leaf=sealpipe-syscalls-$$-$interface-$out
  local pipe socket
  pipe=$(role_pipe "$interface" "$leaf")
  socket=$(role_socket "$leaf")
  strace -f -c -o "$scratch/$out-server.strace" \
    "$binary" --syscall-serve "$interface" "$pipe" "$messages" >/dev/null &
  server_pid=$!
  wait_for_role_socket "$socket" "$interface"
  strace -f -c -o "$scratch/$out-client.strace" \
    "$binary" --syscall-send "$interface" "$pipe" "$messages" >/dev/null
  wait_for_role_server "$server_pid" "$interface" "$messages"
  server_pid=
  calls_of "$scratch/$out-server.strace" >"$scratch/$out-server"
  calls_of "$scratch/$out-client.strace" >"$scratch/$out-client"
}

for interface in own compat limit sealed protocol; do
  run_once "$interface" "$small" small
  run_once "$interface" "$count" large
  echo "== system calls per message, $interface interface ($small and $count messages, strace -f -c)"
  awk -v span=$((count - small)) '
    { side = FILENAME; sub(/.*\//, "", side) }
    side == "small-server" { s[$1] -= $2; sf[$1] -= $3; names[$1] = 1 }
    side == "large-server" { s[$1] += $2; sf[$1] += $3; names[$1] = 1 }
    side == "small-client" { c[$1] -= $2; cf[$1] -= $3; names[$1] = 1 }
    side == "large-client" { c[$1] += $2; cf[$1] += $3; names[$1] = 1 }
    function big(x) { return x >= 0.05 || x <= -0.05 }
    END {
      printf "%-16s %8s %8s %8s %8s\n", "syscall", "server", "failed", "client", "failed"
      order = "sort -k2,2nr -k4,4nr"
      for (name in names) {
        server = s[name] / span; client = c[name] / span
        total[1] += server; total[2] += sf[name] / span
        total[3] += client; total[4] += cf[name] / span
        if (big(server) || big(client))
          printf "%-16s %8.2f %8.2f %8.2f %8.2f\n", name, server, sf[name] / span, client,
                 cf[name] / span | order
      }
      close(order)
      printf "%-16s %8.2f %8.2f %8.2f %8.2f\n", "total", total[1], total[2], total[3], total[4]
    }' "$scratch/small-server" "$scratch/large-server" "$scratch/small-client" \
    "$scratch/large-client"
done
