#!/usr/bin/env bash
# The main job: builds yarvo, starts a loopback helper (a real sshd on
# 127.0.0.1 with keys of its own), and runs a command on it from a scratch
# git work tree with `yarvo run`, streaming its output back. Everything lives
# in one temporary directory: the user's ~/.ssh and yarvo configuration are
# not touched, and the helper's sshd is stopped at the end.
#
# It installs and builds only what the job needs (the tool, not its tests);
# scripts/test.sh adds the tests to the same build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/setup.sh --main
build_dir=${YARVO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target yarvo
built=$((SECONDS - started))
yarvo=$(cd "$build_dir" && pwd)/yarvo
fixture=$PWD/tests/support/sshd_fixture.sh

scratch=$(mktemp -d "${TMPDIR:-/tmp}/yarvo-demo.XXXXXX")
cleanup() {
  bash "$fixture" stop "$scratch/helper" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

bash "$fixture" start "$scratch/helper" >"$scratch/helper.info"
# shellcheck disable=SC1091
source "$scratch/helper/info"

export YARVO_CONFIG_DIR=$scratch/config YARVO_STATE_DIR=$scratch/state
mkdir -p "$YARVO_CONFIG_DIR"
cat >"$YARVO_CONFIG_DIR/config.toml" <<TOML
[[host]]
name = "demo"
address = "$address"
port = $port
user = "$user"
identity = "$identity"
TOML
echo "yarvo-demo $host_key" >"$YARVO_CONFIG_DIR/known_hosts"

work=$scratch/work
mkdir -p "$work"
git -C "$work" init -q
printf 'echo "hello from $(uname -n), job $YARVO_RUN_ID"\nls\n' >"$work/hello.sh"
git -C "$work" add hello.sh

cd "$work"
status=0
ran_from=$SECONDS
"$yarvo" run -- sh hello.sh || status=$?
echo "yarvo run exited with $status"
echo "demo: built in $((built / 60)) min $((built % 60)) s, ran in $((SECONDS - ran_from)) s"
exit "$status"
