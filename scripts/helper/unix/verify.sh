# shellcheck shell=bash
# The Unix (bash) helper script, room "verify": copy verification: the run's
# claims about its slot and the client's verdict on them.
# Verbs: `verify-wait`, `verify-verdict`.
# Twin: scripts/helper/windows/verify.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# Copy verification: the run publishes claims about its slot's files
# (verify.<phase>) and waits for the client's verdict (verdict.<phase>); the
# client reaches it only through those two files and the work directory's
# lock, and both files appear by rename, never half written.

# verify_claims DIR REG LNK: the verify answer for the regular files listed
# in REG and the links listed in LNK (NUL-separated paths relative to DIR).
# A listed path that is no longer of its kind gets no claim.
verify_claims() {
  local dir=$1 rec p t
  printf 'yarvo-verify1\0'
  if [ -s "$2" ]; then
    (
      cd -- "$dir"
      while IFS= read -r -d '' p; do
        if [ -f "$p" ] && [ ! -L "$p" ]; then printf '%s\0' "$p"; fi
      done | xargs -0 -r sha256sum -z --
    ) <"$2" | while IFS= read -r -d '' rec; do
      printf 'f\001%s\001%s\0' "${rec:0:64}" "${rec:66}"
    done
  fi
  if [ -s "$3" ]; then
    while IFS= read -r -d '' p; do
      if [ -L "$dir/$p" ]; then
        t=$(
          readlink -- "$dir/$p"
          printf x
        )
        printf 'l\001%s\001%s\0' "${t%$'\n'x}" "$p"
      fi
    done <"$3"
  fi
}

# verify_gate WORK PHASE DIR REG LNK [IDS]: publish the claims for PHASE and
# wait about two minutes for the verdict, giving up when the ssh session's
# side of this run (IDS) is gone. As verify_await.
verify_gate() {
  verify_publish "$1" "$2" "$3" "$4" "$5"
  verify_await "$1" "$2" "${6-}"
}

# verify_publish WORK PHASE DIR REG LNK: publish the claims for PHASE. A
# reader sees them only once they are whole: the empty .ready file beside
# them comes after they are closed. A rename would cost a process while the
# client waits.
verify_publish() {
  verify_claims "$3" "$4" "$5" >"$1/verify.$2"
  : >"$1/verify.$2.ready"
}

# look_nap TICKS: the nap before the next look at a file another process is
# about to write, after TICKS two-hundredths of a second of looking; NAPPED
# is set to the two-hundredths it took. The answer mostly comes within the
# first second, and the job or the client waits for it, so that second is
# looked at closely: every 5 ms where a nap costs no process, every 20 ms
# where it does. Later looks come every tenth of a second, so a long wait
# starts few processes.
look_nap() {
  if [ -z "$NAP_OPEN" ]; then nap_open; fi
  if [ "$1" -ge 200 ]; then
    nap 0.1
    NAPPED=20
  elif [ "$NAP_OPEN" = yes ]; then
    nap 0.005
    NAPPED=1
  else
    nap 0.02
    NAPPED=4
  fi
}

# nap SECONDS: a short sleep, on Linux with bash 4 or later without a
# process: a timed read on a pipe this shell holds both ends of (descriptor
# 6, opened read-write through /proc by the first nap), where nothing ever
# arrives. Elsewhere `sleep`: bash 3.2 times out in whole seconds only, and
# a descriptor of another system may not hold the pipe's writing end.
NAP_OPEN=
nap_open() {
  NAP_OPEN=no
  if [ "${BASH_VERSINFO[0]}" -ge 4 ] && [ -d /proc/self/fd ]; then
    if { exec 6<> <(:); } 2>/dev/null; then NAP_OPEN=yes; fi
  fi
}

nap() {
  if [ -z "$NAP_OPEN" ]; then nap_open; fi
  local _nap
  if [ "$NAP_OPEN" = yes ]; then
    IFS= read -r -t "$1" -u 6 _nap || true
  else
    sleep "$1"
  fi
}

