# shellcheck shell=bash
# The Unix (bash) helper script, room "jobs": jobs: the job's launch, its
# supervision by the watchdog, and stopping it.
# Verbs: none of its own.
# Twin: scripts/helper/windows/jobs.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Jobs: launch, supervision and stopping. Every process of a job carries
# YARVO_RUN_ID=<run id> in its environment, which finds it even after it
# left the job's session and process group.

# The job's own --env items (NUL-separated in the file $e) are exported
# last, just before the job's exec: none of them may steer the tool's own
# commands (PATH, IFS, BASH_ENV, POSIXLY_CORRECT...). The file goes first,
# while rm is still the tool's. The login's umask (octal digits) comes back
# last of all.
# shellcheck disable=SC2016
JOB_ENV='v=()
if [ -n "$e" ] && [ -f "$e" ]; then
  while IFS= read -r -d "" w; do v+=("$w"); done <"$e"
  rm -f -- "$e"
fi
for w in ${v[@]+"${v[@]}"}; do export -- "$w" 2>/dev/null; done
umask '"$LOGIN_UMASK"

# The launcher setsid runs under bash (dash has no `ulimit -u`): $0 is the
# pid file, $1 the process cap, $2 the job's env file, then the wrapper
# words (absolute paths: the job's PATH may differ) and the command.
# shellcheck disable=SC2016
JOB_LAUNCH='printf "%s\n" "$$" >"$0"
c=$1
e=$2
shift 2
if [ "$c" -gt 0 ] 2>/dev/null; then
  n=0
  if [ -d /proc/self ]; then
    for p in /proc/[0-9]*; do if [ -O "$p" ]; then n=$((n + 1)); fi; done
  else
    n=$(ps -A -o uid= | grep -c "^ *$(id -u)\$")
  fi
  ulimit -u $((c + n)) 2>/dev/null
fi
'"$JOB_ENV"'
exec "$@"'

# setsid_words: sets SETSID to `setsid -w` (util-linux), so a caller that
# leads its process group cannot make setsid fork and return early; the
# perl stand-in of macOS has no options.
setsid_words() {
  SETSID=(setsid -w)
  if declare -F setsid >/dev/null; then SETSID=(setsid); fi
}

# The run id a launch tags its job with: set by the run just before.
JOB_RUN_ID=

# launch_job PIDFILE CAP ENVFILE WORD...: run the words as the leader of a
# new session and process group that records its pid, tagged with the run
# (JOB_RUN_ID); the status is theirs.
launch_job() {
  local pidfile=$1 cap=$2 envfile=$3
  shift 3
  setsid_words
  # The shell's own report of a job killed by a signal ("Killed") goes to
  # the null device; the job's stderr is the run's (descriptor 3 meanwhile).
  { YARVO_RUN_ID=$JOB_RUN_ID "${SETSID[@]}" bash -c "$JOB_LAUNCH" "$pidfile" "$cap" "$envfile" "$@" 2>&3 3>&-; } \
    3>&2 2>/dev/null
}

