#!/usr/bin/env bash
# Time and CPU per message of the library's two interfaces and of the bench's limits, each run
# as a server process and a sender process of its own, the server pinned to one CPU and the
# sender to another. On a shared VM this is much steadier than the interleaved rounds of `make
# bench`, whose threads land wherever the scheduler puts them: use it to tell a change of a few
# percent from the noise. It measures one sender only.
#
# Usage: bench/pinned.sh [N] [ROUNDS] [BENCH_BINARY]   (`make bench-pinned` builds and runs it)
#   N             messages per run (default 20000)
#   ROUNDS        runs of each contender, in an order that turns by one each round (default 5)
#   BENCH_BINARY  default build/linux-release/bench/sealpipe_bench
#   PINNED_CPUS   the server's CPU and the sender's (default "2 3")
# Prints, per contender, the medians of the rounds: microseconds per message end to end, and the
# CPU per message of each process (every thread, its start included: a few tenths of a
# microsecond at the default N). Then the ratios of the median rates, as `make bench` names them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/roles.sh
source "$root/bench/roles.sh"
count=${1:-20000}
rounds=${2:-5}
binary=${3:-$root/build/linux-release/bench/sealpipe_bench}
read -r server_cpu sender_cpu <<<"${PINNED_CPUS:-2 3}"
if ! command -v taskset >/dev/null; then
  echo "bench/pinned.sh: taskset is not installed (apt-get install util-linux)" >&2
  exit 1
fi
if [ ! -x "$binary" ] || [ "$count" -lt 1 ] || [ "$rounds" -lt 1 ]; then
  echo "usage: bench/pinned.sh [N >= 1] [ROUNDS >= 1] [BENCH_BINARY]; no program at $binary" >&2
  exit 2
fi

scratch=$(mktemp -d /tmp/sealpipe-pinned-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -m 700 "$scratch/run" "$scratch/data"
export XDG_RUNTIME_DIR=$scratch/run XDG_DATA_HOME=$scratch/data

contenders=(limit protocol compat sealed own)

# One run of CONTENDER: appends "wall server sender" (microseconds per message) to its file.
run_once() {
  local contender=$1 leaf=pinned-$$-$1-$2
  local pipe socket
  pipe=$(role_pipe "$contender" "$leaf")
  socket=$(role_socket "$leaf")
  taskset -c "$server_cpu" "$binary" --syscall-serve "$contender" "$pipe" "$count" --cpu \
    >/dev/null 2>"$scratch/server.err" &
  server_pid=$!
  wait_for_role_socket "$socket" "$contender"
  local started ended
  started=$(date +%s%N)
  taskset -c "$sender_cpu" "$binary" --syscall-send "$contender" "$pipe" "$count" --cpu \
    >/dev/null 2>"$scratch/sender.err"
  ended=$(date +%s%N)
  wait_for_role_server "$server_pid" "$contender" "$count"
  server_pid=
  local server sender
  server=$(awk '$1 == "cpu_us_per_message" { print $2 }' "$scratch/server.err")
  sender=$(awk '$1 == "cpu_us_per_message" { print $2 }' "$scratch/sender.err")
  awk -v w=$((ended - started)) -v n="$count" -v s="$server" -v c="$sender" \
    'BEGIN { printf "%.2f %s %s\n", w / n / 1000, s, c }' >>"$scratch/$contender"
}

for ((round = 0; round < rounds; round++)); do
  for ((step = 0; step < ${#contenders[@]}; step++)); do
    run_once "${contenders[(round + step) % ${#contenders[@]}]}" "$round"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "== pinned: server on CPU $server_cpu, sender on CPU $sender_cpu; $count messages, medians of $rounds rounds"
printf "%-10s %10s %12s %12s\n" contender us/msg server_cpu sender_cpu
declare -A wall
for contender in "${contenders[@]}"; do
  wall[$contender]=$(cut -d' ' -f1 "$scratch/$contender" | median)
  printf "%-10s %10.2f %12.2f %12.2f\n" "$contender" "${wall[$contender]}" \
    "$(cut -d' ' -f2 "$scratch/$contender" | median)" "$(cut -d' ' -f3 "$scratch/$contender" | median)"
done
# A rate ratio is the inverse of the ratio of the times per message.
ratio() { awk -v a="${wall[$1]}" -v b="${wall[$2]}" 'BEGIN { printf "%.2f", b / a }'; }
echo "ratio library/limit = $(ratio compat limit)   (compatible interface)"
echo "ratio protocol_limit/limit = $(ratio protocol limit)"
echo "ratio library/protocol_limit = $(ratio compat protocol)"
echo "ratio library/sealed_limit = $(ratio own sealed)   (own interface, answered)"
