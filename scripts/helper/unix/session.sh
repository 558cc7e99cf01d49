# shellcheck shell=bash
# The Unix (bash) helper script, room "session": the session: many verbs over
# one connection.
# Verbs: `session`.
# Twin: scripts/helper/windows/session.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

# session: many verbs over one connection. A request is a line "WORDS
# BYTES", then WORDS words (the verb first), each ended by a NUL, then BYTES
# bytes of the verb's input. The answer is a line "CODE OUT ERR" (the verb's
# exit code, the byte counts of its stdout and stderr), then both. All
# numbers are decimal. Answers go in the order of the requests. The line and
# the words are read by bash itself, which reads a pipe a byte at a time and
# so never past them; the input comes last, and the client sends nothing
# after a request with input until it has read its answer, so nothing past
# the input is in the pipe either. Every process here costs milliseconds on a
# loaded helper, which is why the frame is read this way and not by dd and
# od. A request already waiting while a verb runs (clients on several
# threads) is read and started beside it. Before an answer the session may
# say, on lines of their own, that a verb waits ("wait WHAT") or still
# works ("busy"): no answer's line starts so.

# session_files: SESSION_FILES names six new files of this session's own
# (.in, .out and .err after it, and after "$SESSION_FILES.2" for a request
# started beside another), each created exclusively as err_capture makes its
# file: no process on the way to the first answer. Descriptor 19 becomes the
# channel on which the session's verbs speak to its shell (session_said):
# where /proc is, a pipe this shell holds both ends of, opened read-write
# through it; elsewhere a FIFO beside the files ("$SESSION_FILES.ch"), made
# exclusively too. SESSION_CH names what a verb opens to write to it, and is
# empty when there is no channel (the session then says nothing between
# answers).
session_files() {
  local d="${TMPDIR:-/tmp}" b x i=0 piped=''
  local -a made
  d=${d%/}
  SESSION_CH=
  if [ "$FD_DIR" = /proc/self/fd ] && [ -d /proc/self/fd ] && { exec 19<> <(:); } 2>/dev/null; then piped=1; fi
  while [ "$i" -lt 10 ]; do
    b="$d/yarvo-session.$$.$RANDOM$RANDOM"
    made=()
    set -C
    for x in in out err 2.in 2.out 2.err; do
      { : >"$b.$x"; } 2>/dev/null || break
      made+=("$b.$x")
    done
    set +C
    if [ ${#made[@]} -eq 6 ]; then
      SESSION_FILES=$b
      if [ -n "$piped" ]; then
        SESSION_CH=/proc/self/fd/19
        return 0
      fi
      # mkfifo fails on a name that exists; where it fails for want of
      # FIFOs, the session goes on without a channel.
      if mkfifo -- "$b.ch" 2>/dev/null; then
        if { exec 19<>"$b.ch"; } 2>/dev/null; then SESSION_CH=$b.ch; fi
        return 0
      fi
      if [ ! -e "$b.ch" ] && [ ! -L "$b.ch" ]; then return 0; fi
    fi
    # Only what this call made goes; a name taken by another stays.
    if [ ${#made[@]} -gt 0 ]; then rm -f -- "${made[@]}"; fi
    i=$((i + 1))
  done
  die "cannot make a scratch file"
}

# scratch_sweep: remove the session and verb scratch files of this account
# (yarvo-session.<pid>.* and yarvo-err.<pid>.* in the temporary directory
# the helper was called with) whose process is gone: a session or verb
# killed outright never removes its own. One look at the directory, a file
# only when its pid names no live process, and one rm for many files (a
# killed session's leftovers may number thousands).
scratch_sweep() {
  local d=${SCRATCH_DIR%/} f p
  local -a dead=()
  for f in "$d"/yarvo-session.* "$d"/yarvo-err.*; do
    if { [ ! -f "$f" ] && [ ! -p "$f" ]; } || [ -L "$f" ] || [ ! -O "$f" ]; then continue; fi
    p=${f##*/yarvo-}
    p=${p#*.}
    p=${p%%.*}
    if ! is_num "$p" || [ "$p" = "$$" ] || pid_live "$p"; then continue; fi
    dead+=("$f")
    if [ ${#dead[@]} -ge 500 ]; then
      rm -f -- "${dead[@]}" 2>/dev/null || true
      dead=()
    fi
  done
  if [ ${#dead[@]} -gt 0 ]; then rm -f -- "${dead[@]}" 2>/dev/null || true; fi
}

# records_of FILE: FILE's NUL-ended records in RECS, what follows the last
# NUL in RECS_TAIL and its size in bytes in RECS_SIZE, read by bash itself;
# fails for more than 256 records or one of 64 KiB or more, which a process
# copies quicker. Bash's read stops at a NUL without keeping it, and counts
# bytes only in the C locale.
records_of() {
  local LC_ALL=C rec n=0
  RECS=()
  RECS_TAIL=
  RECS_SIZE=0
  while :; do
    rec=
    if ! IFS= read -r -d '' -n 65536 rec; then
      RECS_TAIL=$rec
      RECS_SIZE=$((RECS_SIZE + ${#rec}))
      return 0
    fi
    if [ "${#rec}" -ge 65536 ] || [ "$n" -ge 256 ]; then return 1; fi
    RECS[n]=$rec
    n=$((n + 1))
    RECS_SIZE=$((RECS_SIZE + ${#rec} + 1))
  done <"$1"
}

# said_read [BASE]: what the verb of this answer said, when records_of can
# hold both of BASE's files (the session's first set by default): OUT_RECS,
# OUT_TAIL and SAID_OUT for its stdout, ERR_RECS, ERR_TAIL and SAID_ERR for
# its stderr. Nothing is sent yet: a failure leaves the answer to wc and cat.
# shellcheck disable=SC2178,SC2128 # base is a local text here; another function's array of that name misleads the check
said_read() {
  local base=${1:-$SESSION_FILES}
  records_of "$base.out" || return 1
  OUT_RECS=(${RECS[@]+"${RECS[@]}"})
  OUT_TAIL=$RECS_TAIL
  SAID_OUT=$RECS_SIZE
  records_of "$base.err" || return 1
  ERR_RECS=(${RECS[@]+"${RECS[@]}"})
  ERR_TAIL=$RECS_TAIL
  SAID_ERR=$RECS_SIZE
}

# said_send: what said_read read, byte for byte.
said_send() {
  local LC_ALL=C
  if [ ${#OUT_RECS[@]} -gt 0 ]; then printf '%s\0' "${OUT_RECS[@]}"; fi
  printf '%s' "$OUT_TAIL"
  if [ ${#ERR_RECS[@]} -gt 0 ]; then printf '%s\0' "${ERR_RECS[@]}"; fi
  printf '%s' "$ERR_TAIL"
}

# session_start BASE WORDS...: the request's verb started in the
# background with BASE's files, its pid in _s_pid and its number in the
# session in _s_seq. Each verb runs in a
# subshell of its own: its exit, its traps, its locks and its variables end
# with it, as they would with a process of its own. It is started outside
# any condition (where bash would switch off errexit and the ERR trap for
# the whole verb), and its failure is its answer, not the session's end.
session_start() {
  # A subshell inherits $RANDOM's state: move it on, or every verb of the
  # session would draw the same numbers.
  : "$RANDOM"
  _s_seq=$((_s_seq + 1))
  (
    SESSION_TOP=$BASH_SUBSHELL
    SESSION_SEQ=$_s_seq
    ERR_FILE=$1.err
    shift
    # The verb keeps only the channel's writing end, so that what it says
    # fails once the session's shell is gone (session_said).
    if [ -n "$SESSION_CH" ] && { exec 19>"$SESSION_CH"; } 2>/dev/null; then
      SESSION_SAYS=1
    else
      exec 19>&-
    fi
    set -e
    trap 'on_err "$LINENO"' ERR
    main "$@"
    exit
  ) <"$1.in" >"$1.out" 2>"$1.err" &
  _s_pid=$!
}

# session_read BASE: the next request's words in _s_words and the size of
# its input in _s_bytes (session_input reads it); fails at the end of the
# input or on what is not a request.
session_read() {
  IFS=' ' read -r _s_count _s_bytes _s_extra || return 1
  case $_s_count$_s_extra in '' | *[!0-9]*) return 1 ;; esac
  case $_s_bytes in '' | *[!0-9]*) return 1 ;; esac
  _s_words=()
  while [ "${#_s_words[@]}" -lt "$_s_count" ]; do
    IFS= read -r -d '' _s_w || return 1
    _s_words[${#_s_words[@]}]=$_s_w
  done
  : >"$1.out"
}

# session_input BASE: the request's input in BASE.in; fails when it came
# short (the client gone): no verb starts on a part of its input. Over a
# slow link the input may trickle in for long, and meanwhile the session
# beats as it does beside a working verb (session_wait), so that the client
# hears it as alive; the reader says on the channel when it is done.
session_input() {
  local l cut='' pid
  if [ "$_s_bytes" -eq 0 ]; then
    : >"$1.in"
    return 0
  fi
  if [ -z "$SESSION_CH" ]; then
    head -c "$_s_bytes" >"$1.in"
  else
    _s_in=$((_s_in + 1))
    (
      head -c "$_s_bytes" >"$1.in"
      printf 'i %s\n' "$_s_in" >&19
    ) 0<&0 >/dev/null 2>&1 &
    pid=$!
    while :; do
      l=
      if IFS= read -r -t 2 -u 19 l; then
        l=$cut$l
        cut=
        case $l in
        "i $_s_in") break ;;
        "e "*) _s_ended=${l#e } ;;
        esac
      elif cut=$cut$l && kill -0 "$pid" 2>/dev/null; then
        printf 'busy\n'
      else
        break
      fi
    done
    wait "$pid" || true
  fi
  session_whole "$1.in" "$_s_bytes"
}

# session_whole FILE BYTES: whether FILE holds BYTES bytes.
session_whole() {
  local n
  n=$(wc -c <"$1") || return 1
  [ "$((n))" -eq "$2" ]
}

# session_next_start: the request read beside a running verb starts, once
# all its input came (_s_nhead), when it may run beside it.
session_next_start() {
  if [ -n "$_s_nhead" ]; then
    wait "$_s_nhead" || true
    _s_nhead=
    # An input cut short (the client gone) starts nothing: the session
    # ends once the verb beside it is answered.
    if ! session_whole "$_s_nf.in" "$_s_nbytes"; then
      _s_short=1
      return 0
    fi
  fi
  if session_plain "${_s_nwords[0]:-session}"; then
    session_start "$_s_nf" ${_s_nwords[@]+"${_s_nwords[@]}"}
    _s_npid=$_s_pid
    _s_nsq=$_s_seq
  fi
}

# session_answer BASE: the answer of the request whose files BASE names, its
# code in _s_code.
session_answer() {
  # A short answer (a verdict, a probe, the claims, a small tree's
  # manifest, what a list's verb says) is counted and handed on by bash
  # itself: no process. The input was counted before its verb started.
  if said_read "$1"; then
    printf '%s %s %s\n' "$_s_code" "$SAID_OUT" "$SAID_ERR"
    said_send
    return 0
  fi
  # One wc for both counts.
  _s_sizes=$(cd -- "${1%/*}/" && exec wc -c "${1##*/}".out "${1##*/}".err)
  # shellcheck disable=SC2086
  set -- "$1" $_s_sizes
  printf '%s %s %s\n' "$_s_code" "$2" "$4"
  # Most answers of a run's calls are empty or short: no process for those.
  if [ "$2" -ne 0 ] || [ "$4" -ne 0 ]; then
    if [ "$2" -le 65536 ] && [ "$4" -le 65536 ] && said_read "$1"; then
      said_send
    else
      cat -- "$1.out" "$1.err"
    fi
  fi
}

# session_wait PID SEQ: wait for the verb PID (the session's verb number
# SEQ) as wait does, and meanwhile pass on between answers what the
# session's verbs say on its channel: "wait WHAT" on a line of its own for a
# verb that waits on a lock, and "busy" for every two seconds in which none
# said anything, so that the client hears a slow verb as alive and only a
# dead session falls silent. A verb marks its end on the channel as it exits
# ("e SEQ", perhaps the other verb's, to be kept for its turn); one killed
# outright cannot, so each quiet spell looks whether it still runs. The
# input of a request read beside it says when it has all come ("i N"): that
# verb starts then. A timed read and builtins only: no process for a beat.
# A read whose time runs out as a line comes keeps what it took of it, and
# the next read the rest.
session_wait() {
  local rc=0 l cut=''
  if [ -n "$SESSION_CH" ] && [ "$_s_ended" != "$2" ]; then
    while :; do
      l=
      if IFS= read -r -t 2 -u 19 l; then
        l=$cut$l
        cut=
        case $l in
        "e $2") break ;;
        "e "*) _s_ended=${l#e } ;;
        "w "*) printf 'wait %s\n' "${l#w }" ;;
        "i $_s_in") if [ -n "$_s_nhead" ]; then session_next_start; fi ;;
        esac
      elif cut=$cut$l && kill -0 "$1" 2>/dev/null; then
        printf 'busy\n'
      else
        break
      fi
    done
  fi
  wait "$1" || rc=$?
  return "$rc"
}

# session_refused VERB: whether a session refuses VERB (it holds the
# connection for its own life).
session_refused() {
  case $1 in session | run | run-on-go | lifeline) return 0 ;; esac
  return 1
}

# session_plain VERB: whether VERB runs as a subshell of its own, beside
# another; a verdict is taken by the session's own shell and a refusal is
# the session's, both in turn.
session_plain() {
  [ "$1" != verify-verdict ] && ! session_refused "$1"
}

# Only a good verdict is taken in the session's own shell (verdict_here).
verb_session() {
  local _s_code _s_count _s_bytes _s_extra _s_w _s_sizes _s_f _s_pid='' _s_nf _s_npid='' _s_nbytes _s_t
  local _s_next='' _s_end='' _s_cbytes _s_cpid _s_seq=0 _s_sq='' _s_nsq='' _s_csq _s_ended='' _s_sweep
  local _s_nhead='' _s_in=0 _s_short=''
  local -a _s_words _s_nwords _s_cwords
  session_files
  trap 'rm -f -- "$SESSION_FILES".in "$SESSION_FILES".out "$SESSION_FILES".err "$SESSION_FILES".2.in \
    "$SESSION_FILES".2.out "$SESSION_FILES".2.err "$SESSION_FILES".ch' EXIT
  # A client gone mid-answer ends the session through its EXIT trap too.
  trap 'exit 129' HUP
  trap 'exit 141' PIPE
  trap 'exit 143' TERM
  _s_f=$SESSION_FILES
  _s_nf=$SESSION_FILES.2
  printf 'yarvo-session1\n'
  # The sweep goes beside the requests, holding nothing of the session's.
  (
    exec 19>&-
    scratch_sweep
  ) </dev/null >/dev/null 2>&1 &
  _s_sweep=$!
  while :; do
    if [ -n "$_s_next" ]; then
      # The request read beside the last one is this one.
      if [ -n "$_s_nhead" ]; then session_next_start; fi
      if [ -n "$_s_short" ]; then break; fi
      _s_words=(${_s_nwords[@]+"${_s_nwords[@]}"})
      _s_bytes=$_s_nbytes
      _s_pid=$_s_npid
      _s_sq=$_s_nsq
      _s_t=$_s_f
      _s_f=$_s_nf
      _s_nf=$_s_t
      _s_next=
    elif [ -n "$_s_end" ] || ! session_read "$_s_f" || ! session_input "$_s_f"; then
      break
    fi
    _s_code=0
    if [ -z "$_s_pid" ]; then
      if [ "${_s_words[0]:-session}" = verify-verdict ] && [ "$_s_bytes" -eq 0 ] &&
        verdict_here "${_s_words[@]:1}"; then
        printf '0 0 0\n'
        continue
      fi
      if session_refused "${_s_words[0]:-session}"; then
        printf 'yarvo-remote: session: verb not allowed\n' >"$_s_f.err"
        _s_code=125
      else
        session_start "$_s_f" ${_s_words[@]+"${_s_words[@]}"}
        _s_sq=$_s_seq
      fi
    fi
    # A request already waiting is read, and started when it may run
    # beside this one (bash 4 tells whether input waits without reading).
    # Its input, which may trickle in for long, is read beside this verb's
    # wait, whose beat goes on meanwhile.
    if [ -n "$_s_pid" ] && [ "${BASH_VERSINFO[0]}" -ge 4 ] && read -t 0; then
      _s_cwords=(${_s_words[@]+"${_s_words[@]}"})
      _s_cbytes=$_s_bytes
      _s_cpid=$_s_pid
      _s_csq=$_s_sq
      if session_read "$_s_nf"; then
        _s_nwords=(${_s_words[@]+"${_s_words[@]}"})
        _s_nbytes=$_s_bytes
        _s_npid=
        _s_next=1
        if [ "$_s_bytes" -gt 0 ]; then
          _s_in=$((_s_in + 1))
          (
            head -c "$_s_bytes" >"$_s_nf.in"
            if [ -n "$SESSION_CH" ]; then printf 'i %s\n' "$_s_in" >&19; fi
          ) 0<&0 >/dev/null 2>&1 &
          _s_nhead=$!
        else
          : >"$_s_nf.in"
          session_next_start
        fi
      else
        _s_end=1
      fi
      _s_words=(${_s_cwords[@]+"${_s_cwords[@]}"})
      _s_bytes=$_s_cbytes
      _s_pid=$_s_cpid
      _s_sq=$_s_csq
    fi
    if [ -n "$_s_pid" ]; then
      session_wait "$_s_pid" "$_s_sq" || _s_code=$?
      _s_pid=
    fi
    session_answer "$_s_f" || break
  done
  wait "$_s_sweep" 2>/dev/null || true
}