nap_close() {
  if [ "$NAP_OPEN" = yes ]; then exec 6<&-; fi
  NAP_OPEN=
}

# verify_await WORK PHASE [IDS]: wait about two minutes (VERDICT_WAIT
# two-hundredths of a second) for the verdict on the published claims,
# giving up when the ssh session's side of this run (IDS, from session_ids)
# is gone or hung up. True only for "ok"; 1 for any other verdict; 2 when
# the session's side is gone and 3 when no verdict came in time, neither of
# which says anything about the copy. The job that may follow inherits no
# descriptor of its naps.
VERDICT_WAIT=24000
verify_await() {
  local wd=$1 ph=$2 i=0 v='' ids=${3-}
  if [ -z "$ids" ]; then
    session_ids
    ids=$SESSION_IDS
  fi
  while [ "$i" -lt "$VERDICT_WAIT" ]; do
    if [ -f "$wd/verdict.$ph.ready" ]; then
      # The whole file, its line ends at the end ignored, without a process.
      v=
      { IFS= read -r -d '' v <"$wd/verdict.$ph"; } 2>/dev/null || true
      while [ "${v%$'\n'}" != "$v" ]; do v=${v%$'\n'}; done
      nap_close
      [ "$v" = ok ]
      return
    fi
    if client_gone "$ids"; then
      nap_close
      return 2
    fi
    look_nap "$i"
    i=$((i + NAPPED))
  done
  nap_close
  return 3
}

# no_verdict PHASE: a verdict that never came judged nothing: the job does
# not start, and the slot, its build output and the seed stay, what the
# reconcile wrote noted for the next run to claim.
no_verdict() {
  printf 'yarvo-remote: no verdict on the copy of the tree came within %ss (phase %s); nothing ran, and slot %s is kept\n' \
    "$((VERDICT_WAIT / 200))" "$1" "$SLOT" >&2 || true
  exec 5>&- 7>&-
  end_work "$RUN_WD"
  exit 125
}

# verify_failed PHASE: a copy that did not verify; RUN_WD, RUN_CACHE and
# SLOT name the run's work directory and the slot it still holds locked.
# Slot and seed go, so the client's rerun starts from its own files.
verify_failed() {
  local key=''
  printf 'yarvo-remote: the copy of the tree on this host did not verify (phase %s); slot %s is discarded\n' \
    "$1" "$SLOT" >&2 || true
  if [ -f "$RUN_WD/seed" ]; then IFS= read -r key <"$RUN_WD/seed" || true; fi
  slot_wipe "$SLOT" "$RUN_CACHE" "$key" "$ROOT_DIR"
  end_work "$RUN_WD"
  exit 125
}

# slot_stamps DIR OUT: status-change time, size and path of every file and
# link of DIR, sorted records; a path whose record stays equal was not
# touched in between.
slot_stamps() {
  # A walk that fails part way (a file gone meanwhile) still lists the
  # rest; only the sort's own failure counts. Two processes.
  set +o pipefail
  LC_ALL=C find "$1" -mindepth 1 \( -type f -o -type l \) -printf '%C@\001%s\001%P\000' 2>/dev/null |
    LC_ALL=C sort -z >"$2"
  set -o pipefail
}

# untouched_lists WORK DIR [CURRENT]: after.reg and after.lnk, the
# snapshot's files and links whose stamps did not change while the job ran.
# With CURRENT "1" the slot DIR was found current before the job (no stamps
# taken): untouched is what still has no status change after its mark.
untouched_lists() {
  local wd=$1
  if [ "${3-}" = 1 ]; then
    set +o pipefail
    LC_ALL=C find "$2" -mindepth 1 \( -type f -o -type l \) ! -cnewer "$2.clean" -printf '%P\0' 2>/dev/null |
      LC_ALL=C sort -z >"$wd/untouched"
    set -o pipefail
  else
    slot_stamps "$2" "$wd/stamps.after"
    LC_ALL=C comm -z -12 -- "$wd/stamps.before" "$wd/stamps.after" | sed -z $'s/^[^\001]*\001[^\001]*\001//' |
      LC_ALL=C sort -z >"$wd/untouched"
  fi
  LC_ALL=C comm -z -12 -- "$wd/untouched" "$wd/all.reg" >"$wd/after.reg"
  LC_ALL=C comm -z -12 -- "$wd/untouched" "$wd/all.lnk" >"$wd/after.lnk"
}

