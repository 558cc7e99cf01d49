# shellcheck shell=bash
# The Unix (bash) helper script, room "beside": the verbs that serve one run
# beside `run`.
# Verbs: `lifeline`, `resolve`, `discard`, `envfile`.
# Twin: scripts/helper/windows/beside.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Verbs that serve one run beside `run`: lifeline, resolve, discard, envfile.

# lifeline ROOT RUN_ID: the client's heartbeat. End of input stops the run
# at once; 120 seconds of silence stop it too. Any byte is a beat. A
# finished run keeps its lifeline reading until the client closes it: the
# client checks its lifeline when the job's call returns, which can be long
# after `done` (clean-up, the copy's second verification), and takes a
# lifeline that ended first for a broken one.
verb_lifeline() {
  local wd st t0 c why pid='' runner='' i
  # Its connection is gone by the time it acts: a word to it must fail, not
  # end the lifeline before the job is stopped.
  trap '' PIPE
  is_id "${2-}" || die "lifeline: bad run id"
  root_dir "${1-}"
  wd="$ROOT_DIR/work/$2"
  while :; do
    t0=$SECONDS
    st=0
    IFS= read -r -t 120 -n 1 -d '' c || st=$?
    [ "$st" -eq 0 ] || break
  done
  if [ ! -d "$wd" ] || [ -e "$wd/done" ]; then return 0; fi
  # bash 3.2 reports a time-out like the end of input: a read that took
  # the whole window was silence.
  if [ "$st" -gt 128 ] || [ $((SECONDS - t0)) -ge 119 ]; then
    why='its heartbeat was silent for 120s (laptop asleep or the network gone)'
  else
    why='its lifeline connection closed (the client exited or lost its network)'
  fi
  { printf '%s\n' "$why" >"$wd/lost"; } 2>/dev/null || return 0
  # An empty pid file: the run is starting its job, or sees the note first
  # and ends without it. A TERM no longer ends it: wait for the job's pid.
  i=0
  while [ -f "$wd/pid" ]; do
    read -r pid <"$wd/pid" 2>/dev/null || true
    case $pid in *[!0-9]*) pid= ;; esac
    if [ -n "$pid" ] || [ "$i" -ge 200 ]; then break; fi
    nap 0.05
    i=$((i + 1))
  done
  if [ -n "$pid" ]; then
    printf 'yarvo-remote: client of run %s is gone (%s); stopping its job\n' "$2" "$why" >&2 || true
    { : >"$wd/stopped"; } 2>/dev/null || true
    stop_job "$wd" "$pid" "$2"
    return 0
  fi
  if [ -e "$wd/pid" ]; then return 0; fi
  if [ -f "$wd/runner" ]; then read -r runner <"$wd/runner" 2>/dev/null || true; fi
  case $runner in '' | *[!0-9]*) ;; *) kill -TERM "$runner" 2>/dev/null || true ;; esac
}

