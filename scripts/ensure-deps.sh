#!/usr/bin/env bash
# Installs what the build needs on Debian 12 (as root), or, when not root, names the one
# apt-get command to run.
#   ensure-deps.sh test     everything `make test` uses; without root only the Linux build's
#                           packages are required (the Windows suite is then skipped)
#   ensure-deps.sh demo|linux|bench|fuzz|windows|format   what that build or check needs
#                           (demo: the library and the tool alone, no test frameworks)
# Exit status: 0 ready, 1 required packages missing (not root), 3 (windows only) the cross
# toolchain or Wine is missing and cannot be installed without root.
set -euo pipefail
what=${1:-linux}

demo_pkgs=(cmake ninja-build g++ pkg-config libsodium-dev)
linux_pkgs=("${demo_pkgs[@]}" googletest libgtest-dev)
# llvm (llvm-dlltool) makes the MSVC import library; clang and lld build the MSVC-mode caller
# that scripts/check-msvc-caller.sh runs against it.
windows_pkgs=(g++-mingw-w64-x86-64-posix wine wine64 llvm clang lld)
extra_pkgs=(libbenchmark-dev clang libclang-rt-14-dev)
optional=()
case "$what" in
  demo) required=("${demo_pkgs[@]}") ;;
  linux) required=("${linux_pkgs[@]}") ;;
  bench) required=("${linux_pkgs[@]}" libbenchmark-dev) ;;
  fuzz) required=("${linux_pkgs[@]}" clang libclang-rt-14-dev) ;;
  windows) required=(cmake ninja-build googletest "${windows_pkgs[@]}") ;;
  format) required=(clang-format) ;;
  test) required=("${linux_pkgs[@]}"); optional=("${windows_pkgs[@]}" "${extra_pkgs[@]}") ;;
  *) echo "usage: $0 test|demo|linux|bench|fuzz|windows|format" >&2; exit 2 ;;
esac

is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing_required=()
missing_optional=()
for p in "${required[@]}"; do is_installed "$p" || missing_required+=("$p"); done
for p in "${optional[@]}"; do is_installed "$p" || missing_optional+=("$p"); done
missing=("${missing_required[@]}" "${missing_optional[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
  exit 0
fi

[ ${#missing_required[@]} -eq 0 ] && exit 0
if [ "$what" = windows ]; then
  exit 3
fi
echo "Missing packages. Run, as root:" >&2
echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
exit 1