# The job in its scope, as a child of the scope's own process: the scope
# and its counters go with its last process, so this one outlives the job
# to read them into the work directory where it lies ($0's), the peak into
# scope.peak and an out-of-memory kill into oom. Its cgroup line is under
# $p, the cgroup tree under $g (set only after the job, whose environment
# may name anything). The stops it receives are the job's too: it waits
# for the job's status.
# shellcheck disable=SC2016
SCOPE_JOB='trap : INT TERM HUP
{ "$@" 2>&3 3>&-; } 3>&2 2>/dev/null
s=$?'
# shellcheck disable=SC2016
SCOPE_END='c= l=
while IFS= read -r l; do case $l in 0::*) c=$g${l#0::} ;; esac; done 2>/dev/null <"$p/$$/cgroup"
l=
if [ -n "$c" ]; then IFS= read -r l 2>/dev/null <"$c/memory.peak"; fi
if [ -n "$l" ]; then printf "%s" "$l" >"${0%/*}/scope.peak"; fi
while read -r k n; do
  if [ "$k" = oom_kill ] && [ "${n:-0}" -gt 0 ] 2>/dev/null; then : >"${0%/*}/oom"; fi
done 2>/dev/null <"$c/memory.events"
exit $s'

# launch_scoped WORK PIDFILE ENVFILE WORD...: the same inside the systemd
# scope of SCOPE. The words travel in a file: systemd-run expands "$" and "%".
launch_scoped() {
  local work=$1 pidfile=$2 envfile=$3 at
  shift 3
  printf '%s\0' "$@" >"$work/argv"
  printf -v at 'p=%q g=%q' "$PROC_CGROUPS" "$CGROUP_FS"
  # shellcheck disable=SC2016
  printf '%s\n' 'f=$1' 'e=$2' 'set --' 'while IFS= read -r -d "" w; do set -- "$@" "$w"; done <"$f"' \
    "$JOB_ENV" "$SCOPE_JOB" "$at" "$SCOPE_END" >"$work/scope-exec.sh"
  setsid_words
  # shellcheck disable=SC2016
  { YARVO_RUN_ID=$JOB_RUN_ID "${SETSID[@]}" sh -c 'printf "%s\n" "$$" >"$0"; exec "$@"' "$pidfile" "${SCOPE[@]}" \
    bash "$work/scope-exec.sh" "$work/argv" "$envfile" 2>&3 3>&-; } 3>&2 2>/dev/null
}

# task_cap_to VAR: VAR becomes the default process cap: half the smaller
# kernel bound, at most the hard process limit, never below 16384 or the
# smallest bound.
task_cap_to() {
  local _tc_out=$1 _tc_b='' _tc_h='' _tc_v _tc_f _tc_cap _tc_floor=16384 _tc_line
  case ${OSTYPE:-} in darwin*)
    printf -v "$_tc_out" '%s' 4096
    return 0
    ;;
  esac
  for _tc_f in /proc/sys/kernel/threads-max "/sys/fs/cgroup/user.slice/user-${UID:-0}.slice/pids.max"; do
    _tc_v=
    if [ -r "$_tc_f" ]; then read -r _tc_v <"$_tc_f" || true; fi
    case $_tc_v in '' | *[!0-9]*) continue ;; esac
    if [ -z "$_tc_b" ] || [ "$_tc_v" -lt "$_tc_b" ]; then _tc_b=$_tc_v; fi
  done
  # The hard limit: this shell's own line of its limits, without a process;
  # the ulimit builtin's answer needs a subshell to be read.
  _tc_v=
  if [ -r /proc/self/limits ]; then
    while IFS= read -r _tc_line; do
      case $_tc_line in 'Max processes '*)
        # shellcheck disable=SC2086
        set -- $_tc_line
        _tc_v=${4-}
        break
        ;;
      esac
    done </proc/self/limits
  else
    _tc_v=$(ulimit -H -u 2>/dev/null) || _tc_v=
  fi
  case $_tc_v in '' | *[!0-9]*) ;; *) _tc_h=$_tc_v ;; esac
  if [ -z "$_tc_b" ] && [ -z "$_tc_h" ]; then
    printf -v "$_tc_out" '%s' 4096
    return 0
  fi
  if [ -n "$_tc_b" ]; then _tc_cap=$((_tc_b / 2)); else _tc_cap=$_tc_h; fi
  if [ -n "$_tc_h" ] && [ "$_tc_cap" -gt "$_tc_h" ]; then _tc_cap=$_tc_h; fi
  if [ -n "$_tc_b" ] && [ "$_tc_b" -lt "$_tc_floor" ]; then _tc_floor=$_tc_b; fi
  if [ -n "$_tc_h" ] && [ "$_tc_h" -lt "$_tc_floor" ]; then _tc_floor=$_tc_h; fi
  if [ "$_tc_cap" -lt "$_tc_floor" ]; then _tc_cap=$_tc_floor; fi
  printf -v "$_tc_out" '%s' "$_tc_cap"
}

# auto_task_cap: the same, printed with a line end.
auto_task_cap() {
  local v
  task_cap_to v
  printf '%s\n' "$v"
}

# job_tasks_to VAR LIMITS: VAR becomes the process cap of a launch without
# a scope (0: none).
job_tasks_to() {
  local _jt_t=${2%%:*}
  case $_jt_t in
  auto) task_cap_to "$1" ;;
  '' | *[!0-9]*) printf -v "$1" '%s' 0 ;;
  *) printf -v "$1" '%s' "$((10#$_jt_t))" ;;
  esac
}

