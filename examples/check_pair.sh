#!/usr/bin/env bash
# Runs one pair of examples as a user would: starts the server, waits for its "serving" line,
# runs the client, lets the server end by itself, and compares what each printed with
# expected/NAME.server.txt and expected/NAME.client.txt (process ids and the pipe name masked).
# Usage: check_pair.sh NAME EXPECTED_DIR SERVER CLIENT [EMULATOR...]
set -uo pipefail
name=$1 expected=$2 server=$3 client=$4
shift 4
run=("$@") # the emulator, if any, that runs the programs
work=$(mktemp -d)
trap 'kill "${server_job:-}" 2>/dev/null; rm -rf "$work"' EXIT
pipe="\\\\.\\pipe\\sealpipe-example-$name-$$"
# `timeout` only bounds a hang; no result depends on time.
bound=120

timeout "$bound" "${run[@]}" "$server" "$pipe" </dev/null >"$work/server.out" 2>"$work/server.err" &
server_job=$!
until grep -q '^serving ' "$work/server.out"; do
  kill -0 "$server_job" 2>/dev/null || break
  sleep 0.1
done
timeout "$bound" "${run[@]}" "$client" "$pipe" </dev/null >"$work/client.out" 2>"$work/client.err"
client_status=$?
wait "$server_job"
server_status=$?

# Windows programs end lines with CR LF; a sender's pid differs from run to run (0 would mean
# unknown, and stays).
normalize() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    printf '%s\n' "${line//"$pipe"/PIPE}"
  done <"$1" | sed -E 's/pid [1-9][0-9]*/pid PID/g'
}

status=0
for role in server client; do
  normalize "$work/$role.out" >"$work/$role.seen"
  if ! diff -u --label "expected $role output" --label "$role output" \
      "$expected/$name.$role.txt" "$work/$role.seen"; then
    status=1
  fi
done
for role in server client; do
  var=${role}_status
  if [ "${!var}" -ne 0 ]; then
    echo "$role exited with status ${!var}"
    status=1
  fi
  if [ "$status" -ne 0 ] && [ -s "$work/$role.err" ]; then
    echo "--- $role stderr:"
    cat "$work/$role.err"
  fi
done
[ "$status" -eq 0 ] && echo "examples.$name: both programs printed what was expected"
exit "$status"
