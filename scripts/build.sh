#!/usr/bin/env bash
# Configures and builds yarvo and its tests into build/ with Ninja.
# Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${YARVO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYARVO_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