# job_tasks LIMITS: the same, printed with a line end.
job_tasks() {
  local v
  job_tasks_to v "$1"
  printf '%s\n' "$v"
}

# job_scope RUN_ID [LIMITS [PRIORITY]]: sets SCOPE to the systemd-run words
# of the job's transient scope, or to nothing where the host has none.
job_scope() {
  local id=$1 tasks='' cpu='' mem='' rest
  local -a props base
  SCOPE=()
  tasks=${2-}
  rest=
  case $tasks in *:*)
    rest=${tasks#*:}
    tasks=${tasks%%:*}
    ;;
  esac
  cpu=${rest%%:*}
  case $rest in *:*) mem=${rest#*:} ;; esac
  case $tasks in auto) task_cap_to tasks ;; '' | *[!0-9]*) tasks=0 ;; esac
  case $cpu in '' | *[!0-9]*) cpu= ;; esac
  case $mem in '' | *[!0-9]*) mem= ;; esac
  case ${OSTYPE:-} in darwin*)
    limits_note "$cpu" "$mem" "macOS has no cgroups"
    return 0
    ;;
  esac
  if [ ! -e /sys/fs/cgroup/cgroup.controllers ]; then
    limits_note "$cpu" "$mem" "it has no cgroup v2 (the unified hierarchy)"
    return 0
  fi
  if ! command -v systemd-run >/dev/null 2>&1; then
    limits_note "$cpu" "$mem" "systemd-run is not installed"
    return 0
  fi
  props=()
  if [ "$tasks" -gt 0 ]; then props+=("--property=TasksMax=$tasks"); fi
  if [ -n "$cpu" ] && [ "$cpu" -gt 0 ]; then props+=("--property=CPUQuota=$cpu%"); fi
  if [ -n "$mem" ] && [ "$mem" -gt 0 ]; then props+=("--property=MemoryMax=$mem"); fi
  case ${3-} in low | owner) props+=(--property=CPUWeight=20) ;; esac
  base=(systemd-run --user --scope --quiet --collect --property=TimeoutStopSec=5)
  if bounded_for 3 "${base[@]}" ${props[@]+"${props[@]}"} "--unit=yarvo-probe-$id" true \
    </dev/null >/dev/null 2>&1; then
    SCOPE=("${base[@]}" ${props[@]+"${props[@]}"} "--unit=yarvo-$id")
  elif [ ${#props[@]} -gt 0 ] &&
    bounded_for 3 "${base[@]}" "--unit=yarvo-probe-$id" true </dev/null >/dev/null 2>&1; then
    limits_note "$cpu" "$mem" "its user manager refused them; the job runs in a plain scope"
    SCOPE=("${base[@]}" "--unit=yarvo-$id")
  elif [ -z "${XDG_RUNTIME_DIR-}" ]; then
    limits_note "$cpu" "$mem" "no systemd user manager answers for this account (XDG_RUNTIME_DIR is not set: sshd \
runs without PAM, or lingering is off: \`loginctl enable-linger\`)"
  else
    limits_note "$cpu" "$mem" "no systemd user manager answers for this account"
  fi
}

# limits_note CPU MEM WHY: one note for the run naming the limits the user
# set (job_cpu, job_memory) that this helper does not apply, and why; none
# when neither is set. A process cap (job_tasks) holds without a scope.
limits_note() {
  local names=''
  if [ -n "$1" ] && [ "$1" -gt 0 ]; then names=job_cpu; fi
  if [ -n "$2" ] && [ "$2" -gt 0 ]; then names=${names:+$names and }job_memory; fi
  if [ -z "$names" ]; then return 0; fi
  printf 'yarvo: note: %s not applied on this helper: %s\n' "$names" "$3" >&2 || true
}

# alive PID START: whether PID runs and is still the process that had the
# start time START (empty: any process with that pid). A zombie is gone.
# Being there never rests on being allowed to signal: sshd's root-owned
# monitor above a bash login's command refuses the account a kill -0. Where
# /proc is, its entry decides, by its state and start time. An entry that
# hidepid keeps from this account (sshd's process for the connection drops
# its privileges without becoming dumpable) is there when the kernel still
# knows the pid, and its start time goes unchecked. Elsewhere ps decides.
alive() {
  local line=''
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  if [ -d /proc/self ]; then
    { IFS= read -r line <"/proc/$1/stat"; } 2>/dev/null || true
    case $line in *')'*)
      line=${line##*)}
      # shellcheck disable=SC2086
      set -- "$2" $line
      if [ "$2" = Z ]; then return 1; fi
      [ -z "$1" ] || [ "$1" = "${21-}" ]
      return
      ;;
    esac
    if [ -e "/proc/$1" ]; then return 0; fi
    pid_known "$1"
    return
  fi
  case $(ps -o stat= -p "$1" 2>/dev/null) in '' | Z*) return 1 ;; esac
}

