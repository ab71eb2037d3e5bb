#!/usr/bin/env bash
# Every C++ source as clang-format lays it out (.clang-format).
set -euo pipefail
bash "${RONAVI_SRC:-$(cd "$(dirname "$0")/../.." && pwd)}/scripts/check-format.sh"
