#!/usr/bin/env bash
# Installs the Windows build into a scratch prefix, checks what the install tree holds, then
# builds scripts/msvc_caller.c as an MSVC caller would be built (clang's x86_64-pc-windows-msvc
# target, no C runtime, lld-link against the installed sealpipe.lib) and runs it under Wine.
# Usage: scripts/check-msvc-caller.sh [BUILD_DIR]   (default build/windows, which
#        scripts/test-windows.sh builds)
# Skipped, with status 0, when the Windows build, clang, lld-link, llvm-dlltool or Wine is absent.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build_dir=${1:-$root/build/windows}
work=$build_dir/msvc-caller

skip() {
  echo "MSVC caller check skipped: $*"
  exit 0
}
[ -f "$build_dir/src/sealpipe.dll" ] || skip "no Windows build in $build_dir (scripts/test-windows.sh builds one)"
for tool in clang lld-link llvm-dlltool wine wineserver; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (Debian: clang lld llvm wine)"
done

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
echo "== installing $build_dir into $prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

failures=0
fail() {
  echo "MSVC caller check: $*" >&2
  failures=$((failures + 1))
}
for file in bin/sealpipe.dll bin/sealpipe.dll.debug lib/sealpipe.def lib/sealpipe.lib \
  lib/libsealpipe.dll.a include/sealpipe.h share/man/man1/sealpipe.1; do
  [ -f "$prefix/$file" ] || fail "the install tree has no $file"
done
objdump=x86_64-w64-mingw32-objdump
if command -v "$objdump" >/dev/null 2>&1 && [ -f "$prefix/bin/sealpipe.dll" ]; then
  sections=$("$objdump" -h "$prefix/bin/sealpipe.dll")
  grep -q '\.debug_' <<<"$sections" && fail "the installed sealpipe.dll still has DWARF sections"
  grep -q '\.gnu_debuglink' <<<"$sections" || fail "the installed sealpipe.dll has no .gnu_debuglink"
  grep -q '\.debug_info' <<<"$("$objdump" -h "$prefix/bin/sealpipe.dll.debug")" ||
    fail "sealpipe.dll.debug has no .debug_info"
fi
[ "$failures" -eq 0 ] || exit 1

echo "== building the MSVC-mode caller (clang --target=x86_64-pc-windows-msvc, lld-link)"
# kernel32's import library, for the four functions the caller uses: there is no Windows SDK.
cat >"$work/kernel32.def" <<'EOF'
LIBRARY kernel32.dll
EXPORTS
    ExitProcess
    GetCurrentProcessId
    GetStdHandle
    WriteFile
EOF
llvm-dlltool -m i386:x86-64 -d "$work/kernel32.def" -l "$work/kernel32.lib"
# -mno-stack-arg-probe and -fno-builtin: no call to __chkstk or memset, which only a C runtime has.
clang --target=x86_64-pc-windows-msvc -std=c99 -Wall -Wextra -Werror -ffreestanding -fno-builtin \
  -fno-stack-protector -mno-stack-arg-probe -O1 -I "$prefix/include" \
  -c "$root/scripts/msvc_caller.c" -o "$work/msvc_caller.obj"
mkdir -p "$work/run"
lld-link /nologo /subsystem:console /entry:CallerMain /nodefaultlib /out:"$work/run/msvc_caller.exe" \
  "$work/msvc_caller.obj" "$prefix/lib/sealpipe.lib" "$work/kernel32.lib"
# Windows finds a program's DLLs beside it: the installed, stripped one.
cp "$prefix/bin/sealpipe.dll" "$work/run/"

# shellcheck source=wine-prefix.sh
source "$root/scripts/wine-prefix.sh"
trap stop_wineserver EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_wine_session "$work/wineprefix" || {
  echo "MSVC caller check: Wine cannot start programs in $WINEPREFIX" >&2
  exit 1
}
status=0
output=$(cd "$work/run" && wine_run wine ./msvc_caller.exe </dev/null 2>&1 | tr -d '\r') || status=$?
stop_wineserver
printf '%s\n' "$output"
[ "$status" -eq 0 ] || fail "msvc_caller.exe exited with $status"

version=$(sed -n 's/^project(sealpipe VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
expected="version $version
memset_s 0 378
memset_s overlong 162
error 2: no server serves this pipe name
server_start 0
send 0
handled 1 type=7 value=42 size=9 text=from msvc
send after stop 2"
if [ "$output" != "$expected" ]; then
  fail "unexpected output; expected:
$expected"
fi
[ "$failures" -eq 0 ] || exit 1
echo "== MSVC caller check passed: an MSVC-ABI program linked against sealpipe.lib runs the C interface"
