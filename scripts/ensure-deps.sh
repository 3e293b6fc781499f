#!/usr/bin/env bash
# Installs what the build needs on Debian 12, or, when not root, names the one command to run.
# Usage: ensure-deps.sh linux|windows|fuzz|bench
# For "windows" a missing cross toolchain is not an error without root: the caller skips the
# Windows suite and says so.
set -euo pipefail
what=${1:-linux}

linux_pkgs=(cmake ninja-build g++ pkg-config googletest libgtest-dev libsodium-dev)
case "$what" in
  linux) pkgs=("${linux_pkgs[@]}") ;;
  bench) pkgs=("${linux_pkgs[@]}" libbenchmark-dev) ;;
  fuzz) pkgs=("${linux_pkgs[@]}" clang libclang-rt-14-dev) ;;
  windows) pkgs=(cmake ninja-build googletest g++-mingw-w64-x86-64-posix wine wine64) ;;
  all) pkgs=("${linux_pkgs[@]}" libbenchmark-dev clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix wine wine64) ;;
  *) echo "usage: $0 linux|windows|fuzz|bench|all" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
  exit 0
fi

if [ "$what" = windows ]; then
  exit 3
fi
echo "Missing packages. Run, as root:" >&2
echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
exit 1
