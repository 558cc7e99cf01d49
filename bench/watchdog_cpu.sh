#!/usr/bin/env bash
# The CPU time the run verb's watchdog spends over one job: the job is a
# `sleep SECONDS` in a session of its own (no systemd scope, so memory is
# sampled from /proc), the watchdog runs from the given copy of remote.sh
# until the job has ended, and bash's `times` gives its own and its
# children's user and system time.
#
#   [CHILDREN=N] bash bench/watchdog_cpu.sh [SCRIPT [SECONDS]]
#
# SCRIPT defaults to build/scripts/remote.sh (the script the build joins from
# its rooms), SECONDS to 60. With CHILDREN the job
# is a shell that starts N sleeping children in its session (a build or a
# test suite with many processes) and then sleeps itself.
set -euo pipefail
cd "$(dirname "$0")/.."
script=$(realpath "${1:-${YARVO_BUILD_DIR:-build}/scripts/remote.sh}")
secs=${2:-60}
work=$(mktemp -d "${TMPDIR:-/tmp}/yarvo-watchdog-cpu.XXXXXX")
session=
cleanup() {
  if [ -n "$session" ]; then kill "$session" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The ssh session's side: alive until the job has ended.
sleep 100000 &
session=$!
# shellcheck disable=SC2016
setsid sh -c 'printf "%s\n" "$$" >"$0"; i=0; while [ "$i" -lt "$2" ]; do sleep "$1" & i=$((i + 1)); done; exec sleep "$1"' \
  "$work/pid" "$secs" "${CHILDREN:-0}" &
job=$!
# Sourced without words: the script runs a verb only when it is given one.
# Loading the script is left out: a run's watchdog is a fork of the run's
# shell, which has it loaded already.
S=$script D=$session W=$work bash -c 'source "$S"; times; watchdog "$D:" "$W/pid" "$W"; times' >"$work/times" 2>/dev/null &
dog=$!
wait "$job" || true
kill "$session" 2>/dev/null || true
session=
wait "$dog" || true
# `times` prints the shell's user and system time, then its children's, as
# "XmY.YYYs" each: once before the watchdog, once after it.
secs_of() {
  local m=${1%%m*} f=${1#*m}
  awk -v m="$m" -v f="${f%s}" 'BEGIN { printf "%.2f", m * 60 + f }'
}
diff_of() {
  awk -v a="$(secs_of "$1")" -v b="$(secs_of "$2")" 'BEGIN { printf "%.2f", b - a }'
}
{ read -r su0 ss0 && read -r cu0 cs0 && read -r su1 ss1 && read -r cu1 cs1; } <"$work/times"
su=$(diff_of "$su0" "$su1") ss=$(diff_of "$ss0" "$ss1") cu=$(diff_of "$cu0" "$cu1") cs=$(diff_of "$cs0" "$cs1")
total=$(awk -v a="$su" -v b="$ss" -v c="$cu" -v d="$cs" 'BEGIN { printf "%.2f", a + b + c + d }')
printf 'watchdog over a %ss job with %s children in its session: %s CPU-s (%s %% of one core); the watchdog shell %s user %s sys, its processes %s user %s sys; peak %s bytes; %s processes on the machine\n' \
  "$secs" "${CHILDREN:-0}" "$total" "$(awk -v t="$total" -v s="$secs" 'BEGIN { printf "%.2f", 100 * t / s }')" \
  "$su" "$ss" "$cu" "$cs" \
  "$(cat "$work/mempeak" 2>/dev/null || echo none)" "$(find /proc -maxdepth 1 -name '[0-9]*' | wc -l)"
