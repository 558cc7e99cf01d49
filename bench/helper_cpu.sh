#!/usr/bin/env bash
# The CPU time a helper spends on its own processes while a run's job runs:
# `yarvo run --host h1 -- JOB` against a loopback helper this script starts
# (tests/support/sshd_fixture.sh), with each given yarvo binary side by
# side, at the same time, so that all see the same load.
#
#   [CHILDREN=N] [JOB_SECONDS=60] bash bench/helper_cpu.sh YARVO [YARVO...]
#
# The job is `sleep JOB_SECONDS`, or with CHILDREN a shell that starts N
# sleeping children and waits for them. Every quarter of a second the script
# reads the stat line of every process of the helper (the fixture tags them
# all), and tells the job's processes by the run's tag in their
# environment. The window is from the first sample that shows the job to
# the last. A process's figure is its user and system time with those of
# the children it waited for (utime + stime + cutime + cstime); a group of
# processes (a process and everything below it) costs what the group's
# living members show at the window's end less what those living at its
# start showed, so a child that ended inside the window counts once,
# through its parent. The rows:
#   watchdog   the run's watchdog and what it started (its memory samples);
#   run shell  the run's shell without the watchdog and the job;
#   session    the helper session's shell itself;
#   verbs      the session's verbs (the second phase's verify-wait) and
#              what they started;
#   other      the other connections' shells (the lifeline);
#   total      all of them.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
FIXTURE=$ROOT/tests/support/sshd_fixture.sh
secs=${JOB_SECONDS:-60}
children=${CHILDREN:-0}
if [ $# -eq 0 ]; then
  echo "usage: [CHILDREN=N] [JOB_SECONDS=60] bash bench/helper_cpu.sh YARVO [YARVO...]" >&2
  exit 2
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/yarvo-helper-cpu.XXXXXX")
HELPERS=()
cleanup() {
  local dir
  for dir in "${HELPERS[@]}"; do bash "$FIXTURE" stop "$dir" >/dev/null 2>&1 || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ "$children" -gt 0 ]; then
  # shellcheck disable=SC2016 # the job's own shell expands them
  job=(sh -c 'i=0; while [ "$i" -lt "$1" ]; do sleep "$2" & i=$((i + 1)); done; wait' job "$children" "$secs")
else
  job=(sleep "$secs")
fi

# sample DIR OUT RUNPID: one line per helper process per look, "LOOK TIME
# TAGGED STATLINE", until the run ends.
sample() {
  local dir=$1 out=$2 run=$3 n=0 f p line tagged now
  local -a envs
  while kill -0 "$run" 2>/dev/null; do
    now=$EPOCHREALTIME
    mapfile -t envs < <(grep -l -s -z -x -F -e "YARVO_FIXTURE_TAG=$dir" /proc/[0-9]*/environ || true)
    for f in "${envs[@]}"; do
      p=${f#/proc/}
      p=${p%/environ}
      line=
      { read -r line <"/proc/$p/stat"; } 2>/dev/null || continue
      tagged=0
      if grep -q -s -z -E '^YARVO_RUN_ID=' "$f"; then tagged=1; fi
      printf '%s %s %s %s\n' "$n" "$now" "$tagged" "$line"
    done
    n=$((n + 1))
    sleep 0.25
  done >"$out"
}

bins=()
for yarvo in "$@"; do bins+=("$(realpath "$yarvo")"); done
i=0
for yarvo in "${bins[@]}"; do
  i=$((i + 1))
  h=$WORK/h$i
  bash "$FIXTURE" start "$h" >/dev/null
  HELPERS+=("$h")
  (
    # shellcheck disable=SC1091
    source "$h/info"
    mkdir -p "$WORK/c$i"
    # shellcheck disable=SC2154 # the fixture's info file sets them
    printf '[[host]]\nname = "h1"\naddress = "%s"\nport = %s\nuser = "%s"\nidentity = "%s"\n' \
      "$address" "$port" "$user" "$identity" >"$WORK/c$i/config.toml"
    # shellcheck disable=SC2154
    echo "yarvo-h1 $host_key" >"$WORK/c$i/known_hosts"
  )
  mkdir -p "$WORK/w$i"
  git -C "$WORK/w$i" init -q
  echo "helper cpu" >"$WORK/w$i/a.txt"
  git -C "$WORK/w$i" add a.txt
done

i=0
for yarvo in "${bins[@]}"; do
  i=$((i + 1))
  (cd "$WORK/w$i" && exec env HOME="$WORK/home" YARVO_CONFIG_DIR="$WORK/c$i" YARVO_STATE_DIR="$WORK/s$i" NO_COLOR=1 \
    "$yarvo" run --host h1 -- "${job[@]}") >"$WORK/run$i.out" 2>&1 &
  sample "$WORK/h$i" "$WORK/samples$i" "$!" &
done
load_from=$(cut -d' ' -f1 /proc/loadavg)
wait
load_to=$(cut -d' ' -f1 /proc/loadavg)

echo "# helper-side CPU while a ${secs}s job with $children children runs: $(date -u '+%Y-%m-%d %H:%M UTC')," \
  "$(nproc) cores, load $load_from at the start, $load_to at the end"
i=0
for yarvo in "${bins[@]}"; do
  i=$((i + 1))
  tail -n 1 "$WORK/run$i.out" | sed "s|^|# $yarvo: |"
  awk -v name="$yarvo" -v hz="$(getconf CLK_TCK)" '
    {
      look = $1; t = $2; tag = $3
      line = $0
      sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", line)
      pid = line; sub(/ .*/, "", pid)
      comm = line; sub(/^[^(]*\(/, "", comm); sub(/\)[^)]*$/, "", comm)
      rest = line; sub(/.*\) /, "", rest)
      split(rest, a, " ")
      key = look SUBSEP pid
      seen[key] = 1
      ppid[key] = a[2]
      own[key] = a[12] + a[13]
      tot[key] = a[12] + a[13] + a[14] + a[15]
      tagged[key] = tag
      name_of[pid] = comm
      when[look] = t
      if (!(look in pids)) pids[look] = ""
      pids[look] = pids[look] " " pid
      if (tag == 1) {
        if (first == "" || look < first) first = look
        if (last == "" || look > last) last = look
      }
    }
    # The processes of look L below (and with) ROOT, the job left out.
    function below(L, root, p, q, up, n) {
      n = split(pids[L], list, " ")
      for (q = 1; q <= n; q++) {
        p = list[q]
        if (tagged[L, p] == 1) continue
        for (up = p; up != "" && (L SUBSEP up) in seen; up = ppid[L, up]) {
          if (up == root) { member[L, p] = 1; break }
        }
      }
    }
    function group(root, p, s) {
      delete member
      below(first, root)
      below(last, root)
      s = 0
      for (k in member) {
        split(k, kk, SUBSEP)
        if (kk[1] == last) s += tot[k]
        else s -= tot[k]
      }
      return s
    }
    END {
      if (first == "" || first == last) { print name ": the job was not seen"; exit 1 }
      window = when[last] - when[first]
      # At the last look: the run shell is the parent of the job, the
      # watchdog its other shell; the session is the connection shell whose
      # children come and go; a connection shell is a bash whose parent is
      # not a helper process of the run. Each must be there at both ends.
      n = split(pids[last], list, " ")
      for (q = 1; q <= n; q++) {
        p = list[q]
        if (tagged[last, p] == 1 && tagged[last, ppid[last, p]] != 1 && (last SUBSEP ppid[last, p]) in seen) run = ppid[last, p]
      }
      for (q = 1; q <= n; q++) {
        p = list[q]
        if (ppid[last, p] == run && tagged[last, p] != 1 && name_of[p] == "bash") dog = p
        if (!((last SUBSEP ppid[last, p]) in seen)) tops[p] = 1
      }
      for (L in pids) {
        if (L + 0 < first || L + 0 > last) continue
        m = split(pids[L], l2, " ")
        for (q = 1; q <= m; q++) {
          p = l2[q]
          pp = ppid[L, p]
          if (tagged[L, p] != 1 && (L SUBSEP pp) in seen && name_of[pp] == "bash" && pp != run && pp != dog) {
            gp = ppid[L, pp]
            if (!((L SUBSEP gp) in seen) || name_of[gp] != "bash") session = pp
          }
        }
      }
      w = group(dog)
      r = group(run) - w
      s_own = (session == "" ? 0 : own[last, session] - own[first, session])
      v = (session == "" ? 0 : group(session) - s_own)
      all = 0
      for (p in tops) all += group(p)
      other = all - w - r - s_own - v
      printf "%s over %.1f s:\n", name, window
      row("watchdog", w); row("run shell", r); row("session", s_own); row("verbs", v); row("other", other)
      row("total", all)
    }
    function row(what, ticks) {
      printf "  %-10s %6.2f CPU-s  %5.2f %% of a core\n", what, ticks / hz, 100 * ticks / hz / window
    }
  ' "$WORK/samples$i"
done
