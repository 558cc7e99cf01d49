#!/usr/bin/env bash
# Builds yarvo and runs the whole test suite. The README and CI both call this.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build_dir=${YARVO_BUILD_DIR:-build}
jobs=$(nproc)
(( jobs < 4 )) && jobs=4
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs" </dev/null
