#!/usr/bin/env bash
# Checks a built driver DLL with objdump: it imports from Windows system DLLs only (it must load
# on a machine without the compiler's runtime), and it exports the COM entry points and the
# finder under the module definition's library name and ordinals.
#   check_dll.sh OBJDUMP DLL
set -euo pipefail
objdump=$1 dll=$2
dump=$("$objdump" -p "$dll")
status=0

allowed='^(kernel32|user32|advapi32|ole32|oleaut32|shell32|ws2_32|iphlpapi|winmm|msvcrt|ntdll)\.dll$'
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "no imports found"; status=1; }
for name in $imports; do
  if ! grep -Eq "$allowed" <<<"$name"; then echo "imports a DLL that Windows does not ship: $name"; status=1; fi
done

grep -Eq '^Name[[:space:]]+[0-9a-f]+ ASIOVelmora\.dll$' <<<"$dump" || { echo "library name is not ASIOVelmora.dll"; status=1; }
# The export table: "[index] +base[ordinal] rva" per entry, and the names with their index.
for pair in 1:DllRegisterServer 2:DllUnregisterServer 3:DllCanUnloadNow 4:DllVelmorafind 5:DllGetClassObject 6:DllMain; do
  ordinal=${pair%%:*} name=${pair#*:}
  index=$(sed -n "s/^\s*\[ *\([0-9]*\)\] $name\$/\1/p" <<<"$dump")
  if [ -z "$index" ] || [ $((index + 1)) != "$ordinal" ]; then
    echo "export $name is not at ordinal $ordinal (index '${index}')"; status=1
  fi
done
[ "$status" = 0 ] && echo "imports: $(tr '\n' ' ' <<<"$imports")"
exit $status
