#!/bin/sh
# Checks the Windows binaries with objdump, as a Windows loader would see
# them:
#   drivers   PE of the right machine, an executable image (not a DLL) with
#             relocations, native subsystem, the entry point at
#             DriverEntry (from the link map), imports only from ntoskrnl.exe
#             and hal.dll and only names that Wine's copies of those export;
#             the shipped drivers call the kernel's client security routines,
#             the Wine test drivers none of Wine's stubs
#   programs  PE of i386, the subsystem given, and for the front-end the
#             driver resources and the version block
# Usage: check_binaries.sh SHIPPED_BUILD WINE_BUILD
set -eu
objdump() { x86_64-w64-mingw32-objdump "$@"; }
shipped=$1
wine=$2
wine64_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
wine32_dlls=/usr/lib/i386-linux-gnu/wine/i386-windows
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "check_binaries: $1" >&2
  failures=$((failures + 1))
}

# The names a PE file imports, as "dll name" lines (dll in lower case).
imports() {
  objdump -p "$1" | awk '
    /^\tDLL Name:/ { dll = tolower($3); next }
    dll != "" && /^\t[ 0-9a-f]+\t +[0-9]+ +[A-Za-z_@?]/ { print dll, $NF }
    /^$/ { dll = "" }'
}

# The names a PE file exports.
exports() {
  objdump -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^\t\[/ { print $NF } on && /^$/ { on = 0 }'
}

subsystem() { objdump -p "$1" | awk '$1 == "Subsystem" { print $2 }'; }
format() { objdump -f "$1" | sed -n 's/.*file format //p'; }

# check_driver FILE FORMAT WINE_DLL_DIR ENTRY_SYMBOL
check_driver() {
  file=$1
  [ -f "$file" ] || { fail "$file is missing"; return; }
  [ "$(format "$file")" = "$2" ] || fail "$file: format $(format "$file"), expected $2"
  [ "$(subsystem "$file")" = "00000001" ] || fail "$file: subsystem $(subsystem "$file"), expected 1 (native)"
  # A driver is an executable image (no DLL flag) that the kernel may place
  # anywhere (relocations present).
  chars=$(objdump -p "$file" | awk '$1 == "Characteristics" { print $2; exit }')
  [ $((chars & 0x2000)) -eq 0 ] || fail "$file: marked as a DLL ($chars)"
  objdump -p "$file" | grep -q "Base Relocation Directory \[.reloc\]" || fail "$file: no relocations"
  map=${file%.sys}.map
  entry=$(awk -v s="$4" '$2 == s { print $1; exit }' "$map")
  start=$(objdump -f "$file" | sed -n 's/^start address //p')
  [ -n "$entry" ] && [ $((entry)) -eq $((start)) ] || fail "$file: entry $start is not $4 ($entry)"
  imports "$file" > "$work/imports"
  [ -s "$work/imports" ] || fail "$file: no imports found"
  awk '$1 != "ntoskrnl.exe" && $1 != "hal.dll" { print $1 }' "$work/imports" | sort -u > "$work/other"
  [ -s "$work/other" ] && fail "$file imports from $(tr '\n' ' ' < "$work/other")"
  for dll in ntoskrnl.exe hal.dll; do
    exports "$3/$dll" | sort -u > "$work/exports"
    awk -v d="$dll" '$1 == d { print $2 }' "$work/imports" | sort -u | comm -23 - "$work/exports" > "$work/lacking"
    [ -s "$work/lacking" ] && fail "$file imports what Wine's $dll lacks: $(tr '\n' ' ' < "$work/lacking")"
  done
  echo "check_binaries: $file: $(format "$file"), native, entry $4, $(wc -l < "$work/imports") imports from ntoskrnl.exe/hal.dll"
}

# imports_name FILE NAME: whether FILE imports NAME
imports_name() { imports "$1" | awk -v n="$2" '$2 == n { found = 1 } END { exit !found }'; }

check_driver "$shipped/bin/TarnDisk-x86.sys" pei-i386 "$wine32_dlls" DriverEntry@8
check_driver "$shipped/x64/bin/TarnDisk-x64.sys" pei-x86-64 "$wine64_dlls" DriverEntry
check_driver "$wine/x64/bin/TarnDisk-x64.sys" pei-x86-64 "$wine64_dlls" DriverEntry
check_driver "$wine/bin/TarnDisk-x86.sys" pei-i386 "$wine32_dlls" DriverEntry@8

# What Wine 8 has only as stubs (or, for the removal, with another result):
# the shipped drivers call them, the Wine test build none of them.
stubs="SeCreateClientSecurity SeImpersonateClient ExInterlockedInsertTailList ExInterlockedRemoveHeadList SeTokenType PsDereferencePrimaryToken"
for name in SeCreateClientSecurity SeImpersonateClient; do
  imports_name "$shipped/x64/bin/TarnDisk-x64.sys" "$name" || fail "the shipped x64 driver does not call $name"
  imports_name "$shipped/bin/TarnDisk-x86.sys" "$name" || fail "the shipped x86 driver does not call $name"
done
for name in $stubs ExfInterlockedInsertTailList ExfInterlockedRemoveHeadList; do
  imports_name "$wine/x64/bin/TarnDisk-x64.sys" "$name" && fail "the Wine test x64 driver calls $name"
  imports_name "$wine/bin/TarnDisk-x86.sys" "$name" && fail "the Wine test x86 driver calls $name"
done

# check_program FILE SUBSYSTEM
check_program() {
  file=$1
  [ -f "$file" ] || { fail "$file is missing"; return; }
  [ "$(format "$file")" = "pei-i386" ] || fail "$file: format $(format "$file"), expected pei-i386"
  [ "$(subsystem "$file")" = "$2" ] || fail "$file: subsystem $(subsystem "$file"), expected $2"
  # Only DLLs of the system: nothing of the compiler's run time beside it.
  other=$(imports "$file" | awk '{ print $1 }' | sort -u |
    grep -vxE 'advapi32.dll|comctl32.dll|comdlg32.dll|gdi32.dll|kernel32.dll|msvcrt.dll|shell32.dll|user32.dll|version.dll' || true)
  [ -z "$other" ] || fail "$file imports from $(echo $other)"
  echo "check_binaries: $file: pei-i386, subsystem $2, imports from $(imports "$file" | awk '{ print $1 }' | sort -u | tr '\n' ' ')"
}
check_program "$shipped/bin/wine_probe.exe" 00000003
check_program "$shipped/bin/tarnvale.exe" 00000002

# The front-end's resources: type "SRCEFILE" with "TARNDISK" (the x86
# driver, byte for byte) and "TARNDISK64" (the x64 one), and a version block
# (type 16) whose strings carry the file version.
front=$shipped/bin/tarnvale.exe
objdump -p "$front" | sed -n '/Resource Directory section/,/^$/p' > "$work/resources"
resource_size() {
  awk -v n="$1" '$0 ~ "\\]: " n ", Value" { on = 1; next } on && /Leaf:/ { sub(/.*Size: /, ""); sub(/,.*/, ""); print; exit }' \
    "$work/resources"
}
grep -q "\]: SRCEFILE, Value" "$work/resources" || fail "$front has no resource type SRCEFILE"
size32=$(resource_size TARNDISK)
size64=$(resource_size TARNDISK64)
[ -n "$size32" ] && [ $((size32)) -eq "$(wc -c < "$shipped/bin/TarnDisk-x86.sys")" ] ||
  fail "$front: resource TARNDISK ($size32 bytes) is not the x86 driver"
[ -n "$size64" ] && [ $((size64)) -eq "$(wc -c < "$shipped/x64/bin/TarnDisk-x64.sys")" ] ||
  fail "$front: resource TARNDISK64 ($size64 bytes) is not the x64 driver"
grep -q "Entry: ID: 0x000010, Value" "$work/resources" || fail "$front has no version block"
version=$(sed -n 's/^set(TARNVALE_FILE_VERSION "\([^"]*\)".*/\1/p' "$(dirname "$0")/../../loader/CMakeLists.txt")
strings -el "$front" | grep -qx "$version" || fail "$front: the version block does not say $version"
echo "check_binaries: $front: resources SRCEFILE TARNDISK ($((size32)) bytes) and TARNDISK64 ($((size64)) bytes), version $version"

if [ "$failures" -ne 0 ]; then
  echo "check_binaries: $failures failures" >&2
  exit 1
fi
echo "check_binaries: all passed"