# inside PATH DIR: whether PATH is DIR or lies under it.
inside() {
  case $1/ in "${2%/}"/*) return 0 ;; esac
  return 1
}

# path_find NAME ROOT: sets FOUND to NAME's program on PATH. Only absolute
# directories outside the state root count (the synced work tree lives
# there), and a file that resolves into it does not.
path_find() {
  local name=$1 d pd f rf
  local -a dirs=()
  FOUND=
  IFS=: read -r -a dirs <<<"$PATH" || true
  for d in ${dirs[@]+"${dirs[@]}"}; do
    case $d in /*) ;; *) continue ;; esac
    pd=$(cd -- "$d" 2>/dev/null && pwd -P) || continue
    if inside "$pd" "$2"; then continue; fi
    f="$pd/$name"
    if [ ! -f "$f" ] || [ ! -x "$f" ]; then continue; fi
    rf=$(readlink -f -- "$f" 2>/dev/null) || continue
    if [ -z "$rf" ] || inside "$rf" "$2"; then continue; fi
    FOUND=$f
    return 0
  done
  return 1
}

# resolve ROOT RUN_ID: which of the proposed programs (candidate lines on
# stdin) this helper has: `same`, `ok;PATH;ARGS` or `none;WHY`.
verb_resolve() {
  local phys line n=0 t tiers tier kind name args check hits same_hit found
  local -a lines=() words=()
  is_id "${2-}" || die "resolve: bad run id"
  root_dir "${1-}"
  phys=$(cd -- "$ROOT_DIR" 2>/dev/null && pwd -P) || phys=$ROOT_DIR
  while [ "$n" -lt 16 ] && IFS= read -r line; do
    lines+=("$line")
    n=$((n + 1))
  done
  tiers=$(for line in ${lines[@]+"${lines[@]}"}; do
    t=${line%%;*}
    case $t in '' | *[!0-9]*) ;; *) printf '%s\n' "$((10#$t))" ;; esac
  done | sort -n -u) || tiers=
  for t in $tiers; do
    hits=0
    same_hit=
    found=
    for line in "${lines[@]}"; do
      IFS=';' read -r tier kind name args check <<<"$line" || true
      case $tier in '' | *[!0-9]*) continue ;; esac
      if [ "$((10#$tier))" != "$t" ]; then continue; fi
      case $name in '' | *[!._+$ID_CHARS]*) continue ;; esac
      case $kind in same | bare) ;; *) continue ;; esac
      path_find "$name" "$phys" || continue
      if [ -n "$check" ]; then
        IFS=, read -r -a words <<<"$check" || true
        bounded_for 15 "$FOUND" ${words[@]+"${words[@]}"} </dev/null >/dev/null 2>&1 || continue
      fi
      hits=$((hits + 1))
      if [ "$kind" = same ]; then same_hit=1; else same_hit='' found="$FOUND;$args"; fi
    done
    if [ "$hits" -gt 1 ]; then
      printf 'none;several candidates match\n'
      return 0
    fi
    if [ "$hits" -eq 1 ]; then
      if [ -n "$same_hit" ]; then
        printf 'same\n'
      else
        case ${found%;*} in
        *[\;,]*) printf 'none;unsafe path\n' ;;
        *) printf 'ok;%s\n' "$found" ;;
        esac
      fi
      return 0
    fi
  done
  printf 'none;nothing found on PATH\n'
}

# discard ROOT RUN_ID: remove the work directory of a run that will not
# start. Never fails. A run call that has taken the directory (its lock)
# removes it itself once it finds its client gone, and would only make
# parts of it anew under a removal; what it leaves when it ends otherwise
# goes here, once its lock is free. One that holds it longer is left to
# tidy after itself.
verb_discard() {
  local wd
  is_id "${2-}" || die "discard: bad run id"
  root_dir "${1-}"
  wd="$ROOT_DIR/work/$2"
  # A receive still at work makes the directory after this: without its
  # note it removes what it made.
  if [ -e "$wd.receiving" ]; then rm -f -- "$wd.receiving"; fi
  if [ -e "$wd/lock" ] && { exec 9>>"$wd/lock"; } 2>/dev/null && ! flock -w 3 9; then return 0; fi
  # Out of the run's way at once: a run that takes the lock next finds no
  # directory, never a half-removed snapshot to reconcile its slot against.
  if [ -d "$wd" ] && mv -f -- "$wd" "$wd.gone.$$" 2>/dev/null; then wd="$wd.gone.$$"; fi
  remove_work "$wd"
}

# envfile ROOT RUN_ID: keep the run's --env items (stdin) for the job, off
# every command line.
verb_envfile() {
  local wd
  envfile_dir_to wd "${1-}" "${2-}"
  cat >"$wd/env"
  chmod 600 -- "$wd/env"
}

# envfile_dir_to VAR ROOT RUN_ID: VAR becomes the work directory the run's
# env file goes in, which must be there already.
envfile_dir_to() {
  is_id "${3-}" || die "envfile: bad run id"
  root_dir "${2-}"
  if [ ! -d "$ROOT_DIR/work/$3" ]; then die "envfile: no work dir $ROOT_DIR/work/$3"; fi
  printf -v "$1" '%s' "$ROOT_DIR/work/$3"
}
