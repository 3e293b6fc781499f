#!/usr/bin/env bash
# Checks that the shared library exports exactly the public API, and, for the DLL, that it
# imports only DLLs every Windows system has.
#   check-exports.sh linux BUILD_DIR|LIBRARY      (nm -D on src/libsealpipe.so)
#   check-exports.sh windows BUILD_DIR|LIBRARY    (objdump -p on src/sealpipe.dll)
# Prints what is missing or extra and exits 1 when anything is; 2 on bad usage or a missing
# tool or library.
set -euo pipefail

usage() { echo "usage: $0 linux|windows BUILD_DIR|LIBRARY" >&2; exit 2; }
[ $# -eq 2 ] || usage
platform=$1
where=$2

case "$platform" in
  linux) default_library=src/libsealpipe.so; objdump_tool= ;;
  windows) default_library=src/sealpipe.dll; objdump_tool=x86_64-w64-mingw32-objdump ;;
  *) usage ;;
esac
if [ -d "$where" ]; then library=$where/$default_library; else library=$where; fi
[ -f "$library" ] || { echo "check-exports: no library at $library" >&2; exit 2; }

need() { command -v "$1" >/dev/null 2>&1 || { echo "check-exports: $1 not found" >&2; exit 2; }; }
need c++filt

# The public API, as c++filt prints it. std::wstring is spelled out in full by the demangler;
# it is folded back below, whichever string ABI the library was built with.
expected=$(cat <<'LIST'
IPC::IPCContextMenusClient::ContextMenusCommand(unsigned int, std::wstring const&)
IPC::IPCContextMenusClient::IPCContextMenusClient()
IPC::IPCContextMenusClient::IPCContextMenusClient(IPC::IPCContextMenusClient const&)
IPC::IPCContextMenusClient::IPCContextMenusClient(std::wstring const&)
IPC::IPCContextMenusClient::operator=(IPC::IPCContextMenusClient const&)
IPC::IPCContextMenusClient::~IPCContextMenusClient()
IPCClientSend
ReleaseIPC
StartIpcServer
memset_s
sealpipe_error_name
sealpipe_error_text
sealpipe_free
sealpipe_reply
sealpipe_request
sealpipe_send
sealpipe_send_command
sealpipe_serve
sealpipe_server_get_stats
sealpipe_server_start
sealpipe_server_stop
sealpipe_set_log
sealpipe_version
LIST
)

# Mangled names, one a line.
if [ "$platform" = linux ]; then
  need nm
  mangled=$(nm -D --defined-only "$library" | awk 'NF >= 3 { print $3 }')
else
  need "$objdump_tool"
  dump=$("$objdump_tool" -p "$library")
  # The export table's name list: "[ordinal] name" lines after its heading, up to a blank line.
  mangled=$(awk '/\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
                 inside && NF == 0 { inside = 0 }
                 inside { sub(/^[ \t]*\[[ 0-9]*\][ \t]*/, ""); print }' <<<"$dump")
fi
# Symbol versions ("name@@VERSION") are not part of the name.
mangled=$(sed 's/@.*$//' <<<"$mangled" | sort -u)

# Constructors and destructors come as complete and base object variants (C1/C2, D1/D2), which
# demangle to the same text: sort -u keeps one.
actual=$(c++filt <<<"$mangled" |
  sed -E 's/std::(__cxx11::)?basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >/std::wstring/g' |
  sort -u)
expected=$(sort -u <<<"$expected")

status=0
missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
if [ -n "$missing" ]; then
  echo "check-exports: $library does not export:"
  sed 's/^/  missing: /' <<<"$missing"
  status=1
fi
if [ -n "$extra" ]; then
  echo "check-exports: $library exports more than the public API:"
  sed 's/^/  extra: /' <<<"$extra"
  status=1
fi

# A deleting destructor (D0) or any other variant would demangle to an expected name; only
# the complete/base pairs are accepted.
odd_variants=$(grep -E '^_ZN3IPC21IPCContextMenusClient(C|D)[03-9]' <<<"$mangled" || true)
if [ -n "$odd_variants" ]; then
  echo "check-exports: unexpected constructor or destructor variants:"
  sed 's/^/  extra: /' <<<"$odd_variants"
  status=1
fi

if [ "$platform" = windows ]; then
  # What ships with every Windows: the kernel, the C runtime and the crypto API the library
  # seals with. A MinGW runtime DLL (libstdc++, libgcc, winpthread) would have to ship too.
  system_dlls='^(kernel32|kernelbase|ntdll|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|crypt32|advapi32|bcrypt|user32|ws2_32)\.dll$'
  imports=$(awk '/DLL Name:/ { print $3 }' <<<"$dump" | sort -u)
  foreign=$(tr 'A-Z' 'a-z' <<<"$imports" | grep -Ev "$system_dlls" || true)
  if [ -n "$foreign" ]; then
    echo "check-exports: $library imports DLLs that are not part of Windows:"
    sed 's/^/  import: /' <<<"$foreign"
    status=1
  fi
fi

if [ "$status" -eq 0 ]; then
  echo "check-exports: $library exports exactly the public API ($(wc -l <<<"$actual") names)"
fi
exit "$status"