# lock_free FILE: whether nobody holds FILE locked. Opens an existing file
# only (never creates one) and lets go at once.
lock_free() {
  local free=1
  { exec 8<"$1"; } 2>/dev/null || return 1
  if flock -n -x 8; then free=0; fi
  exec 8<&-
  return "$free"
}

# lock_waiter_start FILE SECONDS: one process that blocks until nobody holds
# FILE locked exclusively, at most SECONDS, then ends: its pid in LW_PID,
# the reading end of its output on descriptor 7, where its end is an end of
# file. It opens the existing file only (never creates one), and its shared
# lock lasts as long as its exit takes: a run about to take the lock waits
# no longer than that. Needs bash 4 and /proc (the pid comes from its stat
# line, where bash 3.2 has no way to name a subshell's pid).
lock_waiter_start() {
  LW_PID=
  exec 7< <(
    read -r LW_PID _ </proc/self/stat
    printf '%s\n' "$LW_PID"
    exec flock -s -w "$2" 8 8<"$1" </dev/null 2>/dev/null 4>&- 6>&-
  )
  # Its first line comes at once: an end without it leaves no waiter.
  IFS= read -r -u 7 LW_PID || true
  case $LW_PID in '' | *[!0-9]*)
    LW_PID=
    exec 7<&-
    ;;
  esac
}

# lock_waiter_nap SECONDS: a nap that the waiter's end cuts short; clears
# LW_PID when it has ended.
lock_waiter_nap() {
  local rc=0 _lw
  IFS= read -r -t "$1" -u 7 _lw || rc=$?
  if [ "$rc" -gt 0 ] && [ "$rc" -le 128 ]; then
    LW_PID=
    exec 7<&-
  fi
}

# lock_waiter_stop: end the waiter if it still waits.
lock_waiter_stop() {
  if [ -z "${LW_PID-}" ]; then return 0; fi
  kill -KILL "$LW_PID" 2>/dev/null || true
  LW_PID=
  exec 7<&-
}