# pid_known PID: whether the kernel knows PID, as a signal 0 tells: sent, or
# refused for want of permission (another account's process), not "no such
# process".
pid_known() {
  local said
  if kill -0 "$1" 2>/dev/null; then return 0; fi
  said=$(LC_ALL=C kill -0 "$1" 2>&1) || true
  case $said in *'not permitted'*) return 0 ;; esac
  return 1
}

# env_has PID ITEM: whether the environment of PID holds exactly ITEM. Shell
# builtins only: a helper process would carry a run's tag itself.
env_has() {
  local item
  { while IFS= read -r -d '' item; do
    if [ "$item" = "$2" ]; then return 0; fi
  done <"/proc/$1/environ"; } 2>/dev/null || true
  return 1
}

# env_value PID KEY: sets VALUE to KEY's value in the environment of PID;
# fails when it has none.
env_value() {
  local item
  VALUE=
  { while IFS= read -r -d '' item; do
    case $item in "$2="*)
      VALUE=${item#*=}
      return 0
      ;;
    esac
  done <"/proc/$1/environ"; } 2>/dev/null || true
  return 1
}

# cmdline_of PID: the arguments of PID joined by blanks, cut to 80
# characters, "?" when unreadable.
cmdline_of() {
  local a s=''
  { while IFS= read -r -d '' a; do s="$s${s:+ }$a"; done <"/proc/$1/cmdline"; } 2>/dev/null || true
  if [ -z "$s" ]; then s='?'; fi
  printf '%s' "${s:0:80}"
}

# sccache_kept PID KEEP: whether PID is the repository's shared sccache
# server that the file KEEP names (its SCCACHE_DIR and program).
sccache_kept() {
  local dir='' prog=''
  if [ -z "${2-}" ] || [ ! -r "$2" ]; then return 1; fi
  { IFS= read -r dir && IFS= read -r prog; } <"$2" || true
  if [ -z "$dir" ] || [ -z "$prog" ]; then return 1; fi
  [ "/proc/$1/exe" -ef "$prog" ] && env_has "$1" "SCCACHE_DIR=$dir"
}

# run_pids RUN_ID [RUNNER [KEEP]]: the processes tagged with the run,
# except this shell, its subshell, the run's shell and the kept server.
# One grep reads every environment in one pass; it starts without the tag,
# so it never finds itself. A process that is exiting shows an empty or
# unreadable environment and is passed over.
run_pids() {
  local pids
  run_pids_to pids "$@"
  if [ -n "$pids" ]; then printf '%s\n' "$pids"; fi
}

# run_pids_to VAR RUN_ID [RUNNER [KEEP]]: the same pids, one a line, into
# VAR: one process (the grep), where run_pids in a substitution takes two
# more.
run_pids_to() {
  local _rp_id=$2 _rp_runner=${3-} _rp_keep=${4-} _rp_me='' _rp_p _rp_found _rp_out='' _rp_nl=$'\n'
  printf -v "$1" '%s' ''
  if [ ! -d /proc/self ]; then return 0; fi
  # This shell's own pid, also in a subshell ($$ names the parent there).
  read -r _rp_me _ </proc/self/stat 2>/dev/null || true
  _rp_found=$(
    unset YARVO_RUN_ID
    exec grep -l -s -z -x -F -e "YARVO_RUN_ID=$_rp_id" -- /proc/[0-9]*/environ 2>/dev/null
  ) || true
  for _rp_p in $_rp_found; do
    _rp_p=${_rp_p#/proc/}
    _rp_p=${_rp_p%/environ}
    case $_rp_p in '' | *[!0-9]*) continue ;; esac
    if [ "$_rp_p" = "$$" ] || [ "$_rp_p" = "$_rp_me" ] || [ "$_rp_p" = "$_rp_runner" ]; then continue; fi
    if [ -n "$_rp_keep" ] && sccache_kept "$_rp_p" "$_rp_keep"; then continue; fi
    _rp_out="$_rp_out${_rp_out:+$_rp_nl}$_rp_p"
  done
  printf -v "$1" '%s' "$_rp_out"
}

