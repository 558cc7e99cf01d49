#!/usr/bin/env bash
# Builds yarvo and shows it answering on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build_dir=${YARVO_BUILD_DIR:-build}
"$build_dir/yarvo" --help
"$build_dir/yarvo" config path
