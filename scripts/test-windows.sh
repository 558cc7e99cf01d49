#!/usr/bin/env bash
# Cross-compiles the static Windows yarvo.exe with mingw-w64 into build-win/
# and runs its tests under wine. CI calls this after the POSIX suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --windows
build_dir=${YARVO_WINDOWS_BUILD_DIR:-build-win}
jobs=${YARVO_WINDOWS_JOBS:-2}
started=$SECONDS
# -O1 without debug information: the header-only libraries make each unit
# costly to optimise, and this build exists to be tested, not timed.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build "$build_dir" -j "$jobs"
echo "windows build: $((SECONDS - started)) s" >&2

# The prefix is made (or brought up to date) once, before any test starts.
started=$SECONDS
export WINEPREFIX="$PWD/$build_dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
wineboot -i </dev/null >/dev/null 2>&1 || true
echo "wineboot: $((SECONDS - started)) s" >&2

started=$SECONDS
"$build_dir/wine-run.sh" "$build_dir/yarvo.exe" --version </dev/null
ctest --test-dir "$build_dir" --output-on-failure </dev/null
wineserver -k || true
echo "windows tests: $((SECONDS - started)) s" >&2