# kill_run RUN_ID RUNNER [KEEP]: SIGTERM, then SIGKILL, to the run's tagged
# processes.
kill_run() {
  local pids
  run_pids_to pids "$@"
  if [ -z "$pids" ]; then return 0; fi
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  sleep 1 || true
  run_pids_to pids "$@"
  # shellcheck disable=SC2086
  if [ -n "$pids" ]; then kill -KILL $pids 2>/dev/null || true; fi
}

# cgroup_pids CGROUP [KEEP]: the processes of a cgroup, the kept server
# left out.
cgroup_pids() {
  local p
  if [ -z "$1" ] || [ ! -r "$1/cgroup.procs" ]; then return 0; fi
  while IFS= read -r p; do
    if [ -n "${2-}" ] && sccache_kept "$p" "$2"; then continue; fi
    printf '%s\n' "$p"
  done <"$1/cgroup.procs" 2>/dev/null || true
}

# stop_group PID: SIGTERM to the process group, SIGKILL to what is left
# after five seconds. Bounded; never fails.
stop_group() {
  local i=0
  kill -TERM -- "-$1" 2>/dev/null || return 0
  while [ "$i" -lt 25 ] && kill -0 -- "-$1" 2>/dev/null; do
    sleep 0.2 || true
    i=$((i + 1))
  done
  kill -KILL -- "-$1" 2>/dev/null || true
}

# stop_scope UNIT CGROUP: stop the job's scope through the user manager,
# and kill the cgroup itself when the manager cannot.
stop_scope() {
  local cg=${2-} i=0 p
  bounded_for 15 systemctl --user stop "$1" </dev/null >/dev/null 2>&1 || true
  if [ -z "$cg" ] || [ ! -d "$cg" ]; then return 0; fi
  while [ "$i" -lt 5 ] && [ -n "$(cgroup_pids "$cg")" ]; do
    sleep 0.2 || true
    i=$((i + 1))
  done
  if [ -z "$(cgroup_pids "$cg")" ]; then return 0; fi
  if [ -w "$cg/cgroup.kill" ]; then
    printf '1\n' >"$cg/cgroup.kill" 2>/dev/null || true
  else
    for p in $(cgroup_pids "$cg"); do kill -KILL "$p" 2>/dev/null || true; done
  fi
}

# stop_job WORK PID RUN_ID: stop everything of a run's job: its scope, its
# process group, every process still tagged with the run.
stop_job() {
  local work=$1 pid=${2-} id=$3 unit='' cg='' runner='' keep=''
  if [ -f "$work/scope" ]; then read -r unit <"$work/scope" 2>/dev/null || true; fi
  if [ -f "$work/cgroup" ]; then read -r cg <"$work/cgroup" 2>/dev/null || true; fi
  if [ -f "$work/runner" ]; then read -r runner <"$work/runner" 2>/dev/null || true; fi
  if [ -f "$work/sccache" ]; then keep=$work/sccache; fi
  if [ -n "$unit" ]; then stop_scope "$unit" "$cg"; fi
  case $pid in '' | *[!0-9]*) ;; *) stop_group "$pid" ;; esac
  kill_run "$id" "$runner" "$keep"
}

# tagged_left RUN_ID [KEEP]: whether a tagged process outlived the job: the
# same pid on two looks 0.3 s apart, a watchdog's short sleep excepted. A
# pid of the first look that is gone in between cannot be on the second,
# so the wait ends as soon as none of them is left.
tagged_left() {
  local a b p c i=0 nl=$'\n'
  STRAYS=
  run_pids_to a "$1" "" "${2-}"
  if [ -z "$a" ]; then return 1; fi
  while [ "$i" -lt 6 ]; do
    sleep 0.05 || true
    i=$((i + 1))
    for p in $a; do
      if alive "$p" ''; then continue 2; fi
    done
    return 1
  done
  run_pids_to b "$1" "" "${2-}"
  for p in $b; do
    case "$nl$a$nl" in *"$nl$p$nl"*) ;; *) continue ;; esac
    c=$(cmdline_of "$p")
    case $c in 'sleep 0'* | 'sleep 1') continue ;; esac
    STRAYS="$STRAYS $p"
  done
  [ -n "$STRAYS" ]
}