# verify-wait ROOT RUN_ID PHASE [SECONDS]: "ready" and the phase's claims
# once published; "ended" when the run is over (its work directory gone or
# its lock free on three looks in a row); "pending" after the window.
#
# The files are looked at by the shell alone. While the run holds its lock
# (the whole job, mostly), one waiter blocks on it rather than a process
# per look at the lock, and only its end starts the three looks; the files
# are looked at less often after the first seconds. Where a nap costs a
# process anyway (bash 3.2, no /proc) the lock is looked at as often as
# they are.
verb_verify_wait() {
  local wd ph=${3-} secs=${4-10} i=0 n free=0 start=$SECONDS lock_at=0 look='' next=0
  is_id "${2-}${3-}" || die "verify-wait: bad argument"
  case $secs in '' | *[!0-9]*) die "verify-wait: bad window" ;; esac
  if [ "${#secs}" -gt 2 ] || [ "$((10#$secs))" -gt 55 ]; then secs=55; fi
  secs=$((10#$secs))
  n=$((secs * 200))
  root_dir "${1-}"
  wd="$ROOT_DIR/work/$2"
  if [ -z "$NAP_OPEN" ]; then nap_open; fi
  LW_PID=
  while :; do
    if [ -e "$wd/verify.$ph.ready" ] && { exec 3<"$wd/verify.$ph"; } 2>/dev/null; then
      lock_waiter_stop
      printf 'ready\n'
      nul_copy 3
      return 0
    fi
    if [ ! -d "$wd" ]; then
      lock_waiter_stop
      printf 'ended\n'
      return 0
    fi
    # The lock is looked at every tenth of a second however often the claims
    # are: a run about to take it must not be counted out by quicker looks.
    # A waiter that ended (the lock was free an instant) is followed by a
    # look at once.
    if [ -z "$LW_PID" ] && [ "$i" -ge "$lock_at" ] && [ -e "$wd/lock" ]; then
      if [ -n "$look" ] || [ "$free" -gt 0 ] || [ "$NAP_OPEN" != yes ]; then
        if lock_free "$wd/lock"; then free=$((free + 1)); else free=0; fi
        look=
        lock_at=$((i + 20))
      elif [ "$i" -ge "$next" ]; then
        # Its bound only matters when this shell is killed first; at most
        # one a second, should it end at once.
        lock_waiter_start "$wd/lock" $((secs + 1 - (SECONDS - start)))
        next=$((i + 200))
      fi
      if [ "$free" -ge 3 ]; then
        printf 'ended\n'
        return 0
      fi
    fi
    # A loaded helper stretches the looks: the clock caps the window too.
    if [ "$i" -ge "$n" ] || [ $((SECONDS - start)) -gt "$secs" ]; then break; fi
    if [ -z "$LW_PID" ]; then
      look_nap "$i"
    else
      # The second phase's claims come after the job has ended and the run
      # has listed its files: its wait skips the closest looks.
      if [ "$i" -lt 200 ] && [ "$ph" != 2 ]; then
        NAPPED=1
        lock_waiter_nap 0.005
      elif [ "$i" -lt 1000 ]; then
        NAPPED=20
        lock_waiter_nap 0.1
      else
        NAPPED=50
        lock_waiter_nap 0.25
      fi
      if [ -z "$LW_PID" ]; then
        look=1
        lock_at=0
      fi
    fi
    i=$((i + NAPPED))
  done
  lock_waiter_stop
  printf 'pending\n'
}

# nul_copy FD: the rest of the file open on FD to stdout, byte for byte: up
# to 256 NUL-ended records by bash itself (the claims of a run whose slot
# took few files, mostly none), whatever is left after them by cat. Bash
# leaves a regular file's offset just past what its read took.
nul_copy() {
  local n=0 rec
  while [ "$n" -lt 256 ]; do
    rec=
    if ! IFS= read -r -d '' -u "$1" rec; then
      printf '%s' "$rec"
      return 0
    fi
    printf '%s\0' "$rec"
    n=$((n + 1))
  done
  cat <&"$1"
}

# verify-verdict ROOT RUN_ID PHASE ok|bad: the client's verdict for the
# waiting run.
verb_verify_verdict() {
  local why=0
  verdict_target "$@" || why=$?
  case $why in
  1) die "verify-verdict: bad argument" ;;
  2) die "verify-verdict: bad verdict" ;;
  3) die "verify-verdict: no work dir" ;;
  esac
  verdict_store "$VERDICT_WD" "$3" "$4"
}

# verdict_target ROOT RUN_ID PHASE VERDICT: sets VERDICT_WD to the run's work
# directory; fails with 1 for bad ids, 2 for a bad verdict, 3 when the work
# directory is not there.
verdict_target() {
  VERDICT_WD=
  is_id "${2-}${3-}" || return 1
  case ${4-} in ok | bad) ;; *) return 2 ;; esac
  root_dir "${1-}"
  if [ ! -d "$ROOT_DIR/work/$2" ]; then return 3; fi
  VERDICT_WD="$ROOT_DIR/work/$2"
}

# verdict_store WORK PHASE VERDICT: whole before it counts, as the claims
# are.
verdict_store() {
  printf '%s' "$3" >"$1/verdict.$2" && : >"$1/verdict.$2.ready"
}

# verdict_here ROOT RUN_ID PHASE VERDICT: the verdict stored as
# verify-verdict stores it, in the caller's shell and without a word on
# stderr; fails, having stored nothing that counts, where the verb would
# fail, and leaves the error to it. A session takes verdicts here: the run
# waits on them, and a subshell's start and end would be on its way.
verdict_here() {
  local ROOT_DIR
  verdict_target "$@" && verdict_store "$VERDICT_WD" "$3" "$4" 2>/dev/null
}
