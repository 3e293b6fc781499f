# shellcheck shell=bash
# Sourced by the scripts that run the bench binary's --syscall-serve and --syscall-send roles as
# processes of their own (syscalls.sh, pinned.sh): where the two roles of a run meet, and the
# waits for its server. Uses XDG_RUNTIME_DIR, which the caller points at a scratch directory.

# The socket file of LEAF, where both roles of a run meet.
role_socket() {
  echo "$XDG_RUNTIME_DIR/sealpipe/$1"
}

# The pipe name INTERFACE's roles take for LEAF: a library pipe name, or for a limit the path
# of the socket it binds itself, at the path the library would use.
role_pipe() {
  local interface=$1 leaf=$2
  case $interface in
    limit | sealed | protocol)
      [ -d "$XDG_RUNTIME_DIR/sealpipe" ] || mkdir -m 700 "$XDG_RUNTIME_DIR/sealpipe"
      role_socket "$leaf"
      ;;
    *) printf '%s\n' "\\\\.\\pipe\\$leaf" ;;
  esac
}

# Waits until the server of INTERFACE has bound SOCKET; ends the script after 20 s.
wait_for_role_socket() {
  local socket=$1 interface=$2 waited=0
  until [ -S "$socket" ]; do
    sleep 0.02
    waited=$((waited + 1))
    if [ "$waited" -gt 1000 ]; then
      echo "bench/$(basename "$0"): the $interface server did not start" >&2
      exit 1
    fi
  done
}

# Waits for the server process PID of INTERFACE, which leaves once COUNT messages passed; ends
# the script when it failed.
wait_for_role_server() {
  local pid=$1 interface=$2 count=$3
  if ! wait "$pid"; then
    echo "bench/$(basename "$0"): the $interface server did not see all $count messages" >&2
    exit 1
  fi
}