# reap_job WORK PID RUN_ID: after the job's command ended, stop whatever it
# left behind. Cheap when nothing is left.
# shellcheck disable=SC2178,SC2128 # group is a local text here; another function's array of that name misleads the check
reap_job() {
  local work=$1 pid=$2 id=$3 keep='' cg='' inside='' group='' names='' p seen=' '
  STRAYS=
  if [ -f "$work/sccache" ]; then keep=$work/sccache; fi
  if [ -f "$work/cgroup" ]; then read -r cg <"$work/cgroup" 2>/dev/null || true; fi
  if [ -n "$cg" ]; then inside=$(cgroup_pids "$cg" "$keep") || inside=; fi
  case $pid in '' | *[!0-9]*) ;; *)
    if kill -0 -- "-$pid" 2>/dev/null; then group=1; fi
    ;;
  esac
  tagged_left "$id" "$keep" || true
  if [ -z "$inside" ] && [ -z "$group" ] && [ -z "$STRAYS" ]; then return 0; fi
  for p in $inside $STRAYS; do
    case $seen in *" $p "*) continue ;; esac
    seen="$seen$p "
    names="$names${names:+, }pid $p ($(cmdline_of "$p"))"
  done
  if [ -z "$names" ]; then names="process group $pid"; fi
  # A job the lifeline stops (its note is there) left nothing of its own:
  # what is still there is what that stop has not ended yet, and the run
  # says that the helper stopped it.
  if [ ! -e "$work/stopped" ]; then
    printf 'yarvo-remote: the job of run %s left processes behind; stopping them: %s\n' "$id" "$names" >&2 || true
  fi
  stop_job "$work" "$pid" "$id"
}

# mem_sample PID WORK [WHAT]: raise the job's recorded memory peak to what
# it uses now; note an out-of-memory kill in its scope. WHAT "scope" reads
# only a scope's counters (files, no process) and does nothing for a job
# without one; "end" is the sample after the job's command ended: the
# scope's counters once more, or the walk when its process group has a
# process left.
mem_sample() {
  local pid=$1 work=$2 what=${3-} line cg='' scope='' v='' cur=0 p sum=0 k n
  # The scope once recorded is read by its path: the job's own pid may be
  # gone already.
  if [ -f "$work/cgroup" ]; then read -r cg <"$work/cgroup" 2>/dev/null || true; fi
  if [ -z "$cg" ] || [ ! -r "$cg/memory.peak" ]; then
    cg=
    if [ -r "$PROC_CGROUPS/$pid/cgroup" ]; then
      while IFS= read -r line; do
        case $line in 0::*) cg=${line#0::} ;; esac
      done <"$PROC_CGROUPS/$pid/cgroup" 2>/dev/null || true
    fi
    case ${cg##*/} in
    yarvo-*.scope) if [ -d "$CGROUP_FS$cg" ]; then cg=$CGROUP_FS$cg; else cg=; fi ;;
    *) cg= ;;
    esac
  fi
  if [ -n "$cg" ] && [ -r "$cg/memory.peak" ]; then
    if [ ! -e "$work/cgroup" ] && [ -f "$work/scope" ]; then
      read -r scope <"$work/scope" 2>/dev/null || true
      if [ "${cg##*/}" = "$scope" ]; then printf '%s\n' "$cg" >"$work/cgroup" 2>/dev/null || true; fi
    fi
    read -r v <"$cg/memory.peak" 2>/dev/null || true
    while read -r k n; do
      if [ "$k" = oom_kill ] && [ "${n:-0}" -gt 0 ] 2>/dev/null; then : >"$work/oom" 2>/dev/null || true; fi
    done <"$cg/memory.events" 2>/dev/null || true
  else
    if [ "$what" = scope ]; then return 0; fi
    if [ "$what" = end ] && ! kill -0 -- "-$pid" 2>/dev/null; then return 0; fi
    if [ -d /proc/self ]; then
      # One awk finds the session's processes and sums their proportional
      # set sizes: a shell loop over every process of the machine, twice a
      # second, cost the helper a quarter of a core. Without awk, that loop.
      if ! sum=$(awk -v sid="$pid" "$SESSION_PSS" /proc/[0-9]* 2>/dev/null); then
        sum=0
        for p in /proc/[0-9]*; do
          line=
          read -r line <"$p/stat" 2>/dev/null || continue
          line=${line##*)}
          # shellcheck disable=SC2086
          set -- $line
          if [ "${4-}" != "$pid" ]; then continue; fi
          while read -r k n _; do
            if [ "$k" = Pss: ]; then sum=$((sum + n * 1024)); fi
          done <"$p/smaps_rollup" 2>/dev/null || true
        done
      fi
      case $sum in '' | *[!0-9]*) sum=0 ;; esac
    fi
    if [ "$sum" -eq 0 ]; then
      case ${OSTYPE:-} in darwin*) line=pgid ;; *) line=sess ;; esac
      sum=$(ps -A -o "$line=,rss=" 2>/dev/null | while read -r k n; do
        if [ "$k" = "$pid" ]; then printf '%s\n' "$n"; fi
      done | { t=0; while read -r n; do t=$((t + n * 1024)); done; printf '%s' "$t"; }) || sum=0
    fi
    v=$sum
  fi
  case $v in '' | *[!0-9]*) return 0 ;; esac
  if [ -f "$work/mempeak" ]; then read -r cur <"$work/mempeak" 2>/dev/null || true; fi
  case $cur in '' | *[!0-9]*) cur=0 ;; esac
  if [ "$v" -gt "$cur" ]; then printf '%s' "$v" >"$work/mempeak" 2>/dev/null || true; fi
}

