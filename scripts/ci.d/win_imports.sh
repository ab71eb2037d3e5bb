#!/usr/bin/env bash
# ronavi.exe must start on a system without the WinRT API sets: the toast
# channel looks them up at run time, so none may be imported.
set -euo pipefail
exe="${RONAVI_SRC:-.}/build-win/ronavi.exe"
if [ ! -f "$exe" ]; then
  echo "win_imports: $exe not built" >&2
  exit 1
fi
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | grep -i 'DLL Name' || true)
if grep -qi 'api-ms-win-core-winrt' <<<"$imports"; then
  echo "win_imports: ronavi.exe imports WinRT API sets directly:" >&2
  grep -i 'api-ms-win-core-winrt' <<<"$imports" >&2
  exit 1
fi
echo "win_imports: no WinRT API set among $(wc -l <<<"$imports") imported DLLs"
