#!/usr/bin/env bash
# CI step: the fuzz targets build and each runs 10 s from its seed corpus;
# a crash, hang or sanitizer report fails the step.
set -uo pipefail
ROOT="${RONAVI_SRC:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-10}" FUZZ_JOBS="${FUZZ_JOBS:-4}" bash "$ROOT/fuzz/run.sh"