# The awk program of a memory sample: the summed proportional set size in
# bytes of the processes in session `sid`, given the /proc/<pid>
# directories. The command name in a stat line may hold anything, so its
# fields are counted from the last ") ".
SESSION_PSS='BEGIN {
  s = 0
  for (i = 1; i < ARGC; i++) {
    f = ARGV[i] "/stat"
    if ((getline l < f) > 0) {
      sub(/.*\) /, "", l)
      split(l, a, " ")
      if (a[4] == sid) {
        r = ARGV[i] "/smaps_rollup"
        while ((getline l < r) > 0) if (l ~ /^Pss:/) { split(l, b, " "); s += b[2] }
        close(r)
      }
    }
    close(f)
  }
  printf "%.0f", s * 1024
}'

# session_ids: sets SESSION_IDS to "pid:start" of the run shell's parent,
# the ssh session's side, and of the parent's parent unless that is init. A
# login shell such as dash does not exec the command it was given, and
# lingers waiting for it after sshd's own process for the connection has
# gone. The parent's stat line gives its name, its start and its parent.
# A connection that went before this shell looked (a client stopped while
# it logged in) leaves a parent that is init, or a lingering shell under
# init: no process stands for the connection, and the ids name one that
# never runs. Any other parent under init is the connection itself (an
# sshd, or a Dropbear whose listener is a container's init).
session_ids() {
  local p=$PPID gp='' line='' start='' name=''
  if [ "$p" = 1 ]; then
    SESSION_IDS='1:gone'
    return 0
  fi
  if [ -r "/proc/$p/stat" ]; then IFS= read -r line <"/proc/$p/stat" 2>/dev/null || true; fi
  case $line in *')'*)
    name=${line#*(}
    name=${name%)*}
    line=${line##*)}
    # shellcheck disable=SC2086
    set -- $line
    gp=${2-}
    start=${20-}
    ;;
  esac
  SESSION_IDS="$p:$start"
  case $gp in '' | 0 | *[!0-9]*) ;;
  1) case $name in *sh | ksh93 | busybox) SESSION_IDS="$p:gone" ;; esac ;;
  *)
    proc_start_to start "$gp"
    SESSION_IDS="$SESSION_IDS $gp:$start"
    ;;
  esac
}

# session_alive IDS: whether every process of IDS (from session_ids) runs.
session_alive() {
  local s
  for s in $1; do
    alive "${s%%:*}" "${s#*:}" || return 1
  done
  return 0
}

