#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it
# (.clang-format at the root). `--fix` rewrites the files instead.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
mapfile -t sources < <(git ls-files -- '*.cpp' '*.cc' '*.c' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
if clang-format --dry-run --Werror "${sources[@]}" 2>"$report"; then
  echo "format: ${#sources[@]} files as clang-format lays them out"
  exit 0
fi
grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u | sed 's/^/format: differs: /' || true
echo "format: run bash scripts/check-format.sh --fix"
exit 1