# client_gone [IDS]: whether the client of this verb is gone: its
# connection hung up under a run (RUN_HUNG_UP, from a HUP, a write that
# found it closed, or the lifeline's TERM), or a process that stands for it
# (IDS from session_ids; the run's own by default) no longer runs. Every
# wait that outlives its client asks this, and only this.
client_gone() {
  [ -n "${RUN_HUNG_UP-}" ] || ! session_alive "${1-$RUN_SESSION_IDS}"
}

# watchdog SESSION PIDFILE WORK: sample the job's memory while it runs; when
# the ssh session's side (SESSION, from session_ids) goes away, stop the
# whole job: sshd orphans a command without a terminal instead of
# signalling it.
watchdog() {
  local session=$1 pidfile=$2 work=$3 pid='' last='' nap='' look due gap scoped
  trap '' HUP PIPE
  # The stop can come between starting a nap and noting its pid: $! names
  # the nap just started. The run stops it as soon as the job's command
  # has ended, before its own next look would: that is the job's last
  # sample (an out-of-memory kill in its last moments, its scope's peak
  # before the scope goes).
  trap 'if [ -n "$nap" ]; then kill "$nap" "$!" 2>/dev/null || true; fi
    if [ -n "$pid" ] && [ "$pid" != "$last" ] && ! kill -0 "$pid" 2>/dev/null; then
      mem_sample "$pid" "$work" end || true
    fi
    exit 0' TERM
  # Nothing the watchdog starts is part of the job: without the run's tag
  # the sweep after the job never takes its sleep, awk or ps for a leftover.
  unset YARVO_RUN_ID
  # Its naps are timed reads where it can (the stop's signal cuts them
  # short): a `sleep` twice a second was most of what it cost the helper.
  nap_open
  # A shard's Catch2 rerun is a second job in the same pid file: after one
  # job ends the watchdog waits for the next until the run stops it.
  while :; do
    while [ -z "$pid" ] || [ "$pid" = "$last" ]; do
      if client_gone "$session"; then return 0; fi
      watchdog_nap 0.2
      pid=
      read -r pid <"$pidfile" 2>/dev/null || true
      case $pid in *[!0-9]*) pid='' ;; esac
    done
    # Memory is sampled at the first looks (a short job's peak), then at
    # gaps that double, at most 30 looks apart: a long job is sampled every
    # 15 seconds. A sample is a process that reads every process's stat
    # line. A job in a scope of its own has its counters read at every look
    # besides: two files, no process, and an out-of-memory kill a second
    # before the job ends is still seen.
    look=0 due=0 scoped=
    if [ -f "$work/scope" ]; then scoped=1; fi
    while ! client_gone "$session" && kill -0 "$pid" 2>/dev/null; do
      if [ "$look" -ge "$due" ]; then
        mem_sample "$pid" "$work" || true
        gap=$look
        if [ "$gap" -lt 1 ]; then gap=1; elif [ "$gap" -gt 30 ]; then gap=30; fi
        due=$((look + gap))
      elif [ -n "$scoped" ]; then
        mem_sample "$pid" "$work" scope || true
      fi
      look=$((look + 1))
      watchdog_nap 0.5
    done
    if client_gone "$session"; then
      stop_job "$work" "$pid" "${work##*/}" || true
      return 0
    fi
    mem_sample "$pid" "$work" end || true
    last=$pid
  done
}

# watchdog_nap SECS: the watchdog's nap, which its stop's signal cuts short:
# a timed read where nap_open found one, else a sleep waited for (the trap
# kills it through the watchdog's `nap`).
watchdog_nap() {
  if [ "$NAP_OPEN" = yes ]; then
    nap "$1"
    return 0
  fi
  sleep "$1" &
  nap=$!
  wait "$nap" || true
}

# stop_watchdog PID: end the watchdog and wait until it is gone. It ends
# only once the command it is waiting on (a memory sample's awk) is done,
# so the sweep after the job must not look before that, or it would take
# the watchdog and that command for leftovers of the job. Bounded.
stop_watchdog() {
  local i=0
  kill -TERM "$1" 2>/dev/null || return 0
  # Between naps a stopped watchdog is gone at once: look early, then less
  # often.
  while [ "$i" -lt 104 ] && alive "$1" ''; do
    if [ "$i" -lt 5 ]; then sleep 0.01 || true; else sleep 0.05 || true; fi
    i=$((i + 1))
  done
  if alive "$1" ''; then kill -KILL "$1" 2>/dev/null || true; fi
}
