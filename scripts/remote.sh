#!/usr/bin/env bash
# yarvo helper-side script for Unix helpers.
#
# The client sends this text whole with every call: comment lines are blanked
# and the result is gzip-compressed when the client is built; a fresh bash
# prints the frame mark, unpacks it, sets the verb and its words (sent apart)
# as the positional parameters and evaluates it with "yarvo" as $0. Because
# every line whose first non-blank character is "#" is blanked on the way, no
# here-document, quoted text, continued command or case pattern in this file
# may have a line starting with "#".
#
# Must run under bash 3.2 (macOS): no associative arrays, mapfile, case
# modification expansions, {fd} redirections, BASHPID or EPOCHREALTIME; guard
# every expansion of a possibly empty array; `n=$((n + 1))`, never `((n++))`.
#
# Exit codes: 0 done, 125 the script's own failure ("yarvo-remote: " line on
# stderr), 75 receive found the seed changed, 76 receive found a case clash.
# Standard output carries the verb's answer only.

set -Eeuo pipefail
# The login's own umask comes back for the job and for the synced files, so
# what a build makes is shared as the account would share it; the tool's
# own files stay private. /proc tells it without starting a process.
LOGIN_UMASK=
if [ -r /proc/self/status ]; then
  while read -r _uk _uv; do
    if [ "$_uk" = Umask: ]; then LOGIN_UMASK=$_uv; break; fi
  done </proc/self/status
fi
case $LOGIN_UMASK in '' | *[!0-7]*) LOGIN_UMASK=$(umask) ;; esac
umask 077

# A failure inside a subshell ends that subshell with 125 and reaches the
# parent as a failed command, so only the top level prints, and only once.
# Never call die inside $(...) or a pipeline: its line would be doubled.
# (A verb served by a session runs one subshell down: SESSION_TOP says so.)
#
# An unexpected failure leaves one line, with the failing command's own
# words folded into it. So a verb's stderr is held in ERR_FILE while it runs
# (err_capture; a session verb's is its answer file already) and handed on
# when the verb ends; the real stderr waits on descriptor 4 meanwhile
# (ERR_REAL=1).
SESSION_TOP=0
SESSION_SEQ=
SESSION_CH=
SESSION_SAYS=
ERR_FILE=
ERR_REAL=
on_err() {
  local line="yarvo-remote: failed at line $1" said='' l=''
  if [ "${BASH_SUBSHELL:-0}" = "$SESSION_TOP" ]; then
    if [ -n "$ERR_FILE" ] && [ -s "$ERR_FILE" ]; then
      {
        while IFS= read -r l || [ -n "$l" ]; do
          l=${l%$'\r'}
          if [ -n "$l" ]; then said=${said:+$said; }$l; fi
        done <"$ERR_FILE"
      } 2>/dev/null || true
      if [ ${#said} -gt 2000 ]; then said="...${said:$((${#said} - 2000))}"; fi
      if [ -n "$said" ]; then line="$line: $said"; fi
    fi
    # What the command said is replaced by the line.
    if [ -n "$ERR_FILE" ]; then
      { printf '%s\n' "$line" >"$ERR_FILE"; } 2>/dev/null || true
    else
      printf '%s\n' "$line" >&2 || true
    fi
  fi
  exit 125
}
trap 'on_err "$LINENO"' ERR

# err_capture: hold this verb's stderr in a file of its own until it ends.
# Created exclusively, so a name planted in a shared temporary directory is
# never written through; when that fails, stderr stays as it is.
err_capture() {
  local f="${TMPDIR:-/tmp}"
  f="${f%/}/yarvo-err.$$.$RANDOM$RANDOM"
  set -C
  if { exec 3>"$f"; } 2>/dev/null; then
    set +C
    ERR_FILE=$f
    ERR_REAL=1
    exec 4>&2 2>&3 3>&-
    # A signal that ends the script bypasses exit below: hand on here.
    trap err_release EXIT
  fi
  set +C
}

# err_release [later]: hand what the verb wrote to stderr on and let stderr
# through again (at the end of a verb, or where a verb's stderr must flow
# live). With "later" the file is left in ERR_DROP for a process the caller
# starts anyway; exit removes what is still there.
ERR_DROP=
err_release() {
  if [ -z "$ERR_REAL" ]; then return 0; fi
  if [ -s "$ERR_FILE" ]; then cat -- "$ERR_FILE" >&4 || true; fi
  exec 2>&4 4>&-
  if [ "${1-}" = later ]; then
    ERR_DROP=$ERR_FILE
  else
    # Removed beside what follows (the verb's end, or a run's next steps):
    # nothing waits for a process that only deletes, and it holds none of
    # the connection's descriptors.
    # shellcheck disable=SC2217 # stdin is closed so the background rm holds no connection descriptor
    rm -f -- "$ERR_FILE" </dev/null >/dev/null 2>&1 &
  fi
  ERR_FILE=
  ERR_REAL=
}

# Every exit of the verb's own shell hands the held stderr on first, so a
# verb's own EXIT trap still writes where it always did. A session's verb
# tells the session's shell that it ends (session_wait).
exit() {
  local rc=$?
  if [ "${BASH_SUBSHELL:-0}" = 0 ]; then
    if [ -n "$ERR_REAL" ]; then err_release; fi
    if [ -n "$ERR_DROP" ]; then
      # shellcheck disable=SC2217 # stdin is closed so the background rm holds no connection descriptor
      rm -f -- "$ERR_DROP" </dev/null >/dev/null 2>&1 &
      ERR_DROP=
    fi
  fi
  # A work directory made or taken by this verb and not handed on (a run
  # that fails or is refused before its job, a receive cut short) goes, and
  # with it the run's --env values.
  if [ -n "$RUN_TIDY" ] && [ "${BASH_SUBSHELL:-0}" = "$SESSION_TOP" ]; then remove_work "$RUN_WD"; fi
  if [ -n "$SESSION_SEQ" ] && [ "${BASH_SUBSHELL:-0}" = "$SESSION_TOP" ]; then session_said "e $SESSION_SEQ" || true; fi
  builtin exit "${1-$rc}"
}

RUN_TIDY=
RUN_WD=

# The temporary directory the helper was called with: a run points TMPDIR
# at its own scratch directory later.
SCRATCH_DIR=${TMPDIR:-/tmp}

# Letters, digits and "-" written out: bracket ranges follow the locale.
ID_CHARS='abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-'

# macOS: the GNU tools come from Homebrew and there is no /proc.
FD_DIR=/proc/self/fd
case ${OSTYPE:-} in
darwin*)
  PATH="$PATH:/usr/sbin:/sbin:/usr/bin:/bin"
  for _pre in /opt/homebrew /usr/local; do
    for _d in "$_pre"/opt/*/libexec/gnubin "$_pre/opt/util-linux/bin" \
      "$_pre/opt/util-linux/sbin" "$_pre/opt/flock/bin" "$_pre/bin"; do
      if [ -d "$_d" ]; then PATH="$_d:$PATH"; fi
    done
  done
  export PATH
  if ! command -v setsid >/dev/null 2>&1; then
    setsid() {
      perl -e 'use POSIX (); POSIX::setsid(); exec { $ARGV[0] } @ARGV; exit 127' -- "$@"
    }
  fi
  FD_DIR=/dev/fd
  ;;
esac

die() {
  printf 'yarvo-remote: %s\n' "$*" >&2
  exit 125
}

# is_id WORD: one or more ASCII letters, digits and "-".
is_id() {
  case $1 in '' | *[!$ID_CHARS]*) return 1 ;; esac
  return 0
}

# check_seed VERB SEED: SEED becomes a path under ROOT/seed, so it must be
# exactly two plain components ("<repository id>/<work-tree id>").
check_seed() {
  local a b c
  case $2 in */*) ;; *) die "$1: bad seed" ;; esac
  a=${2%%/*}
  b=${2#*/}
  for c in "$a" "$b"; do
    case $c in '' | . | .. | *[!._$ID_CHARS]*) die "$1: bad seed" ;; esac
  done
}

# b64_to FILE TEXT: the Base64 TEXT decoded into FILE. A short text in the
# form the client writes (one line, padded) is decoded by bash itself: for
# a meta record of a few hundred bytes the loop costs less than a process.
# Any other text goes to base64 -d, errors and all.
B64_DIGITS=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/
b64_to() {
  local t=$2 body pad n i=0 k c v w pre bytes out=''
  n=${#t}
  body=${t%%=*}
  pad=${t#"$body"}
  case $body in *[!"$B64_DIGITS"]*) n=0 ;; esac
  case $pad in '' | = | ==) ;; *) n=0 ;; esac
  if [ "$n" -eq 0 ] || [ "$n" -gt 600 ] || [ $((n % 4)) -ne 0 ]; then
    base64 -d <<<"$2" >"$1"
    return
  fi
  while [ "$i" -lt "$n" ]; do
    w=0
    for k in 0 1 2 3; do
      c=${t:i+k:1}
      v=0
      if [ "$c" != = ]; then
        pre=${B64_DIGITS%%"$c"*}
        v=${#pre}
      fi
      w=$(((w << 6) | v))
    done
    i=$((i + 4))
    if [ "$i" -lt "$n" ] || [ -z "$pad" ]; then
      printf -v bytes '\\%03o\\%03o\\%03o' $((w >> 16)) $((w >> 8 & 255)) $((w & 255))
    elif [ "$pad" = = ]; then
      printf -v bytes '\\%03o\\%03o' $((w >> 16)) $((w >> 8 & 255))
    else
      printf -v bytes '\\%03o' $((w >> 16))
    fi
    out=$out$bytes
  done
  # shellcheck disable=SC2059
  printf "$out" >"$1"
}

# root_dir ROOT: sets ROOT_DIR to ROOT as an absolute path; a relative ROOT
# lies under the home directory.
root_dir() {
  case $1 in
  /*) ROOT_DIR=$1 ;;
  *) ROOT_DIR="${HOME-}/$1" ;;
  esac
}

# mark_root DIR: adopt DIR as the state root, or refuse a directory that
# holds anything the tool does not own. A marked root is never inspected.
mark_root() {
  local e
  if [ -e "$1/.yarvo-root" ]; then return 0; fi
  mkdir -p -- "$1"
  for e in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    if [ ! -e "$e" ] && [ ! -L "$e" ]; then continue; fi
    case ${e##*/} in
    work | seed | cache | gpu | footprints | mempeaks | gc.lock | evicted.log | wsl-drive | .yarvo-root) ;;
    *) die "$1 exists, is not empty and is not yarvo state; pick a dedicated remote_root" ;;
    esac
  done
  printf 'yarvo state; safe to delete with yarvo gc --all\n' >"$1/.yarvo-root"
}

# same_fd PATH FD: whether FD is open on the file PATH names now.
same_fd() {
  local a b
  if [ ! -e "$1" ]; then return 1; fi
  if [ "$FD_DIR" = /proc/self/fd ]; then
    [ "$1" -ef "/proc/self/fd/$2" ]
    return
  fi
  a=$(stat -c '%d:%i' -- "$1" 2>/dev/null) || return 1
  b=$(perl -e 'my @s = stat(STDIN); print "$s[0]:$s[1]"' <&"$2" 2>/dev/null) || return 1
  [ -n "$a" ] && [ "$a" = "$b" ]
}

# lock_dir FD DIR MODE: create DIR and hold DIR/lock on descriptor FD (one of
# the fixed descriptors 5 to 9), MODE -x or -s. gc may remove DIR at any
# moment, so the lock counts only when it is on the file DIR/lock names now.
# The file is opened for appending: truncating would stamp its time.
lock_dir() {
  local i=0
  while [ "$i" -lt 200 ]; do
    i=$((i + 1))
    if [ ! -d "$2" ]; then mkdir -p -- "$2" 2>/dev/null || true; fi
    if { eval "exec $1>>\"\$2/lock\""; } 2>/dev/null; then
      if lock_wait "$1" "$3" "$2" && same_fd "$2/lock" "$1"; then return 0; fi
    fi
    sleep 0.05
  done
  die "cannot lock $2 (kept vanishing)"
}

# lock_what FD DIR: LOCK_WHAT becomes what a wait for the lock on descriptor
# FD of DIR waits for, in words the user reads.
lock_what() {
  case $1 in
  8) LOCK_WHAT="the lock on this work tree's copy (another run is using it)" ;;
  6) LOCK_WHAT="the lock on another copy of this repository (another run is using it)" ;;
  *) LOCK_WHAT="the lock on $2" ;;
  esac
}

# How long a wait for a lock that the user hears of straight from this
# script (a run's, whose stderr is the job's stream) goes before its first
# line, between lines, and in all: the times the client keeps for the waits
# it tells of itself (YARVO_TEST_LOCK_WAIT "AFTER EVERY END" in seconds for
# tests).
LOCK_NOTE_AFTER=3
LOCK_NOTE_EVERY=60
LOCK_GIVE_UP=600
if [ -n "${YARVO_TEST_LOCK_WAIT-}" ]; then
  read -r LOCK_NOTE_AFTER LOCK_NOTE_EVERY LOCK_GIVE_UP _ <<<"$YARVO_TEST_LOCK_WAIT"
fi

# span_to VAR SECONDS: VAR becomes the length as the client words one
# ("10m", "1m 5s", "0s").
span_to() {
  local s=$2 t=''
  if [ "$s" -ge 3600 ]; then t="$((s / 3600))h" s=$((s % 3600)); fi
  if [ "$s" -ge 60 ]; then t="${t:+$t }$((s / 60))m" s=$((s % 60)); fi
  if [ "$s" -gt 0 ] || [ -z "$t" ]; then t="${t:+$t }${s}s"; fi
  printf -v "$1" '%s' "$t"
}

# lock_wait FD MODE DIR: flock MODE on FD, telling meanwhile whoever hears
# this verb what it waits for. In a session the client hears it every few
# seconds (session_waiting), off the session's own beat of two seconds, or
# a line that came just as each of its reads ran out would be cut every
# time. A verb whose stderr is held (ERR_REAL) sends nothing else on the
# real one until it ends: there a line that starts with \001 says it every
# two seconds. Either client tells the user and ends a wait past its
# deadline; once it is gone the word cannot go, and the verb ends instead of
# waiting on. Where stderr flows live (a run's job) the user hears it
# straight: a line after a few seconds (a look at the lock from beside the
# run holds it for an instant), another every minute, and at the client's
# deadline the run tidies and ends.
lock_wait() {
  local rc=0 t=2 start=$SECONDS next=$LOCK_NOTE_AFTER so_far limit
  if flock -n "$2" "$1"; then return 0; fi
  lock_what "$1" "$3"
  while :; do
    if [ -n "${SESSION_FILES-}" ]; then
      session_waiting "$LOCK_WHAT"
      t=3
    elif [ -n "$ERR_REAL" ]; then
      printf '\001yarvo-wait %s\n' "$LOCK_WHAT" >&4 2>/dev/null || exit 125
    elif [ $((SECONDS - start)) -gt "$next" ]; then
      span_to limit "$LOCK_GIVE_UP"
      if [ "$next" -ge "$LOCK_GIVE_UP" ]; then
        printf 'yarvo-remote: gave up after %s waiting for %s\n' "$limit" "$LOCK_WHAT" >&2 || true
        if [ -n "${RUN_WD-}" ]; then
          exec 5>&- 7>&-
          remove_work "$RUN_WD"
        fi
        exit 125
      fi
      if [ "$next" = "$LOCK_NOTE_AFTER" ]; then
        printf 'yarvo: waiting for %s\n' "$LOCK_WHAT" >&2 || true
      else
        span_to so_far $((SECONDS - start))
        printf 'yarvo: still waiting for %s (%s so far; yarvo gives up at %s)\n' "$LOCK_WHAT" "$so_far" "$limit" >&2 || true
      fi
      next=$((next + LOCK_NOTE_EVERY))
      if [ "$next" -gt "$LOCK_GIVE_UP" ]; then next=$LOCK_GIVE_UP; fi
    fi
    rc=0
    flock -w "$t" "$2" "$1" || rc=$?
    # flock says 1 when the time ran out; anything else is its failure.
    if [ "$rc" -ne 1 ]; then return "$rc"; fi
  done
}

# session_waiting WHAT: tell the session's client, through the session's
# shell (which alone writes to it, between answers), that this verb waits
# for WHAT. Ends the verb when the session is gone.
session_waiting() {
  session_said "w ${1//$'\n'/ }" || die "the session is gone"
}

# session_said LINE: LINE on the session's channel to its shell, which alone
# reads it (session_wait); a verb holds only the channel's writing end, so
# this fails, or ends the verb by SIGPIPE, once the session's shell is gone.
# A line is one write, never mixed with another verb's. Without a channel
# nothing is said.
session_said() {
  if [ -z "$SESSION_SAYS" ]; then return 0; fi
  { printf '%s\n' "$1" >&19; } 2>/dev/null
}

# new_generation: a fresh name for one incarnation of a seed tree.
new_generation() {
  printf '%s-%s-%s\n' "$(date +%s%N)" "$$" "$RANDOM"
}

# read_generation SEED_DIR: sets GEN to the generation without its line end,
# empty when unreadable.
read_generation() {
  GEN=
  if [ -f "$1/generation" ]; then
    IFS= read -r GEN <"$1/generation" 2>/dev/null || true
  fi
}

# proc_start_to VAR PID: VAR becomes field 22 of /proc/PID/stat (start
# time in clock ticks since boot), empty when unreadable. The command name
# may hold blanks and parentheses, so the fields are counted after the last
# ")". No process: the run's road reads several of these.
proc_start_to() {
  local _ps_line=
  if [ -r "/proc/$2/stat" ]; then
    IFS= read -r _ps_line <"/proc/$2/stat" 2>/dev/null || true
  fi
  case $_ps_line in *')'*) ;; *)
    printf -v "$1" '%s' ''
    return 0
    ;;
  esac
  _ps_line=${_ps_line##*)}
  # shellcheck disable=SC2086
  set -- "$1" $_ps_line
  printf -v "$1" '%s' "${21-}"
}

# proc_start PID: the same, printed.
proc_start() {
  local v
  proc_start_to v "$1"
  printf '%s' "$v"
}

# uptime_secs_to VAR: VAR becomes the whole seconds since boot, empty when
# unreadable.
uptime_secs_to() {
  local _up_v=
  if [ -r /proc/uptime ]; then
    read -r _up_v _ </proc/uptime 2>/dev/null || true
  fi
  printf -v "$1" '%s' "${_up_v%%.*}"
}

# uptime_secs: the same, printed.
uptime_secs() {
  local v
  uptime_secs_to v
  printf '%s' "$v"
}

# rm_existing PATH...: remove the paths (unmatched globs included) with one
# process, and none when nothing is there.
rm_existing() {
  local f
  for f in "$@"; do
    if [ -e "$f" ] || [ -L "$f" ]; then
      rm -f -- "$@"
      return 0
    fi
  done
}

# empty_dir DIR: whether DIR is a directory (not a link) that holds
# nothing, without a process.
empty_dir() {
  local e
  if [ -L "$1" ] || [ ! -d "$1" ]; then return 1; fi
  for e in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    if [ -e "$e" ] || [ -L "$e" ]; then return 1; fi
  done
  return 0
}

on_path() {
  case ":$PATH:" in *":$1:"*) return 0 ;; esac
  return 1
}

# program_to VAR NAME: VAR becomes the first executable file NAME on PATH,
# found without the process of a $( ); false when there is none (where
# `command -v` would name a file that cannot run).
program_to() {
  local _pt_rest="$PATH:" _pt_d
  while [ -n "$_pt_rest" ]; do
    _pt_d=${_pt_rest%%:*}
    _pt_rest=${_pt_rest#*:}
    if [ -f "${_pt_d:-.}/$2" ] && [ -x "${_pt_d:-.}/$2" ]; then
      printf -v "$1" '%s' "${_pt_d:-.}/$2"
      return 0
    fi
  done
  return 1
}

# user_tool_path: the user's tool directories for a non-interactive call,
# whose shell never read the start-up files (nor will this script: they may
# print or run anything). System installs stay ahead of the appended ones.
user_tool_path() {
  local d nvm=
  if ! on_path "$HOME/.local/bin"; then PATH="$HOME/.local/bin${PATH:+:$PATH}"; fi
  if ! on_path "$HOME/.cargo/bin" && [ -d "$HOME/.cargo/bin" ]; then
    PATH="$HOME/.cargo/bin:$PATH"
  fi
  for d in "$HOME"/.nvm/versions/node/*/bin; do
    if [ -d "$d" ]; then
      nvm=$(printf '%s\n' "$HOME"/.nvm/versions/node/*/bin | sort -V | tail -n 1)
      break
    fi
  done
  for d in "$HOME/.local/share/uv/bin" "$HOME/.volta/bin" "$nvm" \
    "$HOME/.local/share/fnm/aliases/default/bin" /usr/local/go/bin "$HOME/go/bin"; do
    if [ -n "$d" ] && [ -d "$d" ] && ! on_path "$d"; then PATH="$PATH:$d"; fi
  done
  export PATH
}

# bounded_for SECONDS CMD...: CMD under a time limit when `timeout` exists.
bounded_for() {
  local s=$1
  shift
  if command -v timeout >/dev/null 2>&1; then
    timeout "$s" "$@"
  else
    "$@"
  fi
}

bounded() {
  bounded_for 10 "$@"
}

# ---------------------------------------------------------------------------
# Facts: the probe and doctor verbs, and the disk figures that the disk
# budget, eviction and the run's notes share. Every fact is best-effort: a
# missing tool or a failing query leaves its line out or empty.

# Inputs read from fixed places, named once so tests can point them at
# fixture files after sourcing the script.
PROC_VERSION=/proc/version
PROC_MOUNTS=/proc/mounts
PROC_MEMINFO=/proc/meminfo
PROC_CPUINFO=/proc/cpuinfo
OS_RELEASE=/etc/os-release
SSHD_CONFIG_DIR=/etc/ssh
WSL_CONF=/etc/wsl.conf
POWER_SUPPLY_DIR=/sys/class/power_supply
# Where a process's cgroup line is read (<pid>/cgroup), and the cgroup v2
# tree its path is under: the job's memory counters.
PROC_CGROUPS=/proc
CGROUP_FS=/sys/fs/cgroup

# The Windows drive under WSL, looked up once per call (wsl_drive_init).
WSL_LETTER=
WSL_MNT=
WSL_SRC=
WSL_READY=0
WIN_RESERVE=
ON_WSL=

# is_num WORD: one or more ASCII digits.
is_num() {
  case $1 in '' | *[!0123456789]*) return 1 ;; esac
  return 0
}

# is_record_id WORD: a repository id that may name a record file.
is_record_id() {
  case $1 in '' | . | .. | *[!._$ID_CHARS]*) return 1 ;; esac
  return 0
}

# dec_to VAR WORD: VAR becomes WORD's leading digits as a decimal number
# for $(( )) (a leading zero would read as octal), 0 when there are none.
dec_to() {
  local _dec_d=${2%%[!0123456789]*}
  if [ -z "$_dec_d" ]; then _dec_d=0; fi
  printf -v "$1" '%s' "$((10#$_dec_d))"
}

# dec WORD: the same, printed.
dec() {
  local v
  dec_to v "$1"
  printf '%s' "$v"
}

# kv KEY VALUE: one answer line; a value never carries a line end.
kv() {
  local v=${2-}
  v=${v//$'\r'/}
  v=${v//$'\n'/ }
  printf '%s=%s\n' "$1" "$v"
}

# first_line CMD...: the first line of CMD's stdout and stderr together,
# carriage returns removed, under the 10-second bound; empty on failure.
first_line() {
  local out
  out=$( (bounded "$@" </dev/null 2>&1 || true) | head -n 1 || true)
  printf '%s' "${out//$'\r'/}"
}

# lower TEXT: ASCII lower case (bash 3.2 has no case modification).
lower() {
  local v
  ascii_lower v "$1"
  printf '%s' "$v"
}

# ascii_lower VAR TEXT: VAR becomes TEXT in ASCII lower case, without
# starting a process; every other byte stays. The locals' names keep clear
# of the caller's VAR (printf -v would set a local of the same name).
ascii_lower() {
  local _al_s=$2 _al_out='' _al_c _al_t _al_up=ABCDEFGHIJKLMNOPQRSTUVWXYZ _al_lo=abcdefghijklmnopqrstuvwxyz
  while [ -n "$_al_s" ]; do
    _al_c=${_al_s:0:1}
    _al_s=${_al_s:1}
    case $_al_up in *"$_al_c"*)
      _al_t=${_al_up%%"$_al_c"*}
      _al_c=${_al_lo:${#_al_t}:1}
      ;;
    esac
    _al_out=$_al_out$_al_c
  done
  printf -v "$1" '%s' "$_al_out"
}

# last_of VAR PROGRAM ARG...: VAR becomes the last line PROGRAM prints,
# empty when it prints nothing; its errors and its failure are ignored. One
# process, no pipe into tail: the exec keeps the substitution's shell from
# forking once more (it would, to keep the ERR trap).
last_of() {
  local _last_out
  _last_out=$(exec "${@:2}" 2>/dev/null) || true
  printf -v "$1" '%s' "${_last_out##*$'\n'}"
}

# now_secs VAR: VAR becomes the clock in whole seconds; bash 4.2 and later
# read it without starting a process.
now_secs() {
  if [ "${BASH_VERSINFO[0]}" -gt 4 ] || { [ "${BASH_VERSINFO[0]}" = 4 ] && [ "${BASH_VERSINFO[1]}" -ge 2 ]; }; then
    printf -v "$1" '%(%s)T' -1
  else
    printf -v "$1" '%s' "$(date +%s)"
  fi
}

# near_dir DIR: the nearest existing directory at or above DIR.
near_dir() {
  local _nd
  near_dir_to _nd "$1"
  printf '%s' "$_nd"
}

# near_dir_to VAR DIR: the same into VAR, without starting a process.
near_dir_to() {
  local _nd_d=$2
  while [ ! -d "$_nd_d" ]; do
    case $_nd_d in */*) _nd_d=${_nd_d%/*} ;; *) _nd_d=. ;; esac
    if [ -z "$_nd_d" ]; then _nd_d=/; fi
  done
  printf -v "$1" '%s' "$_nd_d"
}

on_wsl() {
  local v=''
  if [ -z "$ON_WSL" ]; then
    ON_WSL=0
    if [ -r "$PROC_VERSION" ]; then IFS= read -r v <"$PROC_VERSION" 2>/dev/null || true; fi
    case $v in *[Mm][Ii][Cc][Rr][Oo][Ss][Oo][Ff][Tt]*) ON_WSL=1 ;; esac
  fi
  [ "$ON_WSL" = 1 ]
}

is_macos() {
  case ${OSTYPE:-} in darwin*) return 0 ;; esac
  return 1
}

# df_to VAR COLUMN DIR: VAR becomes one column of df for the file system
# holding DIR, the last line with blanks removed; empty when df fails.
df_to() {
  local _df_v
  last_of _df_v df -B1 --output="$2" -- "$3"
  printf -v "$1" '%s' "${_df_v//[[:space:]]/}"
}

# df_field COLUMN DIR: the same, printed.
df_field() {
  local v
  df_to v "$1" "$2"
  printf '%s' "$v"
}

fs_avail() {
  df_field avail "$1"
}

fs_size() {
  df_field size "$1"
}

wsl_drive_free() {
  if [ -n "$WSL_MNT" ]; then fs_avail "$WSL_MNT"; fi
}

wsl_drive_size() {
  if [ -n "$WSL_MNT" ]; then fs_size "$WSL_MNT"; fi
}

# min_to VAR A B: VAR becomes the smaller number; an empty one loses to
# the other (both empty: empty).
min_to() {
  local _mn_v=$2
  if ! is_num "$2"; then
    _mn_v=
    if is_num "$3"; then _mn_v=$3; fi
  elif is_num "$3" && [ "$((10#$2))" -gt "$((10#$3))" ]; then
    _mn_v=$3
  fi
  printf -v "$1" '%s' "$_mn_v"
}

# min_of A B: the same, printed.
min_of() {
  local v
  min_to v "$1" "$2"
  printf '%s' "$v"
}

# real_free_to VAR DIR / real_free DIR / real_size DIR: the file system's
# figure, and under WSL no more than the Windows drive that really holds the
# virtual disk. One df off WSL.
real_free_to() {
  local _rf_a _rf_w=''
  df_to _rf_a avail "$2"
  if [ -n "$WSL_MNT" ]; then df_to _rf_w avail "$WSL_MNT"; fi
  min_to "$1" "$_rf_a" "$_rf_w"
}

real_free() {
  local v
  real_free_to v "$1"
  printf '%s' "$v"
}

real_size() {
  local a w=''
  df_to a size "$1"
  if [ -n "$WSL_MNT" ]; then df_to w size "$WSL_MNT"; fi
  min_of "$a" "$w"
}

# df_pair_to FREE SIZE DIR: both figures of DIR's file system from one df,
# each as df_to would give it (off WSL, where one df tells each).
df_pair_to() {
  local _dp_l _dp_a
  last_of _dp_l df -B1 --output=avail,size -- "$3"
  _dp_l=${_dp_l#"${_dp_l%%[![:space:]]*}"}
  _dp_a=${_dp_l%%[[:space:]]*}
  _dp_l=${_dp_l#"$_dp_a"}
  printf -v "$1" '%s' "$_dp_a"
  printf -v "$2" '%s' "${_dp_l//[[:space:]]/}"
}

# wsl_mounts: "LETTER MOUNTPOINT" for each Windows drive mounted by drvfs.
wsl_mounts() {
  local src mnt type opts rest found=0 dir
  if [ -r "$PROC_MOUNTS" ]; then
    while read -r src mnt type opts rest; do
      case $type,$opts in drvfs,* | *aname=drvfs*) ;; *) continue ;; esac
      case $src in [A-Za-z]:*) ;; *) continue ;; esac
      printf '%s %s\n' "$(printf '%s' "${src%%:*}" | LC_ALL=C tr 'abcdefghijklmnopqrstuvwxyz' 'ABCDEFGHIJKLMNOPQRSTUVWXYZ')" "$mnt"
      found=1
    done <"$PROC_MOUNTS"
  fi
  if [ "$found" = 1 ]; then return 0; fi
  dir=/mnt/
  if [ -r "$WSL_CONF" ]; then
    rest=$(awk '/^[ \t]*\[/ { s = ($0 ~ /^[ \t]*\[automount\]/) } s && /^[ \t]*root[ \t]*=/ { sub(/^[^=]*=/, ""); gsub(/[ \t\r]/, ""); print; exit }' "$WSL_CONF" 2>/dev/null || true)
    if [ -n "$rest" ]; then dir=$rest; fi
  fi
  if [ -d "${dir%/}/c" ]; then printf 'C %s\n' "${dir%/}/c"; fi
}

# has_vhdx MOUNTPOINT: whether WSL keeps a virtual disk on that drive.
has_vhdx() {
  local f
  for f in "$1"/Users/*/AppData/Local/Packages/*/LocalState/ext4.vhdx "$1"/Users/*/AppData/Local/wsl/*/ext4.vhdx; do
    if [ -f "$f" ]; then return 0; fi
  done
  return 1
}

# wsl_drive_init ROOT: find the Windows drive that holds WSL's virtual disk,
# once per call; everything stays empty off WSL.
wsl_drive_init() {
  local root=$1 mounts l m pick_l='' pick_m='' pick_f='' f
  if [ "$WSL_READY" = 1 ]; then return 0; fi
  WSL_READY=1
  if ! on_wsl; then return 0; fi
  mounts=$(wsl_mounts)
  if [ -r "$root/wsl-drive" ]; then
    l=
    m=
    read -r l m <"$root/wsl-drive" 2>/dev/null || true
    if [ -n "$l" ] && printf '%s\n' "$mounts" | grep -qxF -- "$l $m"; then
      WSL_LETTER=$l WSL_MNT=$m WSL_SRC=found
      return 0
    fi
  fi
  while read -r l m; do
    if [ -z "$l" ] || ! has_vhdx "$m"; then continue; fi
    f=$(fs_avail "$m")
    if ! is_num "$f"; then f=0; fi
    if [ -z "$pick_l" ] || [ "$((10#$f))" -lt "$((10#$pick_f))" ]; then pick_l=$l pick_m=$m pick_f=$f; fi
  done <<<"$mounts"
  if [ -n "$pick_l" ]; then
    WSL_LETTER=$pick_l WSL_MNT=$pick_m WSL_SRC=found
    { printf '%s %s\n' "$pick_l" "$pick_m" >"$root/wsl-drive"; } 2>/dev/null || true
    return 0
  fi
  while read -r l m; do
    if [ "$l" = C ]; then
      WSL_LETTER=C WSL_MNT=$m WSL_SRC=assumed
      return 0
    fi
  done <<<"$mounts"
}

# win_reserve_bytes: what the Windows drive must keep free (0: nothing).
win_reserve_bytes() {
  local size r
  if [ -z "$WSL_LETTER" ] || [ -z "$WIN_RESERVE" ]; then
    printf 0
    return 0
  fi
  if [ "$WIN_RESERVE" = auto ]; then
    size=$(wsl_drive_size)
    r=$(($(dec "$size") / 20))
    if [ "$r" -lt 16106127360 ]; then r=16106127360; fi
    printf '%s' "$r"
  elif is_num "$WIN_RESERVE"; then
    printf '%s' "$((10#$WIN_RESERVE))"
  else
    printf 0
  fi
}

# budget_max_to VAR DIR MAX [SIZE]: VAR becomes MAX when above 0, else a
# fifth of the disk (SIZE when given, as real_size tells it), capped at
# 50 GiB except under WSL, where the disk is the drive's share.
budget_max_to() {
  local _bm_t
  if is_num "$3" && [ "$((10#$3))" -gt 0 ]; then
    printf -v "$1" '%s' "$((10#$3))"
    return 0
  fi
  if [ $# -ge 4 ]; then _bm_t=$4; else _bm_t=$(real_size "$2"); fi
  dec_to _bm_t "$_bm_t"
  _bm_t=$((_bm_t / 5))
  if [ -z "$WSL_LETTER" ] && [ "$_bm_t" -gt 53687091200 ]; then _bm_t=53687091200; fi
  printf -v "$1" '%s' "$_bm_t"
}

# budget_max DIR MAX: the same, printed.
budget_max() {
  local v
  budget_max_to v "$1" "$2"
  printf '%s' "$v"
}

# wsl_trim ROOT: hand freed blocks back to a sparse virtual disk.
wsl_trim() {
  local mnt
  if [ -z "$WSL_LETTER" ] || [ "$(id -u)" != 0 ] || ! command -v fstrim >/dev/null 2>&1; then return 0; fi
  last_of mnt df --output=target -- "$1"
  if [ -n "$mnt" ]; then bounded fstrim "$mnt" >/dev/null 2>&1 || true; fi
}

# human BYTES: binary units with one decimal ("3.1 GiB"), bytes whole.
human() {
  local b i=0 div=1 t
  b=$(dec "$1")
  set -- B KiB MiB GiB TiB
  while [ "$i" -lt 4 ] && [ "$((b / div))" -ge 1024 ]; do
    div=$((div * 1024))
    i=$((i + 1))
  done
  if [ "$i" = 0 ]; then
    printf '%s B' "$b"
    return 0
  fi
  shift "$i"
  t=$(((b * 10 + div / 2) / div))
  printf '%s.%s %s' "$((t / 10))" "$((t % 10))" "$1"
}

# room_margin_to VAR ROOM BYTES: VAR becomes the larger of FLOOR bytes and
# PERCENT % of BYTES.
room_margin_to() {
  local _rm_floor _rm_pct _rm_b
  dec_to _rm_floor "${2%%:*}"
  dec_to _rm_pct "${2#*:}"
  dec_to _rm_b "$3"
  _rm_b=$((_rm_b * _rm_pct / 100))
  if [ "$_rm_b" -lt "$_rm_floor" ]; then _rm_b=$_rm_floor; fi
  printf -v "$1" '%s' "$_rm_b"
}

# room_margin ROOM BYTES: the same, printed.
room_margin() {
  local v
  room_margin_to v "$1" "$2"
  printf '%s' "$v"
}

# du_bytes PATH...: the apparent size of the paths together (hard links
# once), 0 when du fails.
du_bytes() {
  local v
  last_of v du -sbc -- "$@"
  v=${v%%[!0123456789]*}
  printf '%s' "${v:-0}"
}

# meminfo_to VAR KEY: VAR becomes the kibibyte figure of a /proc/meminfo
# line, empty when none.
meminfo_to() {
  local _mi_k _mi_v _mi_rest
  printf -v "$1" '%s' ''
  if [ ! -r "$PROC_MEMINFO" ]; then return 0; fi
  while read -r _mi_k _mi_v _mi_rest; do
    if [ "$_mi_k" = "$2:" ] && is_num "$_mi_v"; then
      printf -v "$1" '%s' "$_mi_v"
      return 0
    fi
  done <"$PROC_MEMINFO"
}

# meminfo KEY: the same, printed.
meminfo() {
  local v
  meminfo_to v "$1"
  printf '%s' "$v"
}

mem_lines() {
  local v free=0 page k n
  if is_macos; then
    v=$(bounded sysctl -n hw.memsize 2>/dev/null </dev/null || true)
    if ! is_num "$v"; then return 0; fi
    kv mem_total "$v"
    page=$(bounded sysctl -n hw.pagesize 2>/dev/null </dev/null || true)
    if ! is_num "$page"; then page=4096; fi
    while IFS=: read -r k n; do
      case $k in 'Pages free' | 'Pages inactive' | 'Pages speculative') ;; *) continue ;; esac
      n=${n//[!0123456789]/}
      free=$((free + $(dec "$n")))
    done < <(bounded vm_stat 2>/dev/null </dev/null || true)
    kv mem_avail "$((free * 10#$page))"
    return 0
  fi
  meminfo_to v MemTotal
  if [ -n "$v" ]; then kv mem_total "$((10#$v * 1024))"; fi
  meminfo_to v MemAvailable
  if [ -n "$v" ]; then kv mem_avail "$((10#$v * 1024))"; fi
}

# cpu_flags: which of avx2, avx512f and neon the processor has, each only as
# a whole word of a "flags" or "Features" line ("asimd" is aarch64's neon).
cpu_flags() {
  if [ ! -r "$PROC_CPUINFO" ]; then return 0; fi
  awk '/^(flags|Features)[ \t]*:/ {
      sub(/^[^:]*:/, "")
      n = split($0, w, /[ \t]+/)
      for (i = 1; i <= n; i++) {
        if (w[i] == "avx2") a = 1
        else if (w[i] == "avx512f") b = 1
        else if (w[i] == "neon" || w[i] == "asimd") c = 1
      }
    }
    END {
      s = ""
      if (a) s = "avx2"
      if (b) s = s (s == "" ? "" : ",") "avx512f"
      if (c) s = s (s == "" ? "" : ",") "neon"
      printf "%s", s
    }' "$PROC_CPUINFO" 2>/dev/null || true
}

# ps_query SECONDS COMMAND: one PowerShell command through WSL interop, its
# first line with carriage returns removed; empty on failure.
ps_query() {
  local out
  out=$( (bounded_for "$1" powershell.exe -NoProfile -NonInteractive -Command "$2" </dev/null 2>/dev/null || true) | head -n 1 || true)
  printf '%s' "${out//$'\r'/}"
}

gpu_lines() {
  local n=0 cuda name mem drv rest card series
  if command -v nvidia-smi >/dev/null 2>&1; then
    cuda=$( (bounded nvidia-smi </dev/null 2>/dev/null || true) | grep -o 'CUDA Version: [0-9.]*' | head -n 1 || true)
    cuda=${cuda#CUDA Version: }
    while IFS=, read -r name mem drv; do
      name=${name//\\|/}
      name=${name//$'\r'/}
      name=$(printf '%s' "$name" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
      if [ -z "$name" ]; then continue; fi
      mem=${mem//[!0123456789]/}
      drv=${drv//[[:space:]]/}
      kv "gpu.$n" "nvidia|$name|$mem|$drv|$cuda"
      n=$((n + 1))
    done < <(bounded nvidia-smi --query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits </dev/null 2>/dev/null || true)
  fi
  if command -v rocm-smi >/dev/null 2>&1; then
    while IFS=, read -r card series rest; do
      case $card in card[0-9]*) ;; *) continue ;; esac
      series=${series//\\|/}
      series=${series//$'\r'/}
      series=$(printf '%s' "$series" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
      kv "gpu.$n" "amd|${series:-AMD GPU}|||"
      n=$((n + 1))
    done < <(bounded rocm-smi --showproductname --csv </dev/null 2>/dev/null || true)
  fi
}

# static_facts: the slow-changing facts, asked for when the client's cached
# ones are stale.
static_facts() {
  local wsl=0 interop='' winvideo='' winhw='' a v
  kv static 1
  gpu_lines
  kv cpu_flags "$(cpu_flags)"
  if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then kv kvm 1; else kv kvm 0; fi
  if command -v docker >/dev/null 2>&1 && bounded docker info </dev/null >/dev/null 2>&1; then
    kv docker 1
  else
    kv docker 0
  fi
  if on_wsl; then
    wsl=1
    interop=off
    if command -v powershell.exe >/dev/null 2>&1; then
      a=$(ps_query 3 '([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)')
      case $a in True) interop=elevated ;; False) interop=limited ;; esac
    fi
    if [ "$interop" != off ]; then
      winvideo=$(ps_query 3 '(Get-CimInstance Win32_VideoController).Name -join ";"')
      # shellcheck disable=SC2016
      winhw=$(ps_query 3 '$c = Get-CimInstance Win32_ComputerSystem; "$($c.TotalPhysicalMemory);$($c.NumberOfLogicalProcessors)"')
    fi
  fi
  kv wsl "$wsl"
  kv winvideo "$winvideo"
  kv interop "$interop"
  kv winhw "$winhw"
  if is_macos; then return 0; fi
  meminfo_to v SwapTotal
  kv swap_total "${v:+$((10#$v * 1024))}"
  if command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ]; then kv nvcc 1; else kv nvcc 0; fi
}

# power_state: "power=ac" or "power=battery" when it can be told.
power_state() {
  local d t s mains=0 dis=0
  if is_macos; then
    s=$(bounded pmset -g batt </dev/null 2>/dev/null || true)
    case $s in
    *"'Battery Power'"*) kv power battery ;;
    *"'AC Power'"*) kv power ac ;;
    esac
    return 0
  fi
  if [ ! -d "$POWER_SUPPLY_DIR" ]; then return 0; fi
  for d in "$POWER_SUPPLY_DIR"/*; do
    t=
    s=
    if [ -r "$d/type" ]; then read -r t <"$d/type" 2>/dev/null || true; fi
    case $t in
    Mains | USB*)
      if [ -r "$d/online" ]; then read -r s <"$d/online" 2>/dev/null || true; fi
      if [ "$s" = 1 ]; then mains=1; fi
      ;;
    Battery)
      if [ -r "$d/status" ]; then read -r s <"$d/status" 2>/dev/null || true; fi
      case $s in
      Discharging) dis=1 ;;
      Charging | Full | 'Not charging') mains=1 ;;
      esac
      ;;
    esac
  done
  if [ "$mains" = 1 ]; then
    kv power ac
  elif [ "$dis" = 1 ]; then
    kv power battery
  fi
}

# idle_secs: seconds since the owner last used keyboard or mouse.
idle_secs() {
  local v=
  if is_macos; then
    v=$( (bounded ioreg -c IOHIDSystem </dev/null 2>/dev/null || true) | awk '/HIDIdleTime/ { gsub(/[^0-9]/, "", $NF); print $NF; exit }' || true)
    if is_num "$v"; then v=$((10#$v / 1000000000)); fi
  elif on_wsl && command -v powershell.exe >/dev/null 2>&1; then
    # shellcheck disable=SC2016
    v=$(ps_query 3 'Add-Type -TypeDefinition '"'"'using System; using System.Runtime.InteropServices; public struct LII { public uint cbSize; public uint dwTime; } public static class YarvoIdle { [DllImport("user32.dll")] public static extern bool GetLastInputInfo(ref LII p); }'"'"'; $i = New-Object LII; $i.cbSize = 8; [void][YarvoIdle]::GetLastInputInfo([ref]$i); [Math]::Floor(((([Environment]::TickCount -band 0xFFFFFFFFL) - $i.dwTime + 4294967296L) % 4294967296L) / 1000)')
  fi
  if is_num "$v"; then kv idle_secs "$v"; fi
}

# want_version NAME PROGRAM: the first line of the tool's version report.
want_version() {
  case $1 in
  go) first_line "$2" version ;;
  java) first_line "$2" -version ;;
  *) first_line "$2" --version ;;
  esac
}

# want_facts TOOL...: "want.TOOL=" and its version line, empty when missing.
want_facts() {
  local t p
  for t in "$@"; do
    case $t in '' | *[!a-zA-Z0-9._+-]*) continue ;; esac
    p=$(type -P -- "$t" 2>/dev/null || true)
    if [ -n "$p" ]; then
      kv "want.$t" "$(want_version "$t" "$p")"
    else
      kv "want.$t" ""
    fi
  done
}

# first_digits_to VAR FILE: VAR becomes FILE's first line when it is all
# digits, else 0.
first_digits_to() {
  local _fd_v=
  if [ -r "$2" ]; then IFS= read -r _fd_v <"$2" 2>/dev/null || true; fi
  if is_num "$_fd_v"; then _fd_v=$((10#$_fd_v)); else _fd_v=0; fi
  printf -v "$1" '%s' "$_fd_v"
}

# first_digits_line FILE: the same, printed.
first_digits_line() {
  local v
  first_digits_to v "$1"
  printf '%s' "$v"
}

# probe_footprints ROOT ROOM WANT_DISK: the recorded footprints, and without
# the disk facts enough of them to tell whether the biggest still fits.
probe_footprints() {
  local root=$1 room=$2 f v top=0 free margin
  if [ ! -d "$root/footprints" ]; then return 0; fi
  for f in "$root"/footprints/*; do
    v=
    if ! is_record_id "${f##*/}"; then continue; fi
    if [ -f "$f" ]; then IFS= read -r v <"$f" 2>/dev/null || true; fi
    if ! is_num "$v"; then continue; fi
    v=$((10#$v))
    kv "footprint.${f##*/}" "$v"
    if [ "$v" -gt "$top" ]; then top=$v; fi
  done
  if [ "$top" = 0 ] || [ "$3" = 1 ]; then return 0; fi
  near_dir_to free "$root"
  real_free_to free "$free"
  if [ -z "$free" ]; then return 0; fi
  kv disk_free "$free"
  probe_win
  room_margin_to margin "$room" "$top"
  if [ "$((10#$free))" -lt "$((top + margin))" ]; then
    root_used_to v "$root"
    kv disk_used "$v"
  fi
}

# mempeak_to VAR FILE: VAR becomes the largest line of digits, 0 when
# none.
mempeak_to() {
  local _mp_l _mp_top=0
  if [ -r "$2" ]; then
    while IFS= read -r _mp_l || [ -n "$_mp_l" ]; do
      if is_num "$_mp_l" && [ "$((10#$_mp_l))" -gt "$_mp_top" ]; then _mp_top=$((10#$_mp_l)); fi
    done <"$2"
  fi
  printf -v "$1" '%s' "$_mp_top"
}

# mempeak_of FILE: the same, printed.
mempeak_of() {
  local v
  mempeak_to v "$1"
  printf '%s' "$v"
}

probe_mempeaks() {
  local f v
  if [ ! -d "$1/mempeaks" ]; then return 0; fi
  for f in "$1"/mempeaks/*; do
    if [ ! -f "$f" ] || ! is_record_id "${f##*/}"; then continue; fi
    mempeak_to v "$f"
    if [ "$v" -gt 0 ]; then kv "mempeak.${f##*/}" "$v"; fi
  done
}

# probe_win: the Windows drive under WSL, beside the Linux figure.
probe_win() {
  if [ -z "$WSL_LETTER" ]; then return 0; fi
  kv win_drive "$WSL_LETTER"
  kv win_source "$WSL_SRC"
  kv win_free "$(wsl_drive_free)"
  kv win_size "$(wsl_drive_size)"
  kv win_reserve "$(win_reserve_bytes)"
  kv disk_free_fs "$(fs_avail "$HOME")"
}

# root_used_to VAR ROOT: VAR becomes the bytes under ROOT, empty when du
# fails.
root_used_to() {
  local _ru_v
  last_of _ru_v du -sb -- "$2"
  printf -v "$1" '%s' "${_ru_v%%[!0123456789]*}"
}

# root_used ROOT: the same, printed.
root_used() {
  local v
  root_used_to v "$1"
  printf '%s' "$v"
}

# busy_jobs_to VAR ROOT: VAR becomes the number of work directories
# whose lock a running run holds.
busy_jobs_to() {
  local _bj_l _bj_n=0 _bj_rc
  for _bj_l in "$2"/work/*/lock; do
    if [ ! -e "$_bj_l" ]; then continue; fi
    _bj_rc=0
    flock -n "$_bj_l" true </dev/null >/dev/null 2>&1 || _bj_rc=$?
    if [ "$_bj_rc" = 1 ]; then _bj_n=$((_bj_n + 1)); fi
  done
  printf -v "$1" '%s' "$_bj_n"
}

# busy_jobs ROOT: the same, printed.
busy_jobs() {
  local v
  busy_jobs_to v "$1"
  printf '%s' "$v"
}

load_lines() {
  local a b c rest
  if is_macos; then
    read -r rest a b c rest < <(bounded sysctl -n vm.loadavg </dev/null 2>/dev/null || true) || true
  else
    read -r a b c rest </proc/loadavg
  fi
  kv load1 "${a-}"
  kv load5 "${b-}"
  kv load15 "${c-}"
}

# core_count_to VAR: VAR becomes the number of logical processors this
# shell may run on, as nproc counts them, empty when it cannot be told. On
# Linux the shell's own list of allowed processors tells it without a
# process; the OpenMP variables nproc honours leave the count to nproc.
core_count_to() {
  local _cc_v='' _cc_l _cc_r _cc_a _cc_b
  if is_macos; then
    _cc_v=$(exec sysctl -n hw.ncpu 2>/dev/null) || _cc_v=
  else
    if [ -z "${OMP_NUM_THREADS+x}${OMP_THREAD_LIMIT+x}" ] && [ -r /proc/self/status ]; then
      while IFS= read -r _cc_l; do
        case $_cc_l in Cpus_allowed_list:*)
          _cc_l=${_cc_l#*:}
          _cc_l=${_cc_l//[[:space:]]/}
          _cc_v=0
          IFS=, read -r -a _cc_r <<<"$_cc_l"
          for _cc_l in ${_cc_r[@]+"${_cc_r[@]}"}; do
            _cc_a=${_cc_l%-*}
            _cc_b=${_cc_l#*-}
            case $_cc_a$_cc_b in '' | *[!0-9]*)
              _cc_v=
              break
              ;;
            esac
            _cc_v=$((_cc_v + 10#$_cc_b - 10#$_cc_a + 1))
          done
          break
          ;;
        esac
      done </proc/self/status
      case $_cc_v in '' | 0) _cc_v= ;; esac
    fi
    if [ -z "$_cc_v" ]; then _cc_v=$(exec nproc) || _cc_v=; fi
  fi
  printf -v "$1" '%s' "$_cc_v"
}

# core_count: the same, printed.
core_count() {
  local v
  core_count_to v
  printf '%s' "$v"
}

# uname_snm_to VAR: VAR becomes what `uname -snm` prints: system, host and
# machine in that order (only the machine's name may hold a blank). Linux
# tells all three in files, read without a process, when the kernel's
# machine is the one this bash was built for: a 32-bit system on a 64-bit
# kernel hears another name from uname.
uname_snm_to() {
  local _un_s='' _un_n='' _un_m=''
  if [ -r /proc/sys/kernel/arch ] && [ -r /proc/sys/kernel/ostype ] && [ -r /proc/sys/kernel/hostname ]; then
    IFS= read -r _un_s </proc/sys/kernel/ostype || true
    IFS= read -r _un_n </proc/sys/kernel/hostname || true
    IFS= read -r _un_m </proc/sys/kernel/arch || true
  fi
  if [ -n "$_un_s" ] && [ -n "$_un_n" ] && [ -n "$_un_m" ] && [ "$_un_m" = "${HOSTTYPE:-}" ]; then
    printf -v "$1" '%s %s %s' "$_un_s" "$_un_n" "$_un_m"
  else
    printf -v "$1" '%s' "$(exec uname -snm)"
  fi
}

# probe ROOT [WORD...]: memory, load, running jobs and, on request, disk,
# static facts, the owner's presence and tool versions.
verb_probe() {
  local root w disk=0 stat=0 owner=0 budget='' room=1073741824:10 tools='' m arch names3 os now free size
  local -a names
  root_dir "${1-}"
  root=$ROOT_DIR
  if [ $# -gt 0 ]; then shift; fi
  wsl_drive_init "$root"
  for w in "$@"; do
    case $w in
    disk) disk=1 ;;
    static) stat=1 ;;
    owner) owner=1 ;;
    reserve:*) WIN_RESERVE=${w#reserve:} ;;
    budget:[0123456789]*:[0123456789]*) budget=${w#budget:} ;;
    room:[0123456789]*:[0123456789]*) room=${w#room:} ;;
    tools:*) tools=${w#tools:} ;;
    esac
  done
  mem_lines
  if [ "$stat" = 1 ]; then static_facts; fi
  uname_snm_to names3
  arch=${names3#* }
  arch=${arch#* }
  if [ "$arch" = arm64 ]; then arch=aarch64; fi
  kv arch "$arch"
  m=${names3#* }
  kv hostname "${m%% *}"
  core_count_to m
  kv cores "$m"
  ascii_lower os "${names3%% *}"
  kv os "$os"
  now_secs now
  kv epoch "$now"
  load_lines
  busy_jobs_to m "$root"
  kv jobs "$m"
  if declare -F task_cap_to >/dev/null; then
    task_cap_to m
    kv task_cap "$m"
  fi
  if [ "$owner" = 1 ]; then
    power_state
    idle_secs
  fi
  probe_footprints "$root" "$room" "$disk"
  probe_mempeaks "$root"
  if [ -n "$tools" ]; then
    IFS=, read -r -a names <<<"$tools"
    if [ ${#names[@]} -gt 0 ]; then want_facts "${names[@]}"; fi
  fi
  if [ "$disk" = 1 ]; then
    root_used_to m "$root"
    kv disk_used "$m"
    # Off WSL one df tells the free room and the size the budget needs.
    if [ -z "$WSL_MNT" ]; then
      df_pair_to free size "$HOME"
    else
      real_free_to free "$HOME"
    fi
    kv disk_free "$free"
    probe_win
    if [ -n "$budget" ]; then
      m=${budget%%:*}
      if [ -z "$WSL_MNT" ]; then
        budget_max_to m "$HOME" "$m" "$size"
      else
        budget_max_to m "$HOME" "$m"
      fi
      kv disk_max "$m"
      kv disk_min_free "${budget#*:}"
    fi
  fi
}

# wsl_doctor_facts: the virtual disk's size on the drive, what Linux uses
# inside it, and whether it is sparse (readable only through the registry).
wsl_doctor_facts() {
  local f s top=0 size avail sparse=unknown flags
  if [ -z "$WSL_LETTER" ]; then return 0; fi
  for f in "$WSL_MNT"/Users/*/AppData/Local/Packages/*/LocalState/ext4.vhdx "$WSL_MNT"/Users/*/AppData/Local/wsl/*/ext4.vhdx; do
    if [ ! -f "$f" ]; then continue; fi
    s=$(stat -c %s -- "$f" 2>/dev/null || true)
    if is_num "$s" && [ "$((10#$s))" -gt "$top" ]; then top=$((10#$s)); fi
  done
  kv wsl_vhdx_bytes "$top"
  size=$(dec "$(fs_size "$HOME")")
  avail=$(dec "$(fs_avail "$HOME")")
  kv wsl_ext4_used "$((size - avail))"
  if [ -n "${WSL_DISTRO_NAME:-}" ] && command -v powershell.exe >/dev/null 2>&1; then
    # shellcheck disable=SC2016
    flags=$(YARVO_DISTRO=$WSL_DISTRO_NAME WSLENV=YARVO_DISTRO${WSLENV:+:$WSLENV} ps_query 5 'Get-ChildItem HKCU:\Software\Microsoft\Windows\CurrentVersion\Lxss | ForEach-Object { Get-ItemProperty $_.PSPath } | Where-Object { $_.DistributionName -eq $env:YARVO_DISTRO } | Select-Object -First 1 -ExpandProperty Flags')
    if is_num "$flags"; then
      if [ "$(((10#$flags) & 16))" != 0 ]; then sparse=yes; else sparse=no; fi
    fi
  fi
  kv wsl_sparse "$sparse"
}

# fs_facts PREFIX DIR: the file system under DIR: type, free and total
# bytes, and whether it runs programs (a noexec mount does not). The probe
# script gets a fresh name no one else could have planted.
fs_facts() {
  local d t f noexec=0
  d=$(near_dir "$2")
  last_of t df --output=fstype -- "$d"
  t=${t//[[:space:]]/}
  kv "$1_fs" "${t:-unknown}"
  kv "$1_free" "$(fs_avail "$d")"
  kv "$1_size" "$(fs_size "$d")"
  f=$(mktemp "${d%/}/.yarvo-exec-XXXXXXXXXX" 2>/dev/null || true)
  if [ -n "$f" ]; then
    if printf '%s\n%s\n' '#!/bin/sh' 'exit 0' >"$f" 2>/dev/null && chmod 700 -- "$f" 2>/dev/null; then
      if ! bounded "$f" </dev/null >/dev/null 2>&1; then noexec=1; fi
    fi
    rm -f -- "$f"
  fi
  kv "$1_noexec" "$noexec"
}

# proxy_vars: the names, never the values, of the proxy variables set.
proxy_vars() {
  local names
  names=$( (compgen -e || true) | grep -iE '^(https?|all|no)_proxy$' | LC_ALL=C sort -u | paste -sd , - || true)
  printf '%s' "$names"
}

# password_auth: sshd's effective PasswordAuthentication, lower case.
password_auth() {
  local v='' f
  if command -v sshd >/dev/null 2>&1; then
    v=$( (bounded sshd -T </dev/null 2>/dev/null || true) | awk '$1 == "passwordauthentication" { print $2; exit }' || true)
  fi
  if [ -z "$v" ]; then
    for f in "$SSHD_CONFIG_DIR"/sshd_config.d/*.conf "$SSHD_CONFIG_DIR/sshd_config"; do
      if [ ! -r "$f" ]; then continue; fi
      v=$(awk 'tolower($1) == "passwordauthentication" && NF > 1 { print $2; exit }' "$f" 2>/dev/null || true)
      if [ -n "$v" ]; then break; fi
    done
  fi
  v=$(lower "$v")
  printf '%s' "${v:-default-yes}"
}

# tool_line NAME: "tool.NAME=" with the first line of its version report
# (stdout only), "present" when that is empty, empty when missing.
tool_line() {
  local v=''
  if command -v "$1" >/dev/null 2>&1; then
    if [ "$1" = cargo-nextest ]; then
      v=$( (bounded cargo-nextest nextest --version </dev/null 2>/dev/null || true) | head -n 1 || true)
    else
      v=$( (bounded "$1" --version </dev/null 2>/dev/null || true) | head -n 1 || true)
    fi
    v=${v//$'\r'/}
    if [ -z "$v" ]; then v=present; fi
  fi
  kv "tool.$1" "$v"
}

os_name() {
  local v=''
  if is_macos; then
    v=$(bounded sw_vers -productVersion </dev/null 2>/dev/null || true)
    printf 'macOS %s' "${v:-unknown}"
    return 0
  fi
  if [ -r "$OS_RELEASE" ]; then
    v=$(sed -n 's/^PRETTY_NAME=//p' "$OS_RELEASE" 2>/dev/null | head -n 1 || true)
    v=${v#[\"\']}
    v=${v%[\"\']}
  fi
  printf '%s' "${v:-unknown}"
}

gnu_missing() {
  local t miss=''
  for t in find sed tar grep stat date sort comm xargs cp du df; do
    case $( (bounded "$t" --version </dev/null 2>&1 || true) | head -n 5 || true) in *GNU*) ;; *) miss=${miss:+$miss,}$t ;; esac
  done
  printf '%s' "$miss"
}

# doctor ROOT [TOOL...]: the toolchain, the shell environment, the file
# systems under the state root and the temporary directory, and the
# hardware facts.
verb_doctor() {
  local root t arch ch
  root_dir "${1-}"
  root=$ROOT_DIR
  if [ $# -gt 0 ]; then shift; fi
  user_tool_path
  wsl_drive_init "$root"
  if [ -f "$HOME/.cargo/env" ]; then kv cargo_env yes; else kv cargo_env no; fi
  kv proxy_vars "$(proxy_vars)"
  kv kernel "$(uname -s)"
  kv epoch "$(date +%s)"
  if is_macos; then
    kv gnu_missing "$(gnu_missing)"
    kv os "$(os_name)"
  fi
  for t in bash git tar flock setsid cc curl rustup cargo cargo-nextest sccache brew apt-get dnf pacman; do
    tool_line "$t"
  done
  if [ $# -gt 0 ]; then want_facts "$@"; fi
  if ! is_macos; then kv os "$(os_name)"; fi
  arch=$(uname -m)
  if [ "$arch" = arm64 ]; then arch=aarch64; fi
  kv arch "$arch"
  # The WSL size check weighs these against the Windows side's RAM and cores.
  mem_lines
  kv cores "$(core_count)"
  kv disk_free "$(real_free "$HOME")"
  probe_win
  wsl_doctor_facts
  kv password_auth "$(password_auth)"
  kv home "$HOME"
  fs_facts root "$root"
  fs_facts tmp "${TMPDIR:-/tmp}"
  ch=0
  if case_insensitive "$root"; then ch=1; fi
  kv root_case_insensitive "$ch"
  static_facts
  if [ -d "${CARGO_HOME:-$HOME/.cargo}" ]; then kv cargo_home 1; else kv cargo_home 0; fi
}

# ---------------------------------------------------------------------------
# Disk room: gc, eviction, footprints, memory peaks and purge. Entries are
# labelled directories under ROOT; only one whose label names its own kind
# is ever removed.

WORK_GRACE=120
MEMPEAK_RUNS=5
PURGE_WAIT=10
GC_ACTION=skip
GC_BYTES=0
GC_FREED=0
GC_GONE='|'
GC_PROTECT='|'

# stamp_of PATH NOW: PATH's modification time, NOW when unreadable.
stamp_of() {
  local s
  s=$(stat -c %Y -- "$1" 2>/dev/null || true)
  if is_num "$s"; then printf '%s' "$s"; else printf '%s' "$2"; fi
}

# last_use DIR NOW: the time stamp of DIR's label, else of DIR.
last_use() {
  if [ -e "$1/meta.json" ]; then stamp_of "$1/meta.json" "$2"; else stamp_of "$1" "$2"; fi
}

# label_of DIR: sets LABEL to DIR's meta.json, REPO_NAME and REPO_ID to its
# "repo" and "repo_id" values ("-" when missing). No subshell: gc calls it
# for every entry.
label_of() {
  LABEL=
  if [ -f "$1/meta.json" ]; then IFS= read -r -d '' LABEL <"$1/meta.json" 2>/dev/null || true; fi
  label_value repo
  REPO_NAME=$LV
  label_value repo_id
  REPO_ID=$LV
}

# label_value KEY: sets LV to the quoted value after "KEY": in LABEL.
label_value() {
  LV=-
  case $LABEL in *"\"$1\":\""*) ;; *) return 0 ;; esac
  LV=${LABEL#*\""$1"\":\"}
  LV=${LV%%\"*}
}

has_label() {
  case $LABEL in *"\"kind\":\"$1\""*) return 0 ;; esac
  return 1
}

# repo_passes FILTER: whether the label read last matches a repository
# filter (empty: everything).
repo_passes() {
  [ -z "$1" ] || [ "$1" = "$REPO_NAME" ] || [ "$1" = "$REPO_ID" ]
}

gc_line() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"
}

# pid_live PID: a live process, or one this user may not signal.
pid_live() {
  is_num "$1" || return 1
  kill -0 "$1" 2>/dev/null || [ -d "/proc/$1" ]
}

# work_young DIR: its run is still starting: the creator lives (the same
# process, by its start time), or it was born less than WORK_GRACE ago by
# the clock since boot, which no wall-clock jump moves.
work_young() {
  local pid='' start='' born='' now
  if [ -r "$1/creator" ]; then read -r pid start <"$1/creator" 2>/dev/null || true; fi
  if pid_live "$pid" && { [ -z "$start" ] || [ "$(proc_start "$pid")" = "$start" ]; }; then return 0; fi
  if [ -r "$1/born" ]; then read -r born <"$1/born" 2>/dev/null || true; fi
  now=$(uptime_secs)
  is_num "$born" && is_num "$now" && [ "$((10#$now))" -ge "$((10#$born))" ] &&
    [ "$((10#$now - 10#$born))" -lt "$WORK_GRACE" ]
}

# work_alive DIR: the run's shell or its job is a live process.
work_alive() {
  local f p
  for f in runner pid; do
    p=
    if [ -r "$1/$f" ]; then read -r p <"$1/$f" 2>/dev/null || true; fi
    if pid_live "$p"; then return 0; fi
  done
  return 1
}

# gc_entry KIND DIR TTL NOW MODE REPO_FILTER [VERB]: decide one entry, print
# its line and remove it when so decided. Its locks are taken without
# waiting, read-only (opening for writing would stamp a slot's last use or
# re-create a lock a finishing run just removed), on descriptors 20 and up;
# the age is read and the entry removed only while they are held. An entry
# that stays is let go before it is measured: a run that wants one of its
# slots must not find it held by a walk of the whole cache.
gc_entry() {
  local kind=$1 dir=$2 ttl=$3 now=$4 mode=$5 filter=$6 verb=${7:-remove}
  local -a locks=()
  local l fd=20 action=keep age bytes
  GC_ACTION=skip
  GC_BYTES=0
  if [ ! -d "$dir" ]; then return 0; fi
  label_of "$dir"
  if ! repo_passes "$filter"; then return 0; fi
  if [ "$kind" = cache ]; then
    for l in "$dir"/target-*.lock; do
      if [ -e "$l" ]; then locks+=("$l"); fi
    done
  elif [ -e "$dir/lock" ]; then
    locks=("$dir/lock")
  fi
  if ! has_label "$kind"; then
    GC_ACTION=unlabelled
    gc_line unlabelled "$kind" 0 0 - - "$dir"
    return 0
  fi
  if [ ${#locks[@]} -gt 0 ]; then
    for l in "${locks[@]}"; do
      if { eval "exec $fd<\"\$l\""; } 2>/dev/null; then
        if ! flock -n "$fd"; then action=busy; fi
      else
        action=busy
      fi
      fd=$((fd + 1))
    done
  fi
  age=$((now - $(last_use "$dir" "$now")))
  if [ "$action" = keep ] && [ "$age" -ge "$ttl" ]; then action=$verb; fi
  if [ "$kind" = work ] && [ "$action" = "$verb" ]; then
    if { [ ! -e "$dir/lock" ] && [ "$age" -lt "$WORK_GRACE" ]; } || work_young "$dir"; then
      action=keep
    elif work_alive "$dir"; then
      action=busy
    fi
  fi
  if [ "$action" != "$verb" ]; then gc_unlock "$fd"; fi
  bytes=$(du_bytes "$dir")
  gc_line "$action" "$kind" "$age" "$bytes" "$REPO_NAME" "$REPO_ID" "$dir"
  GC_ACTION=$action
  GC_BYTES=$bytes
  if [ "$action" = "$verb" ]; then
    GC_FREED=$((GC_FREED + bytes))
    GC_GONE="$GC_GONE$dir|"
    if [ "$mode" = apply ]; then rm -rf -- "$dir" "$dir.receiving" 2>/dev/null || true; fi
    gc_unlock "$fd"
  fi
}

# gc_unlock FD: close the descriptors gc_entry took, 20 up to FD - 1.
gc_unlock() {
  local fd=$1
  while [ "$fd" -gt 20 ]; do
    fd=$((fd - 1))
    eval "exec $fd<&-"
  done
}

# evict_slot CACHE K NOW MODE REPO_FILTER: evict build slot K of a cache
# when its lock is free.
evict_slot() {
  local cache=$1 k=$2 now=$3 mode=$4 lock="$1/target-$2.lock" age bytes
  local -a parts=()
  GC_ACTION=skip
  GC_BYTES=0
  if [ ! -e "$lock" ] || { [ ! -d "$cache/tree-$k" ] && [ ! -d "$cache/target-$k" ]; }; then return 0; fi
  label_of "$cache"
  if ! has_label cache || ! repo_passes "$5"; then return 0; fi
  # Measured before it is locked: a run that wants the slot meanwhile finds
  # it free, and only the removal holds it.
  if [ -e "$cache/tree-$k" ]; then parts+=("$cache/tree-$k"); fi
  if [ -e "$cache/target-$k" ]; then parts+=("$cache/target-$k"); fi
  bytes=0
  if [ ${#parts[@]} -gt 0 ]; then bytes=$(du_bytes "${parts[@]}"); fi
  if ! { exec 20>>"$lock"; } 2>/dev/null || ! flock -n 20 || ! same_fd "$lock" 20; then
    exec 20>&-
    GC_ACTION=busy
    gc_line busy slot 0 0 "$REPO_NAME" "$REPO_ID" "$cache/tree-$k"
    return 0
  fi
  age=$((now - $(stamp_of "$lock" "$now")))
  gc_line evict slot "$age" "$bytes" "$REPO_NAME" "$REPO_ID" "$cache/tree-$k"
  GC_ACTION=evict
  GC_BYTES=$bytes
  GC_FREED=$((GC_FREED + bytes))
  # The slot's notes tell of a tree that is gone; only the lock stays,
  # whose time stamp is the slot's last use.
  if [ "$mode" = apply ] && [ ${#parts[@]} -gt 0 ]; then
    rm -rf -- "${parts[@]}" "$cache/tree-$k".{farm,slot,state,stats,clean,keep,unjudged,job} 2>/dev/null || true
  fi
  exec 20>&-
}

# evict_candidates ROOT NOW: "LASTUSE RANK KIND PATH" lines, oldest first,
# then slots before work directories and seeds before whole caches.
evict_candidates() {
  local root=$1 now=$2 d l k
  {
    for d in "$root"/work/*/ "$root"/seed/*/*/; do
      d=${d%/}
      if [ ! -d "$d" ]; then continue; fi
      case $d in "$root"/work/*) k=work ;; *) k=seed ;; esac
      printf '%s 1 %s %s\n' "$(last_use "$d" "$now")" "$k" "$d"
    done
    for d in "$root"/cache/*/; do
      d=${d%/}
      if [ ! -d "$d" ]; then continue; fi
      printf '%s 2 cache %s\n' "$(last_use "$d" "$now")" "$d"
      for l in "$d"/target-*.lock; do
        k=${l##*/target-}
        k=${k%.lock}
        if [ -e "$l" ] && is_num "$k"; then printf '%s 0 slot %s\n' "$(stamp_of "$l" "$now")" "$l"; fi
      done
    done
  } | LC_ALL=C sort -t ' ' -k1,1n -k2,2n -k3 || true
}

# evict ROOT NOW MODE REPO MAX_DISK MIN_FREE [log [exact]]: while the root is
# over its budget or the disk (or under WSL the Windows drive) is short of
# free space, evict unlocked entries, least recently used first. A figure
# df cannot give (no budget, no free space) demands nothing: read as 0 it
# would empty the root. EVICT_FREED is what this call freed.
evict() {
  local root=$1 now=$2 mode=$3 repo=$4 maxd=$5 minf=$6 log=${7-} exact=${8-}
  local before=$GC_FREED max used free freek dfree rv minfree q need n=0 freed=0
  local kind path cache k listed=''
  EVICT_FREED=0
  max=$(budget_max "$root" "$maxd")
  used=$(dec "$(root_used "$root")")
  freek=$(real_free "$root")
  free=$(dec "$freek")
  dfree=$(wsl_drive_free)
  rv=$(win_reserve_bytes)
  if [ "$mode" != apply ]; then
    used=$((used - before))
    if [ "$used" -lt 0 ]; then used=0; fi
    free=$((free + before))
    if is_num "$dfree"; then dfree=$((10#$dfree + before)); fi
  fi
  minfree=$(dec "$minf")
  if [ "$exact" != exact ]; then
    q=$(real_size "$root")
    if is_num "$q" && [ "$((10#$q / 4))" -lt "$minfree" ]; then minfree=$((10#$q / 4)); fi
  fi
  need=0
  if [ "$max" -gt 0 ]; then need=$((used - max)); fi
  if [ -n "$freek" ] && [ "$((minfree - free))" -gt "$need" ]; then need=$((minfree - free)); fi
  if is_num "$dfree" && [ "$((rv - dfree))" -gt "$need" ]; then need=$((rv - dfree)); fi
  if [ "$need" -le 0 ]; then return 0; fi
  while read -r _ _ kind path; do
    if [ "$freed" -ge "$need" ]; then break; fi
    if [ "$kind" = slot ]; then
      cache=${path%/*}
      k=${path##*/target-}
      k=${k%.lock}
      case "$GC_GONE$GC_PROTECT" in *"|$cache|"*) continue ;; esac
      evict_slot "$cache" "$k" "$now" "$mode" "$repo"
      if [ "$GC_ACTION" = evict ]; then
        freed=$((freed + GC_BYTES))
        n=$((n + 1))
        listed="$listed$cache|$GC_BYTES
"
      fi
      continue
    fi
    case "$GC_GONE$GC_PROTECT" in *"|$path|"*) continue ;; esac
    gc_entry "$kind" "$path" 0 "$now" "$mode" "$repo" evict
    if [ "$GC_ACTION" = evict ]; then
      n=$((n + 1))
      if [ "$kind" = cache ] && [ "$mode" != apply ]; then
        GC_BYTES=$((GC_BYTES - $(slot_bytes_listed "$path" "$listed")))
        if [ "$GC_BYTES" -lt 0 ]; then GC_BYTES=0; fi
      fi
      freed=$((freed + GC_BYTES))
    fi
  done < <(evict_candidates "$root" "$now")
  GC_FREED=$((before + freed))
  EVICT_FREED=$freed
  if [ "$mode" = apply ] && [ "$n" -gt 0 ]; then
    wsl_trim "$root"
    if [ "$log" = log ]; then
      { printf 'yarvo: disk budget: evicted %s entries, freed %s (yarvo used %s of %s, %s free)\n' \
        "$n" "$(human "$freed")" "$(human "$used")" "$(human "$max")" "$(human "$free")" >>"$root/evicted.log"; } 2>/dev/null || true
    fi
  fi
}

# slot_bytes_listed CACHE LISTED: the bytes of CACHE's slots in LISTED.
slot_bytes_listed() {
  local c b sum=0
  while IFS='|' read -r c b; do
    if [ "$c" = "$1" ] && is_num "$b"; then sum=$((sum + 10#$b)); fi
  done <<<"$2"
  printf '%s' "$sum"
}

# mempeaks_reset ROOT MODE REPO OLDER_THAN: forget memory peaks on request.
mempeaks_reset() {
  if [ "$2" != apply ]; then return 0; fi
  if [ -n "$3" ]; then
    if is_record_id "$3"; then rm -f -- "$1/mempeaks/$3"; fi
  elif [ "$4" = 0 ]; then
    rm -rf -- "$1/mempeaks"
  fi
}

# gc ROOT NOW CACHE_TTL ORPHAN_TTL KEPT_TTL MODE REPO OLDER_THAN
#    [MAX_DISK MIN_FREE [log [reserve:WORD]]]
verb_gc() {
  local root now=${2-} cttl=${3-} ottl=${4-} kttl=${5-} mode=${6-} repo=${7-} older=${8-}
  local maxd=${9-} minf=${10-} log=${11-} d ttl w
  for w in "$now" "$cttl" "$ottl" "$kttl"; do
    is_num "$w" || die "gc: bad argument"
  done
  if [ -n "$older" ] && ! is_num "$older"; then die "gc: bad argument"; fi
  root_dir "${1-}"
  root=$ROOT_DIR
  if [ "$mode" = apply ]; then scratch_sweep; fi
  if [ ! -d "$root" ]; then return 0; fi
  wsl_drive_init "$root"
  case ${12-} in reserve:*) WIN_RESERVE=${12#reserve:} ;; esac
  if [ ! -e "$root/.yarvo-root" ]; then
    printf 'yarvo-remote: %s is not marked as yarvo state; gc removes nothing there\n' "$root" >&2
    return 0
  fi
  now=$((10#$now))
  for d in "$root"/work/*/; do
    d=${d%/}
    if [ -e "$d/keep" ]; then ttl=$kttl; else ttl=$ottl; fi
    gc_entry work "$d" "$((10#${older:-$ttl}))" "$now" "$mode" "$repo"
  done
  for d in "$root"/seed/*/*/; do
    gc_entry seed "${d%/}" "$((10#${older:-$cttl}))" "$now" "$mode" "$repo"
  done
  for d in "$root"/cache/*/; do
    gc_entry cache "${d%/}" "$((10#${older:-$cttl}))" "$now" "$mode" "$repo"
  done
  if [ "$mode" = apply ] && [ -d "$root/seed" ]; then
    find "$root/seed" -mindepth 1 -maxdepth 1 -type d -empty -delete 2>/dev/null || true
  fi
  # The note of a receive that was killed at work.
  if [ "$mode" = apply ] && [ -d "$root/work" ]; then
    find "$root/work" -mindepth 1 -maxdepth 1 -type f -name '*.receiving' -mmin +1440 -delete 2>/dev/null || true
  fi
  if is_num "$minf"; then
    if ! is_num "$maxd"; then maxd=0; fi
    evict "$root" "$now" "$mode" "$repo" "$maxd" "$minf" "$log"
  fi
  mempeaks_reset "$root" "$mode" "$repo" "$older"
  # A stale footprint holds its repository back from this host; the client's
  # hints name `gc --repo ID` as the way to forget it.
  if [ "$mode" = apply ] && [ -n "$repo" ] && is_record_id "$repo"; then
    rm -f -- "$root/footprints/$repo"
  fi
}

# footprint_to VAR ROOT ID: VAR becomes the recorded footprint, 0 when
# none.
footprint_to() {
  first_digits_to "$1" "$2/footprints/$3"
}

# footprint_of ROOT ID: the same, printed.
footprint_of() {
  first_digits_line "$1/footprints/$2"
}

# footprint_measure CACHE SLOT: what one slot of a repository takes on disk
# with the shared compiler caches.
footprint_measure() {
  local c=$1 k=$2 p
  local -a parts=()
  for p in "$c/tree-$k" "${CARGO_TARGET_DIR:-$c/target-$k}" "$c/sccache" "$c/ccache" "$c/cpm"; do
    if [ -e "$p" ]; then parts+=("$p"); fi
  done
  if [ ${#parts[@]} -eq 0 ]; then
    printf 0
    return 0
  fi
  du_bytes "${parts[@]}"
}

# write_record FILE TEXT: replace FILE through a temporary sibling; a
# failure leaves the old record and no stray file.
write_record() {
  local tmp="$1.tmp.$$"
  if { { [ -d "${1%/*}" ] || mkdir -p -- "${1%/*}"; } && printf '%s' "$2" >"$tmp" && mv -f -- "$tmp" "$1"; } 2>/dev/null; then
    return 0
  fi
  rm -f -- "$tmp" 2>/dev/null || true
}

# footprint_record ROOT ID BYTES: a footprint only grows.
footprint_record() {
  if ! is_record_id "$2" || ! is_num "$3" || [ "$((10#$3))" -le 0 ]; then return 0; fi
  if [ "$((10#$3))" -le "$(footprint_of "$1" "$2")" ]; then return 0; fi
  write_record "$1/footprints/$2" "$((10#$3))
"
}

# mempeak_record ROOT ID BYTES: keep the peaks of the last runs.
mempeak_record() {
  local f="$1/mempeaks/$2" l lines='' skip
  local -a peaks=()
  if ! is_record_id "$2" || ! is_num "$3" || [ "$((10#$3))" -le 0 ]; then return 0; fi
  # The shell's own reads: this runs after every job that was sampled.
  if [ -r "$f" ]; then
    { while IFS= read -r l || [ -n "$l" ]; do
      if is_num "$l"; then peaks[${#peaks[@]}]=$l; fi
    done <"$f"; } 2>/dev/null || true
  fi
  peaks[${#peaks[@]}]=$((10#$3))
  skip=$((${#peaks[@]} - MEMPEAK_RUNS))
  for l in "${peaks[@]}"; do
    if [ "$skip" -gt 0 ]; then
      skip=$((skip - 1))
      continue
    fi
    lines="$lines$l
"
  done
  write_record "$f" "$lines"
}

# gib_up BYTES: whole GiB, rounded up.
gib_up() {
  printf '%s' "$((($(dec "$1") + 1073741823) / 1073741824))"
}

# memory_report ROOT REPO_ID WORK RC: record the job's memory peak and say
# so plainly when the kernel killed it for memory.
memory_report() {
  local peak=0 killed=0 total f v
  # A scope's own last reading (launch_scoped) may top the watchdog's.
  for f in "$3/mempeak" "$3/scope.peak"; do
    v=
    if [ -r "$f" ]; then IFS= read -r v <"$f" 2>/dev/null || true; fi
    if is_num "$v" && [ "$((10#$v))" -gt "$peak" ]; then peak=$((10#$v)); fi
  done
  if [ -e "$3/oom" ]; then
    killed=1
  elif [ "$4" = 137 ] && [ ! -e "$3/lost" ] &&
    (bounded_for 3 dmesg </dev/null 2>/dev/null || true) | tail -n 200 |
    grep -qiE 'out of memory: kill|oom-kill|killed process'; then
    killed=1
  fi
  if [ "$killed" = 1 ]; then
    mempeak_record "$1" "$2" "$((peak + peak / 4))"
    total=$(dec "$(meminfo MemTotal)")
    printf 'yarvo: this host ran out of memory: the kernel killed a process of the job (measured peak %s of %s total). Run it on another host (--host), ask for more memory (--needs mem>=%sG), run fewer jobs at once (CARGO_BUILD_JOBS=2, nextest -j 2), or give the helper more memory (yarvo-setup tune on WSL helpers).\n' \
      "$(human "$peak")" "$(human "$((total * 1024))")" "$(gib_up "$((peak + peak / 4))")" >&2 || true
  else
    mempeak_record "$1" "$2" "$peak"
  fi
}

# make_room ROOT CACHE SLOT REPO_ID ROOM MAX_DISK: before the job, evict
# idle entries until the repository's recorded footprint fits. The run sets
# GC_PROTECT to its own work directory, seed and cache around this call.
# The eviction's lines are left out of the job's output: the note says
# what was freed.
make_room() {
  local fp own need free margin
  if [ -z "$5" ]; then return 0; fi
  footprint_to fp "$1" "$4"
  if [ "$fp" = 0 ]; then return 0; fi
  room_margin_to margin "$5" "$fp"
  need=$((fp + margin))
  # What the slot holds already only lowers the need: with room for all of
  # it, the slot and the compiler caches need not be walked to measure it.
  real_free_to free "$1"
  if ! is_num "$free" || [ "$((10#$free))" -ge "$need" ]; then return 0; fi
  own=$(footprint_measure "$2" "$3")
  need=$((need - own))
  if [ "$need" -le 0 ] || [ "$((10#$free))" -ge "$need" ]; then return 0; fi
  evict "$1" "$(date +%s)" apply '' "$(dec "$6")" "$need" '' exact >/dev/null
  printf 'yarvo: this repository needs about %s on this host and %s was free; the disk budget freed %s first\n' \
    "$(human "$need")" "$(human "$free")" "$(human "$EVICT_FREED")" >&2 || true
}

# drive_guard ROOT MAX_DISK MIN_FREE: under WSL, refuse to start while the
# Windows drive stays below its reserve after evicting idle entries.
drive_guard() {
  local rv free0 free1
  # No Windows drive or no reserve: nothing to guard (and no process).
  if [ -z "$WSL_LETTER" ] || [ -z "$WIN_RESERVE" ]; then return 0; fi
  rv=$(win_reserve_bytes)
  if [ "$rv" = 0 ]; then return 0; fi
  free0=$(wsl_drive_free)
  if ! is_num "$free0" || [ "$((10#$free0))" -ge "$rv" ]; then return 0; fi
  evict "$1" "$(date +%s)" apply '' "$(dec "$2")" "$(dec "$3")" '' exact >/dev/null
  wsl_trim "$1"
  free1=$(dec "$(wsl_drive_free)")
  if [ "$free1" -ge "$rv" ]; then
    printf 'yarvo: the Windows drive %s: held %s free, below its reserve of %s; evicted %s of idle caches and it is above the reserve again\n' \
      "$WSL_LETTER" "$(human "$free0")" "$(human "$rv")" "$(human "$EVICT_FREED")" >&2 || true
    return 0
  fi
  printf 'yarvo: refusing to run: the Windows drive %s: (%s) has %s free, below its reserve of %s kept for Windows and WSL itself; evicting idle caches freed %s inside WSL, which a WSL virtual disk may not return to the drive until it is sparse and trimmed (yarvo doctor says how). Free space on %s:, or run on another host.\n' \
    "$WSL_LETTER" "$WSL_SRC" "$(human "$free1")" "$(human "$rv")" "$(human "$EVICT_FREED")" "$WSL_LETTER" >&2 || true
  return 1
}

# disk_full_note ROOT CACHE SLOT REPO_ID ROOM MAX_DISK MIN_FREE: after a
# failed job on a nearly full disk, say how much the repository needs.
disk_full_note() {
  local free total need
  free=$(real_free "$1")
  total=$(real_size "$1")
  if ! is_num "$free" || ! is_num "$total"; then return 0; fi
  free=$((10#$free))
  total=$((10#$total))
  if [ "$free" -ge 1073741824 ] && [ "$((free * 50))" -ge "$total" ]; then return 0; fi
  footprint_record "$1" "$4" "$(footprint_measure "$2" "$3")"
  need=$(footprint_of "$1" "$4")
  need=$((need + $(room_margin "${5:-1073741824:10}" "$need")))
  evict "$1" "$(date +%s)" apply '' "$(dec "$6")" "$(dec "$7")" '' >/dev/null
  printf 'yarvo: this host ran out of disk (%s free of %s). This repository needs at least %s here; the disk budget freed %s afterwards. Run it again with --needs disk>=%sG, or on another host.\n' \
    "$(human "$free")" "$(human "$total")" "$(human "$need")" "$(human "$EVICT_FREED")" "$(gib_up "$need")" >&2 || true
}

# purge ROOT: remove all of the tool's state, keeping foreign files (and so
# the root that holds them).
verb_purge() {
  local root l c s e rc
  root_dir "${1-}"
  root=$ROOT_DIR
  if [ ! -d "$root" ]; then
    printf 'absent\n'
    return 0
  fi
  if [ ! -e "$root/.yarvo-root" ]; then die "$root is not marked as yarvo state; not removing it"; fi
  for l in "$root"/work/*/lock "$root"/cache/*/target-*.lock; do
    if [ ! -e "$l" ]; then continue; fi
    rc=0
    flock -w "$PURGE_WAIT" "$l" true </dev/null >/dev/null 2>&1 || rc=$?
    if [ "$rc" = 1 ]; then die "a yarvo run is in progress on this host; try again when it ends"; fi
  done
  for c in "$root"/cache/*/; do
    c=${c%/}
    if [ ! -d "$c" ]; then continue; fi
    s=
    if declare -F sccache_socket >/dev/null; then s=$(sccache_socket "$c"); fi
    if [ -n "$s" ] && [ -S "$s" ]; then
      SCCACHE_SERVER_UDS=$s bounded sccache --stop-server </dev/null >/dev/null 2>&1 || true
    fi
  done
  for e in work seed cache gpu footprints mempeaks gc.lock evicted.log wsl-drive; do
    rm -rf -- "${root:?}/$e"
  done
  rm -f -- "$root/.yarvo-root"
  rmdir -- "$root" 2>/dev/null || true
  printf 'removed\n'
}

# ---------------------------------------------------------------------------
# Seeds: ROOT/seed/<repository id>/<work-tree id>, locked on descriptor 8.

# case_insensitive ROOT: whether the file system under ROOT ignores case:
# whether the lower-case name of a fresh file names that same file. mktemp
# gives a name no one else could have planted in a shared directory.
case_insensitive() {
  local d p q
  near_dir_to d "$1"
  p=$(mktemp "${d%/}/.yarvo-Case-XXXXXXXXXX" 2>/dev/null) || return 1
  ascii_lower q "${p##*/}"
  q="${p%/*}/$q"
  if [ "$p" -ef "$q" ]; then
    rm -f -- "$p"
    return 0
  fi
  rm -f -- "$p"
  return 1
}

# case_clashes GONE: reads newline-separated names (archive members and the
# tree's files) on stdin and prints "  A  and  B" for every name whose
# lower-case form an earlier name already had. Names listed in the file GONE
# (about to be deleted) do not count.
case_clashes() {
  awk -v gone="$1" 'BEGIN { while ((getline l < gone) > 0) g[l] = 1 } !($0 in g)' |
    sed 's:/$::' | LC_ALL=C sort -u |
    awk '{ k = tolower($0); if (k in first) { if (first[k] != $0) printf "  %s  and  %s\n", first[k], $0 } else first[k] = $0 }'
}

# safe_paths: drop absolute paths and paths with a ".." component from a
# NUL-separated list, so nothing outside the tree is touched.
safe_paths() {
  grep -z -v -E '^/|(^|/)\.\.(/|$)' || true
}

# parent_dirs: every directory above the NUL-separated relative paths on
# stdin, once each, in byte order, so a parent comes before its children.
# Two processes however deep the paths go: sed strips one name after
# another and prints each directory it leaves.
parent_dirs() {
  sed -z -n -e ':a' -e 's:/[^/]*$::' -e 'T' -e 'p' -e 'ba' | LC_ALL=C sort -z -u
}

# unlink_link_parents TREE SCRATCH LIST...: remove every symbolic link of
# TREE that stands where a parent directory of a path of the lists must be;
# tar, cp and rm would otherwise write or delete through it, outside the
# tree. Parents are looked at before their children, so no test looks
# through a link. Missing lists count as empty; with nothing listed (an
# unchanged tree) no process starts.
unlink_link_parents() {
  local tree=$1 s=$2 f d
  local -a lists=()
  shift 2
  for f in "$@"; do
    if [ -s "$f" ]; then lists+=("$f"); fi
  done
  if [ ${#lists[@]} -eq 0 ]; then return 0; fi
  # Through a file, not a process substitution: a failed listing must fail
  # the verb, not leave a link standing.
  cat -- "${lists[@]}" | safe_paths | parent_dirs >"$s.dirs"
  while IFS= read -r -d '' d; do
    if [ -L "$tree/$d" ]; then rm -f -- "$tree/$d"; fi
  done <"$s.dirs"
  rm -f -- "$s.dirs"
}

# has_links TREE: whether TREE holds a symbolic link anywhere.
has_links() {
  [ -n "$(find "$1" -type l -print -quit 2>/dev/null || true)" ]
}

# tar_members ARCHIVE: the member names of ARCHIVE, NUL-separated. GNU tar
# escapes what a line could not carry; only those names need decoding.
tar_members() {
  local l
  LC_ALL=C tar --quoting-style=escape -t -f "$1" >"$1.names"
  { grep -v -F "\\" "$1.names" || true; } | tr '\n' '\0'
  { grep -F "\\" "$1.names" || true; } | while IFS= read -r l; do printf '%b\0' "$l"; done
  rm -f -- "$1.names"
}

# no_members ARCHIVE: whether ARCHIVE starts with the zero block that ends
# an archive, so it holds no member (a header starts with the member's
# name, never empty): a sync with nothing to send. No process.
no_members() {
  local c=x
  IFS= read -r -d '' -n 1 c <"$1" && [ -z "$c" ]
}

# seed_from_sibling SEED_DIR: start a seed as a hard-link copy of the tree of
# the sibling (same repository) whose label was written last. The new seed's
# change log starts empty. Writers only ever unlink and re-create files, so
# sharing inodes never lets one seed change another.
seed_from_sibling() {
  local sd=$1 line m cand pick=
  while IFS= read -r -d '' line; do
    m=${line#* }
    cand=${m%/meta.json}
    if [ -z "$pick" ] && [ "$cand" != "$sd" ] && [ -d "$cand/tree" ]; then pick=$cand; fi
  done < <(find "${sd%/*}" -mindepth 2 -maxdepth 2 -name meta.json -type f -printf '%T@ %p\0' 2>/dev/null |
    LC_ALL=C sort -z -r -n)
  if [ -z "$pick" ]; then return 0; fi
  lock_dir 6 "$pick" -s
  if [ -d "$pick/tree" ]; then
    rm -rf -- "$sd/tree.new"
    cp -al -- "$pick/tree" "$sd/tree.new"
    new_generation >"$sd/generation"
    mv -- "$sd/tree.new" "$sd/tree"
  fi
  exec 6>&-
}

verb_ping() {
  printf 'yarvo-remote ok\n'
}

# manifest ROOT SEED: the generation record, then one record per file and
# link of the seed tree; nothing when the seed has no tree.
verb_manifest() {
  local root sd
  check_seed manifest "${2-}"
  root_dir "${1-}"
  root=$ROOT_DIR
  mark_root "$root"
  sd="$root/seed/$2"
  if [ -d "$sd/tree" ]; then
    lock_dir 8 "$sd" -s
  else
    lock_dir 8 "$sd" -x
    if [ ! -d "$sd/tree" ] && [ ! -e "$sd/fresh" ]; then seed_from_sibling "$sd"; fi
    flock -s 8
  fi
  if [ ! -d "$sd/tree" ]; then return 0; fi
  read_generation "$sd"
  printf 'G\t0\t0\t0\t\t%s\0' "$GEN"
  find "$sd/tree" -mindepth 1 \( -type f -o -type l \) -printf '%y\t%s\t%T@\t%m\t%l\t%P\0'
}

# hashes ROOT SEED: SHA-256 records of the listed paths that are readable
# files of the tree. The lock is held for this call only.
verb_hashes() {
  local root sd
  check_seed hashes "${2-}"
  root_dir "${1-}"
  root=$ROOT_DIR
  sd="$root/seed/$2"
  lock_dir 8 "$sd" -s
  if [ ! -d "$sd/tree" ]; then
    cat >/dev/null
    return 0
  fi
  (cd "$sd/tree" && xargs -0 -r sha256sum -z -- 2>/dev/null) || true
}

# store_list VERB ROOT SEED ATTEMPT: keep stdin as VERB.ATTEMPT in the seed;
# only the receive of the same attempt applies it.
store_list() {
  local root sd
  is_id "${4-}" || die "$1: bad attempt id"
  check_seed "$1" "${3-}"
  root_dir "${2-}"
  root=$ROOT_DIR
  mark_root "$root"
  sd="$root/seed/$3"
  lock_dir 8 "$sd" -x
  cat >"$sd/$1.$4"
}

verb_deletions() {
  store_list deletions "$@"
}

verb_changes() {
  store_list changes "$@"
}

# times ROOT SEED ATTEMPT: "TIME<TAB>PATH" records, sorted by TIME, of files
# whose content the client found equal to its own under another time stamp;
# the receive of the same attempt gives them that time.
verb_times() {
  store_list times "$@"
}

# apply_times TREE LIST: give each file of TREE named in LIST (the records of
# the times verb) its time stamp, one touch per distinct time, so the next
# listing finds it equal by time instead of comparing it by content again.
# Only a file no other tree shares by hard link (a sibling seed, a run's
# snapshot) is touched: writers never change a shared file in place. Links,
# directories and paths outside the tree are left alone; links standing
# where a parent directory must be are gone already (unlink_link_parents).
apply_times() (
  local rec t p cur='' list=$2
  local -A single=()
  local -a group=()
  case $list in /*) ;; *) list=$PWD/$list ;; esac
  cd -- "$1" || return 0
  while IFS= read -r -d '' rec; do
    # The raw mode, not stat's file type name, which follows the locale.
    case $rec in $'1\t8'[0-9a-f][0-9a-f][0-9a-f]$'\t'*) single[${rec#*$'\t'*$'\t'}]=1 ;; esac
  done < <(sed -z 's/^[^\t]*\t//' -- "$list" | safe_paths | { xargs -0 -r stat --printf '%h\t%f\t%n\0' -- 2>/dev/null || true; })
  while IFS= read -r -d '' rec; do
    t=${rec%%$'\t'*}
    p=${rec#*$'\t'}
    case $t in '' | *[!0-9.]* | .* | *.*.*) continue ;; esac
    if [ -z "${single[$p]-}" ]; then continue; fi
    if [ "$t" != "$cur" ] || [ ${#group[@]} -ge 2000 ]; then
      if [ ${#group[@]} -gt 0 ]; then touch -h -c -d "@$cur" -- "${group[@]}" || true; fi
      group=()
      cur=$t
    fi
    group+=("$p")
  done <"$list"
  if [ ${#group[@]} -gt 0 ]; then touch -h -c -d "@$cur" -- "${group[@]}" || true; fi
)

# receive ROOT SEED META_B64 GENERATION RUN_ID WORK_META_B64 KEEP ATTEMPT
# [EMPTY]: apply this attempt's lists and the tar stream on stdin to the seed,
# all under its exclusive lock; with RUN_ID also cut the run's work
# directory. EMPTY "1": the client sends no file and so no archive; its input
# is not looked at. Most syncs of a run send nothing.
verb_receive() {
  local root sd seed=${2-} meta=${3-} want=${4-} run_id=${5-} wmeta=${6-} keep=${7-}
  local attempt=${8-} empty=${9-} seq=0 spool='' gone clashes wd f deleted=0 moved=0 listed=0 sent='' got ids=''
  check_seed receive "$seed"
  if [ -n "$run_id" ] && ! is_id "$run_id"; then die "receive: bad run id"; fi
  # Who holds the connection, while it surely does.
  if [ -n "$run_id" ]; then
    session_ids
    ids=$SESSION_IDS
  fi
  root_dir "${1-}"
  root=$ROOT_DIR
  mark_root "$root"
  sd="$root/seed/$seed"
  lock_dir 8 "$sd" -x
  GEN=
  if [ -d "$sd/tree" ]; then read_generation "$sd"; fi
  if [ -n "$attempt" ] && ! is_id "$attempt"; then die "receive: bad attempt id"; fi
  if [ "$GEN" != "$want" ]; then
    rm_existing "$sd"/deletions.* "$sd"/changes.* "$sd"/times.*
    printf 'yarvo-remote: seed changed (have "%s", expected "%s")\n' "$GEN" "$want" >&2
    cat >/dev/null
    exit 75
  fi
  # The run's note that its receive is at work: a discard that comes
  # meanwhile removes it, and what this receive makes goes then. The run
  # removes it with its work directory; an exit on the way removes both.
  if [ -n "$run_id" ]; then
    RUN_WD="$root/work/$run_id"
    RUN_TIDY=1
    if [ ! -d "$root/work" ]; then mkdir -p -- "$root/work"; fi
    : >"$RUN_WD.receiving"
  fi
  if [ ! -d "$sd/tree" ]; then
    mkdir -p -- "$sd/tree"
    new_generation >"$sd/generation"
    read_generation "$sd"
    moved=1
  fi

  # Only new names can clash: an archive without any needs no probe.
  if [ "$empty" != 1 ] && case_insensitive "$root"; then
    spool="$sd/incoming.tar"
    cat >"$spool"
    gone="$sd/gone.$RANDOM"
    : >"$gone"
    if [ -n "$attempt" ] && [ -f "$sd/deletions.$attempt" ]; then
      tr '\0' '\n' <"$sd/deletions.$attempt" >"$gone"
    fi
    clashes=$({
      tar --quoting-style=literal -t -f "$spool"
      find "$sd/tree" -mindepth 1 \( -type f -o -type l \) -printf '%P\n'
    } | case_clashes "$gone")
    rm -f -- "$gone"
    if [ -n "$clashes" ]; then
      rm -f -- "$spool" "$sd"/deletions.* "$sd"/changes.* "$sd"/times.*
      {
        printf "yarvo-remote: this repository has paths that differ only in case, and this host's file system ignores case:\n"
        printf '%s\n' "$clashes"
        printf 'yarvo-remote: next: use a host with a case-sensitive file system (set remote_root there), or rename one of each pair\n'
      } >&2
      exit 76
    fi
  fi

  b64_to "$sd/meta.json" "$meta"
  # Blank while the tree may change: a receive cut short leaves no version
  # that a slot could take for its own.
  VER=
  if [ -f "$sd/version" ]; then IFS= read -r VER <"$sd/version" || true; fi
  : >"$sd/version"
  snapshots_due "$root" "$seed" "$VER"

  # The archive's own names decide which links are in the way, with or
  # without this attempt's lists; a tree without links needs no look, nor
  # does a sync with neither names nor lists.
  if [ -n "$attempt" ]; then
    for f in "$sd/deletions.$attempt" "$sd/changes.$attempt" "$sd/times.$attempt"; do
      if [ -s "$f" ]; then listed=1; fi
    done
  fi
  if { [ "$empty" != 1 ] || [ "$listed" = 1 ]; } && has_links "$sd/tree"; then
    if [ "$empty" = 1 ]; then
      : >"$sd/members"
    else
      if [ -z "$spool" ]; then
        spool="$sd/incoming.tar"
        cat >"$spool"
      fi
      if no_members "$spool"; then : >"$sd/members"; else tar_members "$spool" >"$sd/members"; fi
    fi
    if [ -n "$attempt" ]; then
      if [ -f "$sd/times.$attempt" ]; then
        sed -z 's/^[^\t]*\t//' -- "$sd/times.$attempt" >"$sd/timed"
        unlink_link_parents "$sd/tree" "$sd/links" "$sd/members" "$sd/deletions.$attempt" "$sd/changes.$attempt" \
          "$sd/timed"
        rm -f -- "$sd/timed"
      else
        unlink_link_parents "$sd/tree" "$sd/links" "$sd/members" "$sd/deletions.$attempt" "$sd/changes.$attempt"
      fi
    else
      unlink_link_parents "$sd/tree" "$sd/links" "$sd/members"
    fi
    rm -f -- "$sd/members"
  fi
  if [ -n "$attempt" ] && [ -f "$sd/deletions.$attempt" ]; then
    # A listed directory (a stale list) is left alone, like a missing path.
    safe_paths <"$sd/deletions.$attempt" | (cd "$sd/tree" && xargs -0 -r rm -f -- 2>/dev/null) || true
    deleted=1
  fi
  if [ "$deleted" = 1 ] || { [ -n "$attempt" ] && [ -f "$sd/changes.$attempt" ]; }; then moved=1; fi
  rm_existing "$sd"/deletions.*

  if [ ! -d "$sd/changes" ]; then mkdir -- "$sd/changes"; fi
  if [ -f "$sd/seq" ]; then IFS= read -r seq <"$sd/seq" || true; fi
  case $seq in '' | *[!0-9]*) seq=0 ;; esac
  seq=$((10#$seq))
  if [ -n "$attempt" ] && [ -f "$sd/changes.$attempt" ]; then
    seq=$((seq + 1))
    sent=$sd/changes/$seq
    mv -f -- "$sd/changes.$attempt" "$sd/changes/$seq"
    printf '%s' "$seq" >"$sd/seq"
    set -- "$sd/changes"/*
    if [ $# -gt 64 ]; then
      find "$sd/changes" -mindepth 1 -maxdepth 1 -printf '%f\n' | awk '/^[0-9]+$/' |
        LC_ALL=C sort -n | head -n -64 | (cd "$sd/changes" && xargs -r rm -f --)
    fi
  fi
  rm_existing "$sd"/changes.* "$sd/fresh"

  # The files take the modes the job's own would get; the private root
  # above the seed keeps them from other accounts.
  umask "$LOGIN_UMASK"
  : >"$sd/extracted"
  if [ "$empty" = 1 ]; then
    # A session hands the input over as a file: nothing to drain there.
    if [ ! -f /dev/stdin ]; then cat >/dev/null; fi
  elif [ -n "$spool" ]; then
    if ! no_members "$spool"; then
      tar -C "$sd/tree" -x -v --index-file="$sd/extracted" -f - --unlink-first --recursive-unlink --no-same-owner \
        --no-same-permissions --warning=no-timestamp <"$spool"
    fi
    rm -f -- "$spool"
  else
    tar -C "$sd/tree" -x -v --index-file="$sd/extracted" -f - --unlink-first --recursive-unlink --no-same-owner \
      --no-same-permissions --warning=no-timestamp
    cat >/dev/null
  fi
  umask 077
  # tar takes a stream that stops between two members for a whole one, as
  # when the client was stopped or its connection dropped mid-transfer:
  # fewer members than the client listed as sent is a cut archive, refused
  # before anything (a version, the run's directory) tells it is complete.
  if [ "$empty" != 1 ] && [ -n "$sent" ]; then
    got=$(($(wc -l <"$sd/extracted")))
    if [ "$got" -lt "$(tr -cd '\0' <"$sent" | wc -c)" ]; then
      die "receive: the archive ended early ($got of the listed files came)"
    fi
  fi
  # New times are a change a slot must take on too, though no byte moved.
  if [ -n "$attempt" ] && [ -f "$sd/times.$attempt" ]; then
    apply_times "$sd/tree" "$sd/times.$attempt"
    if [ -s "$sd/times.$attempt" ]; then moved=1; fi
  fi
  rm_existing "$sd"/times.*
  # Only deletions leave directories empty; without them the sweep would
  # walk the whole tree for nothing on every sync.
  if [ "$deleted" = 1 ]; then find "$sd/tree" -mindepth 1 -type d -empty -delete; fi
  # The tree's version names its content: a new one whenever this receive
  # may have changed a file (a new tree, a list applied, an archive with
  # members), so a slot reconciled from it knows without a walk whether the
  # seed moved since. No process on an unchanged tree.
  if [ -z "$VER" ] || [ "$moved" = 1 ] || [ -s "$sd/extracted" ]; then
    now_secs VER
    VER="$GEN.$seq.$VER.$$.$RANDOM$RANDOM"
  fi
  printf '%s\n' "$VER" >"$sd/version"
  : >"$sd/extracted"

  if [ -n "$run_id" ]; then
    wd="$root/work/$run_id"
    # The run's scratch directories come in the same process.
    mkdir -p -- "$wd/tmp" "$wd/reconcile"
    # Both without the process of a $( ).
    proc_start_to f "$$"
    printf '%s %s\n' "$$" "$f" >"$wd/creator"
    uptime_secs_to f
    printf '%s\n' "$f" >"$wd/born"
    b64_to "$wd/meta.json" "$wmeta"
    if [ "$keep" = 1 ]; then : >"$wd/keep"; fi
    printf '%s' "$seed" >"$wd/seed"
    printf '%s %s' "$GEN" "$seq" >"$wd/seqinfo"
    printf '%s\n' "$VER" >"$wd/seedver"
    snapshot_clear "$wd"
    # The snapshot is cut when something will read it: by the run, unless
    # its slot already holds this version, or by the next receive that may
    # change the seed before that (snapshots_due).
    printf '%s' "$seed" >"$wd/lazy"
    # A client that went while this receive worked (a Ctrl-C), or that
    # discarded the run meanwhile (its note gone), starts no run in it.
    if [ ! -e "$wd.receiving" ] || ! session_alive "$ids"; then remove_work "$wd"; fi
    RUN_TIDY=
  fi
}

# snapshots_due ROOT SEED VERSION: before the seed may change, under its
# exclusive lock: the snapshot of every synced run of SEED still waiting for
# one, while the seed still holds that run's version; a run whose version is
# gone has nothing left to cut from and finds so itself.
snapshots_due() {
  local wd key ver
  for wd in "$1/work"/*/lazy; do
    if [ ! -f "$wd" ]; then continue; fi
    wd=${wd%/lazy}
    key='' ver=''
    IFS= read -r key <"$wd/lazy" || true
    if [ "$key" != "$2" ] || [ -z "$3" ]; then continue; fi
    if [ -f "$wd/seedver" ]; then IFS= read -r ver <"$wd/seedver" || true; fi
    if [ "$ver" = "$3" ]; then snapshot_cut "$wd" "$1/seed/$2"; fi
  done
}

# snapshot_clear WORK: an earlier snapshot in the work directory goes. A
# fresh work directory (the usual case) has nothing to clear: no process.
snapshot_clear() {
  if [ -e "$1/changes" ] || [ -e "$1/tree" ] || [ -L "$1/changes" ] || [ -L "$1/tree" ]; then
    rm -rf -- "$1/changes" "$1/tree"
  fi
}

# work_synced WORK: whether a receive left WORK its snapshot, or the note
# that it is still to be cut.
work_synced() {
  [ -d "$1/tree" ] || [ -f "$1/lazy" ]
}

# snapshot_cut WORK SEED_DIR: the run's snapshot of the seed's tree and change
# log, hard links made under the seed's lock (held by the caller).
snapshot_cut() {
  snapshot_clear "$1"
  cp -al -- "$2/changes" "$2/tree" "$1/"
  rm -f -- "$1/lazy"
}

# snapshot_take WORK ROOT [SLOT CONFIG]: the run's snapshot for a work
# directory whose receive left it uncut, under the seed's shared lock; with
# SLOT, none when the slot already holds the seed at the run's version
# (SLOT_CURRENT becomes 1), and the note is emptied so no receive cuts one
# later (no process, unlike removing it). Fails when the seed no longer
# holds that version.
snapshot_take() {
  local wd=$1 key='' ver='' now='' sd
  SLOT_CURRENT=
  if [ ! -f "$wd/lazy" ]; then return 0; fi
  IFS= read -r key <"$wd/lazy" || true
  if [ -f "$wd/seedver" ]; then IFS= read -r ver <"$wd/seedver" || true; fi
  case $key in '' | *[!./_$ID_CHARS]* | .. | ../* | */../* | */..) return 1 ;; esac
  sd="$2/seed/$key"
  if [ -z "$ver" ] || [ ! -d "$sd/tree" ]; then return 1; fi
  lock_dir 8 "$sd" -s
  if [ -f "$sd/version" ]; then IFS= read -r now <"$sd/version" || true; fi
  if [ "$now" != "$ver" ]; then
    exec 8>&-
    return 1
  fi
  if [ -n "${3-}" ] && slot_current "$3" "$wd" "$key" "$4"; then
    SLOT_CURRENT=1
    : >"$wd/lazy"
  else
    snapshot_cut "$wd" "$sd"
  fi
  exec 8>&-
}

# ---------------------------------------------------------------------------
# Build slots: ROOT/cache/<repository id>/tree-<k>, locked on descriptor 7.

# One record of a file or link as find prints it: type, size, time, mode,
# link target and path, SOH-separated and NUL-ended. Records are compared
# whole, so a change in any field makes the path a candidate.
SLOT_REC='%y\001%s\001%T@\001%m\001%l\001%P\0'

# rec_paths: the paths of NUL-ended records on stdin.
rec_paths() {
  sed -z 's/^\([^\x01]*\x01\)\{5\}//'
}

# nul_count FILE: how many NUL-ended items FILE holds.
nul_count() {
  grep -z -c '' <"$1" || true
}

# glob_escape TEXT: sets GLOB to TEXT with glob characters escaped, so a
# find pattern built from it matches only TEXT itself.
glob_escape() {
  local s=$1 c
  GLOB=
  while [ -n "$s" ]; do
    c=${s:0:1}
    s=${s:1}
    case $c in
    \* | \? | \[ | \] | \\) GLOB="$GLOB\\$c" ;;
    *) GLOB=$GLOB$c ;;
    esac
  done
}

# farm_list FARM SCRATCH: the snapshot's records, sorted, to SCRATCH/farm.rec,
# and in the same walk its marker files (outside node_modules and .git) to
# SCRATCH/markers for the keep set.
farm_list() {
  local g
  glob_escape "$1"
  g=$GLOB
  LC_ALL=C find "$1" -mindepth 1 \( -type f -o -type l \) -printf "$SLOT_REC" -type f \
    \( -name package.json -o -name pyproject.toml -o -name 'requirements*.txt' \
    -o -name CMakeLists.txt -o -name pom.xml -o -name build.gradle -o -name build.gradle.kts \) \
    ! -path "$g/node_modules/*" ! -path "$g/*/node_modules/*" ! -path "$g/.git/*" ! -path "$g/*/.git/*" \
    -fprintf "$2/markers" '%P\0' | LC_ALL=C sort -z >"$2/farm.rec"
}

# keep_entries SCRATCH KEEP_B64: the keep set as NUL-ended entries: what the
# project's marker files (SCRATCH/markers, from farm_list) say is built or
# downloaded next to them, then the configured entries. "/x" is a path glob
# under the slot, "x" a name glob.
keep_entries() {
  local rcn=$1 p pre e
  shift
  while IFS= read -r -d '' p; do
    pre=/
    case $p in */*)
      glob_escape "${p%/*}"
      pre="/$GLOB/"
      ;;
    esac
    case ${p##*/} in
    package.json) printf '%s\0' node_modules "$pre.next" "$pre.nuxt" ;;
    pyproject.toml | requirements*.txt)
      printf '%s\0' __pycache__ "$pre.venv" "${pre}venv" "$pre.tox" "$pre.nox" \
        "$pre.pytest_cache" "$pre.mypy_cache" "$pre.ruff_cache"
      ;;
    CMakeLists.txt) printf '%s\0' "${pre}build" "${pre}cmake-build-*" ;;
    pom.xml) printf '%s\0' "${pre}target" ;;
    build.gradle | build.gradle.kts) printf '%s\0' "$pre.gradle" "${pre}build" ;;
    esac
  done <"$rcn/markers"
  if [ -n "$1" ]; then
    b64_to "$rcn/keep.cfg" "$1"
    while IFS= read -r e || [ -n "$e" ]; do
      e=${e%$'\r'}
      case $e in '' | *[!$' \t']*) ;; *) continue ;; esac
      if [ -z "$e" ]; then continue; fi
      e=${e#./}
      case $e in /*) ;; */*) e="/$e" ;; esac
      printf '%s\0' "$e"
    done <"$rcn/keep.cfg"
  fi
}

# keep_prune SLOT ENTRIES: sets PRUNE to find words that skip what the keep
# set matches under SLOT (nothing when the set is empty).
keep_prune() {
  local e
  PRUNE=()
  glob_escape "$1"
  while IFS= read -r -d '' e; do
    if [ ${#PRUNE[@]} -gt 0 ]; then PRUNE+=(-o); fi
    case $e in
    /*) PRUNE+=(-path "$GLOB$e") ;;
    *) PRUNE+=(-name "$e") ;;
    esac
  done <"$2"
  if [ ${#PRUNE[@]} -gt 0 ]; then PRUNE=(\( "${PRUNE[@]}" \) -prune -o); fi
}

# slot_list SLOT [TOUCHED]: the records of SLOT outside the keep set,
# sorted; with TOUCHED, in the same walk, the regular files whose status
# changed after the last reconcile (SINCE, from slot_since) go there.
slot_list() {
  if [ -n "${2-}" ] && [ ${#SINCE[@]} -gt 0 ]; then
    LC_ALL=C find "$1" -mindepth 1 ${PRUNE[@]+"${PRUNE[@]}"} \( -type f -o -type l \) -printf "$SLOT_REC" \
      -type f "${SINCE[@]}" -fprintf "$2" '%P\0' | LC_ALL=C sort -z
    return
  fi
  if [ -n "${2-}" ]; then : >"$2"; fi
  LC_ALL=C find "$1" -mindepth 1 ${PRUNE[@]+"${PRUNE[@]}"} \( -type f -o -type l \) -printf "$SLOT_REC" |
    LC_ALL=C sort -z
}

# slot_since SLOT: sets SINCE to the find test for a status change after
# SLOT's last reconcile ended: later than its mark, or, with no mark, than
# one second before its listing was stored (the mark's own margin for a
# clock that ticks coarsely). Empty when the slot has neither: then nothing
# tells what changed.
SINCE=()
slot_since() {
  local t=''
  SINCE=()
  if [ -s "$1.clean" ]; then
    SINCE=(-cnewer "$1.clean")
    return 0
  fi
  if [ -f "$1.slot" ]; then t=$(find "$1.slot" -maxdepth 0 -printf '%T@' 2>/dev/null) || t=; fi
  case $t in
  *[!0-9.]* | *.*.*) ;;
  [0-9]*.[0-9]*) SINCE=(-newerct "@$((${t%%.*} - 1)).${t#*.}") ;;
  esac
}

# slot_as_is WORK SLOT [LATER]: the records of a reconcile that writes
# nothing: no file written, and, unless LATER is 1 (the run lists and
# tidies after its claims), the lists of every file and the scratch gone.
slot_as_is() {
  : >"$1/written.reg"
  : >"$1/written.lnk"
  printf 'written=0 removed=0\n' >"$2.stats"
  if [ "${3-}" != 1 ]; then
    all_lists "$1" "$2"
    slot_finish "$1" "$2"
  fi
}

# sync_slot FARM SLOT WORK KEEP_IGNORED KEEP_B64 SEEDKEY TARGET [LATER [CURRENT]]: make
# the slot tree hold exactly the snapshot FARM (plus what the keep set
# keeps), writing only files that may differ. Byte-order sorting stays
# inside this subshell: the job must not inherit it. With LATER "1" the
# lists of all the snapshot's files and the scratch directory are left to
# slot_finish, which the run calls once the claims of what this reconcile
# wrote are out. With CURRENT "1" the caller found the slot current
# already (slot_current) and there is no snapshot.
sync_slot() (
  export LC_ALL=C
  farm=$1 slot=$2 work=$3 keep_ignored=$4 keep_b64=$5 seedkey=$6 target=$7 later=${8-} trusted=${9-}
  RECON=$work/reconcile
  # A scratch directory left by anything else is made afresh; an empty one
  # (the run makes it with its temp directory) is taken as it is.
  mk=()
  if ! empty_dir "$RECON"; then
    if [ -e "$RECON" ] || [ -L "$RECON" ]; then rm -rf -- "$RECON"; fi
    mk=("$RECON")
  fi
  current=
  if [ ! -d "$slot" ]; then mk+=("$slot"); else current=1; fi
  if [ ${#mk[@]} -gt 0 ]; then mkdir -p -- "${mk[@]}"; fi

  # The slot already holds this very seed content (see slot_current):
  # nothing to list, compare or write, and the snapshot is not read.
  if [ "$trusted" = 1 ] || { [ -n "$current" ] && slot_current "$slot" "$work" "$seedkey" "$keep_ignored $keep_b64"; }; then
    slot_as_is "$work" "$slot" "$later"
    return 0
  fi
  farm_list "$farm" "$RECON"
  keep_entries "$RECON" "$keep_b64" >"$RECON/keep"
  if [ -s "$RECON/keep" ]; then sort -z -u -o "$RECON/keep" -- "$RECON/keep"; fi
  keep_prune "$slot" "$RECON/keep"
  # A job that rewrote a tracked file and put its size, time and mode back
  # (cp -p, tar x, rsync -t) leaves the same record; only its status change
  # after the last reconcile shows it, so the listing notes those files.
  slot_since "$slot"
  slot_list "$slot" "$RECON/touched" >"$RECON/slot.rec"
  # Until this reconcile ends, the slot holds no content a later run may
  # take on trust. The mark's time was read above.
  if [ -e "$slot.clean" ]; then : >"$slot.clean"; fi

  # Nothing moved since the last reconcile (the snapshot and the slot list
  # as they did when it ended, no newer change-log entry) and both trees
  # hold the same paths: no candidate and nothing stale, so the steps below
  # would read, hash and write nothing. Skipping them saves their hundred
  # or so processes on every run of an unchanged tree; this check itself
  # takes a handful.
  if [ ${#SINCE[@]} -gt 0 ] && [ ! -s "$RECON/touched" ] && [ -f "$slot.farm" ] && [ -f "$slot.slot" ] &&
    log_unchanged "$slot.state" "$work" "$seedkey" &&
    cmp -s -- "$RECON/farm.rec" "$slot.farm" && cmp -s -- "$RECON/slot.rec" "$slot.slot" &&
    same_paths "$RECON/farm.rec" "$RECON/slot.rec" "$RECON/both"; then
    slot_state "$slot" "$work" "$seedkey"
    slot_mark "$slot" "$work" "$RECON/keep" "$keep_ignored $keep_b64"
    slot_as_is "$work" "$slot" "$later"
    return 0
  fi

  old_farm=/dev/null old_slot=/dev/null
  if [ -f "$slot.farm" ]; then old_farm=$slot.farm; fi
  if [ -f "$slot.slot" ]; then old_slot=$slot.slot; fi
  rec_paths <"$RECON/farm.rec" | sort -z >"$RECON/farm.paths"
  rec_paths <"$RECON/slot.rec" | sort -z >"$RECON/slot.paths"
  { grep -z -a '^f' "$RECON/farm.rec" || true; } | rec_paths | sort -z >"$RECON/farm.reg"

  # Candidates: A changed in the snapshot, B changed in the slot by a job,
  # C missing from the slot, D named by the change log since the last time,
  # E touched in the slot since the last reconcile (every file when that
  # time is not known).
  {
    comm -z -23 "$RECON/farm.rec" "$old_farm" | rec_paths
    comm -z -23 "$old_slot" "$RECON/slot.rec" | rec_paths
    comm -z -23 "$RECON/farm.paths" "$RECON/slot.paths"
    changed_since "$slot.state" "$work" "$seedkey" || cat "$RECON/farm.reg"
    if [ ${#SINCE[@]} -gt 0 ]; then cat "$RECON/touched"; else cat "$RECON/farm.reg"; fi
  } | sort -z -u | comm -z -12 - "$RECON/farm.paths" >"$RECON/cands"

  # A link where the snapshot has a directory (a kept `build` that was a
  # link, which the listing never calls stale) would take every hash and
  # write below it outside the slot. Every path below such a link is a
  # candidate, since the listing does not descend into links.
  unlink_link_parents "$slot" "$RECON/links" "$RECON/cands"

  # Content decides: a candidate whose slot copy hashes the same stays.
  comm -z -12 "$RECON/cands" "$RECON/farm.reg" | while IFS= read -r -d '' p; do
    if [ -f "$slot/$p" ] && [ ! -L "$slot/$p" ]; then printf '%s\0' "$p"; fi
  done >"$RECON/hashable"
  : >"$RECON/equal"
  if [ -s "$RECON/hashable" ]; then
    (cd "$slot" && xargs -0 -r sha256sum -z -- <"$RECON/hashable" 2>/dev/null) | sort -z >"$RECON/slot.sum" || true
    (cd "$farm" && xargs -0 -r sha256sum -z -- <"$RECON/hashable" 2>/dev/null) | sort -z >"$RECON/farm.sum" || true
    comm -z -12 "$RECON/slot.sum" "$RECON/farm.sum" | sed -z 's/^.\{66\}//' | sort -z >"$RECON/equal"
    fix_modes "$RECON" "$slot"
  fi
  comm -z -23 "$RECON/cands" "$RECON/equal" >"$RECON/write"

  comm -z -23 "$RECON/slot.paths" "$RECON/farm.paths" >"$RECON/stale"
  if [ "$keep_ignored" = 1 ] && [ -s "$RECON/stale" ] && command -v git >/dev/null 2>&1; then
    : >"$RECON/no-excludes"
    if git init -q --bare "$RECON/git" >/dev/null 2>&1; then
      GIT_CONFIG_NOSYSTEM=1 git --git-dir="$RECON/git" --work-tree="$farm" \
        -c core.excludesFile="$RECON/no-excludes" check-ignore --no-index -z --stdin \
        <"$RECON/stale" >"$RECON/ignored" 2>/dev/null || true
      sort -z -u "$RECON/ignored" | comm -z -23 "$RECON/stale" - >"$RECON/stale.left"
      mv -f -- "$RECON/stale.left" "$RECON/stale"
    fi
  fi

  slot_unjudged "$slot" "$RECON"
  nw=$(nul_count "$RECON/write")
  nr=$(nul_count "$RECON/stale")
  (cd "$slot" && xargs -0 -r rm -f -- <"$RECON/stale")
  prune_emptied "$RECON" "$slot"

  if [ "$nw" -gt 0 ]; then
    now=$(date +%s.%N)
    set -- "$slot"
    if [ -d "$target" ]; then set -- "$slot" "$target"; fi
    fut=$(find "$@" -newermt "@$now" -printf '%T@\n' 2>/dev/null | sort -n | tail -n 1) || fut=
    (cd "$farm" && xargs -0 -r cp --reflink=auto -P --preserve=mode --remove-destination --parents \
      -t "$slot" -- <"$RECON/write")
    if [ -n "$fut" ]; then
      (cd "$slot" && xargs -0 -r touch -h -c -d "@$((${fut%%.*} + 1))" -- <"$RECON/write")
    fi
  fi

  comm -z -12 "$RECON/write" "$RECON/farm.reg" >"$work/written.reg"
  comm -z -23 "$RECON/write" "$RECON/farm.reg" >"$work/written.lnk"
  cp -f -- "$RECON/farm.reg" "$work/all.reg"
  comm -z -23 "$RECON/farm.paths" "$RECON/farm.reg" >"$work/all.lnk"

  mv -f -- "$RECON/farm.rec" "$slot.farm"
  slot_list "$slot" >"$slot.slot"
  slot_state "$slot" "$work" "$seedkey"
  # A tracked file inside a kept directory is out of the slot's listing,
  # and would be out of the mark's look too: no mark then.
  if same_paths "$slot.farm" "$slot.slot" "$RECON/both"; then
    slot_mark "$slot" "$work" "$RECON/keep" "$keep_ignored $keep_b64"
  fi
  printf 'written=%s removed=%s\n' "$nw" "$nr" >"$slot.stats"
  if [ "$later" != 1 ]; then slot_finish "$work" "$slot"; fi
)

# slot_mark SLOT WORK KEEP CONFIG: after a reconcile that left SLOT holding
# the snapshot exactly (outside the keep set KEEP, which holds none of the
# snapshot's paths): remember the seed version it came from with the keep
# configuration CONFIG, and the keep set. The mark's time is one second
# before the time the file system itself gave the mark (a network file
# system's clock may differ from this host's): whatever changes in the slot
# from here on gets a later status change time, even on a clock that ticks
# coarsely; what the reconcile itself wrote in that second only costs the
# next run a walk.
slot_mark() {
  local ver='' t
  if [ -f "$2/seedver" ]; then IFS= read -r ver <"$2/seedver" || true; fi
  if [ -z "$ver" ]; then return 0; fi
  cp -f -- "$3" "$1.keep"
  printf '%s %s\n' "$ver" "$4" >"$1.clean"
  t=$(find "$1.clean" -maxdepth 0 -printf '%T@' 2>/dev/null) || t=
  case $t in
  *[!0-9.]* | *.*.*) : >"$1.clean" ;;
  [0-9]*.[0-9]*) touch -c -d "@$((${t%%.*} - 1)).${t#*.}" -- "$1.clean" ;;
  *) : >"$1.clean" ;;
  esac
}

# slot_current SLOT WORK SEEDKEY CONFIG: whether SLOT holds what the run's
# snapshot holds, without reading either: the slot's last reconcile was
# from this seed at the very version the run's receive left (read under
# the seed's lock there, under the slot's lock here), with the same keep
# configuration, and nothing in the slot outside its keep set (no file,
# link or directory, so no write, removal, rename or mode change) has a
# status change after that reconcile's mark. One walk, stopped at the
# first hit; a job that wrote into the slot makes the next run reconcile.
slot_current() {
  local slot=$1 ver='' mark='' sk='' hit
  if [ -z "$3" ] || [ ! -d "$slot" ] || [ ! -f "$slot.clean" ] || [ ! -f "$slot.keep" ] ||
    [ ! -f "$slot.state" ] || [ ! -f "$slot.farm" ] || [ ! -f "$2/seedver" ]; then
    return 1
  fi
  IFS= read -r ver <"$2/seedver" || true
  IFS= read -r mark <"$slot.clean" || true
  read -r sk _ <"$slot.state" || true
  if [ -z "$ver" ] || [ "$mark" != "$ver $4" ] || [ "$sk" != "$3" ]; then return 1; fi
  keep_prune "$slot" "$slot.keep"
  hit=$(find "$slot" ${PRUNE[@]+"${PRUNE[@]}"} -cnewer "$slot.clean" -print -quit 2>/dev/null) || return 1
  [ -z "$hit" ]
}

# all_lists WORK SLOT: the lists of all the snapshot's regular files and
# links for verification, all.reg and all.lnk, from the slot's record of
# the snapshot, unless the reconcile wrote them already. Only a phase that
# claims every file, or the second phase, reads them.
all_lists() {
  local work=$1 slot=$2
  if [ -e "$work/all.reg" ]; then return 0; fi
  LC_ALL=C sed -z -n -e '/^f/{s/^\([^\x01]*\x01\)\{5\}//;w '"$work/all.reg" -e 'd;}' \
    -e '/^l/{s/^\([^\x01]*\x01\)\{5\}//;w '"$work/all.lnk" -e '}' -- "$slot.farm"
  LC_ALL=C sort -z -o "$work/all.reg" -- "$work/all.reg"
  LC_ALL=C sort -z -o "$work/all.lnk" -- "$work/all.lnk"
}

# note_plain NOTE: whether a note beside a slot is what the tool writes
# there, a regular file or nothing. The slot's job can reach it: a link, a
# FIFO or a directory in its place is removed, unread, unwritten.
note_plain() {
  if [ ! -L "$1" ] && { [ -f "$1" ] || [ ! -e "$1" ]; }; then return 0; fi
  rm -rf -- "$1" 2>/dev/null || true
  return 1
}

# slot_notes SLOT: the notes of SLOT's last reconcile that are no regular
# file are removed (note_plain): the reconcile then finds them missing and
# takes every file for a candidate, and writes them afresh.
slot_notes() {
  local n
  for n in farm slot state stats clean keep; do note_plain "$1.$n" || true; done
}

# unjudged_sound SLOT: whether SLOT.unjudged is a sorted list or nothing
# (note_plain). Anything else is removed: no run can tell what it names,
# so every file of the slot counts as unjudged (slot_unsure).
unjudged_sound() {
  if note_plain "$1.unjudged" && { [ ! -s "$1.unjudged" ] || LC_ALL=C sort -z -c -- "$1.unjudged" 2>/dev/null; }; then
    return 0
  fi
  rm -f -- "$1.unjudged"
  return 1
}

# slot_unsure WORK SLOT: note every path of the snapshot as unjudged.
slot_unsure() {
  all_lists "$1" "$2"
  LC_ALL=C sort -z -m -u -o "$2.unjudged" -- "$1/all.reg" "$1/all.lnk"
}

# slot_unjudged SLOT SCRATCH: note beside SLOT, before they are written,
# the paths this reconcile writes (SCRATCH/write), with those that earlier
# reconciles wrote and the snapshot still has, which no verdict judged yet:
# a run whose client goes before its verdict keeps the slot as it is, and
# the next run claims them (slot_carried). The run empties the note once a
# verdict judged its claims; a wipe removes it.
slot_unjudged() {
  if [ -s "$1.unjudged" ]; then
    comm -z -12 -- "$1.unjudged" "$2/farm.paths" >"$2/unjudged"
    sort -z -m -u -o "$1.unjudged" -- "$2/unjudged" "$2/write"
  elif [ -s "$2/write" ]; then
    cp -f -- "$2/write" "$1.unjudged"
  fi
}

# slot_carried WORK SLOT: the paths of SLOT.unjudged (slot_unjudged) join
# the run's written.reg and written.lnk, as far as the snapshot has them: a
# slot that holds the run's seed version already writes nothing, yet must
# not be trusted with files no verdict saw.
slot_carried() {
  local work=$1 slot=$2 l
  all_lists "$work" "$slot"
  for l in reg lnk; do
    LC_ALL=C comm -z -12 -- "$slot.unjudged" "$work/all.$l" |
      LC_ALL=C sort -z -m -u -o "$work/written.$l" -- - "$work/written.$l"
  done
}

# same_paths RECORDS RECORDS SCRATCH: whether the two sorted record lists
# name the same paths. Neither names a path twice, so they do exactly when
# their union, one record per path (the sort key runs from the path to the
# end of the record), is as long as each of them.
same_paths() {
  local line n=''
  LC_ALL=C sort -z -u -t $'\001' -k6 -o "$3" -- "$1" "$2"
  while IFS= read -r line; do
    case $n in '' | "${line##*:}") n=${line##*:} ;; *) return 1 ;; esac
  done < <(exec grep -c -z '' -- "$1" "$2" "$3")
  [ -n "$n" ]
}

# slot_finish WORK SLOT [PATH...]: the scratch directory and the PATHs go,
# in one process.
slot_finish() {
  local work=$1 p
  shift 2
  for p in "$work/reconcile" "$@"; do
    if [ -e "$p" ] || [ -L "$p" ]; then
      rm -rf -- "$work/reconcile" "$@"
      return 0
    fi
  done
}

# slot_state SLOT WORK SEEDKEY: record which seed and which change-log entry
# the slot now holds.
slot_state() {
  local seq=''
  if [ -f "$2/seqinfo" ]; then IFS= read -r -d '' seq <"$2/seqinfo" || true; fi
  printf '%s %s' "$3" "$seq" >"$1.state"
}

# log_span STATE WORK SEEDKEY: sets LOG_FROM and LOG_TO to the numbers of
# the seed's change-log entries written after the slot's last reconcile;
# fails when the log cannot tell (another seed or generation).
log_span() {
  local sk='' sg='' sn='' wg='' wn=''
  if [ -z "$3" ] || [ ! -f "$1" ] || [ ! -f "$2/seqinfo" ]; then return 1; fi
  read -r sk sg sn <"$1" || true
  read -r wg wn <"$2/seqinfo" || true
  if [ "$sk" != "$3" ] || [ -z "$sg" ] || [ "$sg" != "$wg" ]; then return 1; fi
  case $sn in '' | *[!0-9]*) return 1 ;; esac
  case $wn in '' | *[!0-9]*) return 1 ;; esac
  LOG_FROM=$((10#$sn + 1))
  LOG_TO=$((10#$wn))
}

# log_unchanged STATE WORK SEEDKEY: whether the change log tells that
# nothing changed since the slot's last reconcile.
log_unchanged() {
  log_span "$@" && [ "$LOG_FROM" -gt "$LOG_TO" ]
}

# changed_since STATE WORK SEEDKEY: print the paths the seed's change log
# names after the slot's last reconcile; fails when the log cannot tell
# (another seed or generation, a missing entry), so every file is a
# candidate.
changed_since() {
  local i
  log_span "$@" || return 1
  i=$LOG_FROM
  while [ "$i" -le "$LOG_TO" ]; do
    if [ ! -f "$2/changes/$i" ]; then return 1; fi
    i=$((i + 1))
  done
  i=$LOG_FROM
  while [ "$i" -le "$LOG_TO" ]; do
    cat -- "$2/changes/$i"
    printf '\0'
    i=$((i + 1))
  done
}

# fix_modes SCRATCH SLOT: a file left alone for its equal content still takes the
# snapshot's permission bits (an execute bit set on the laptop); chmod does
# not touch the time stamp, so nothing rebuilds.
fix_modes() {
  local rcn=$1 p m
  if [ ! -s "$rcn/equal" ]; then return 0; fi
  { grep -z -a '^f' "$rcn/farm.rec" || true; } | mode_keyed | sort -z >"$rcn/farm.pm"
  { grep -z -a '^f' "$rcn/slot.rec" || true; } | mode_keyed | sort -z >"$rcn/slot.pm"
  comm -z -23 "$rcn/farm.pm" "$rcn/slot.pm" |
    join -z -t $'\037' --nocheck-order -o 2.1,2.2 "$rcn/equal" - >"$rcn/modes" || true
  while IFS=$'\037' read -r -d '' p m; do
    printf '%s\0' "$p" >>"$rcn/chmod.$m"
  done <"$rcn/modes"
  for p in "$rcn"/chmod.*; do
    if [ -f "$p" ]; then (cd "$2" && xargs -0 -r chmod "${p##*.}" -- <"$p"); fi
  done
}

# mode_keyed: records on stdin as "path US mode".
mode_keyed() {
  sed -z 's/^[^\x01]*\x01[^\x01]*\x01[^\x01]*\x01\([^\x01]*\)\x01[^\x01]*\x01\(.*\)$/\2\x1f\1/'
}

# prune_emptied SCRATCH SLOT: remove the directories that removing the
# stale paths left empty, innermost first. A directory a job made stays:
# builds keep empty directories (dependency folders) and rebuild everything
# when they vanish.
prune_emptied() {
  parent_dirs <"$1/stale" | sort -z -r >"$1/emptied"
  (cd "$2" && xargs -0 -r rmdir -- <"$1/emptied" 2>/dev/null) || true
}

# slot_wipe K CACHE [SEEDKEY ROOT]: throw slot K away; with SEEDKEY also the
# seed's tree, so the next sync rebuilds it from the laptop's files alone.
slot_wipe() {
  local k=$1 c=$2 key=${3-} root=${4-}
  rm -rf -- "$c/tree-$k" "$c/target-$k" "$c/tree-$k.farm" "$c/tree-$k.slot" "$c/tree-$k.state" "$c/tree-$k.stats" \
    "$c/tree-$k.clean" "$c/tree-$k.keep" "$c/tree-$k.unjudged" "$c/tree-$k.job"
  if [ -z "$key" ]; then return 0; fi
  case $key in '' | *[!./_$ID_CHARS]* | .. | ../* | */../* | */..) return 0 ;; esac
  if [ -d "$root/seed/$key" ]; then
    rm -rf -- "$root/seed/$key/tree" "$root/seed/$key/generation" "$root/seed/$key/changes" "$root/seed/$key/version"
    : >"$root/seed/$key/fresh"
  fi
}

# tidy_wait: the end of a run's tidying beside the verdict (TIDY_PID), if
# one was started.
TIDY_PID=
tidy_wait() {
  if [ -n "$TIDY_PID" ]; then wait "$TIDY_PID" 2>/dev/null || true; fi
  TIDY_PID=
}

# remove_work DIR: best-effort removal of a run's work directory; gc
# collects what a straggling writer keeps alive.
remove_work() {
  local i=0
  if [ "$1" = "$RUN_WD" ]; then RUN_TIDY=; fi
  tidy_wait
  while [ "$i" -lt 5 ]; do
    if rm -rf -- "$1" "$1.receiving" 2>/dev/null; then return 0; fi
    i=$((i + 1))
    sleep 0.2
  done
  printf 'yarvo: note: could not remove the work dir of this run; gc will collect it\n' >&2 || true
}

# ---------------------------------------------------------------------------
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

# launch_job PIDFILE CAP ENVFILE WORD...: run the words as the leader of a
# new session and process group that records its pid; the status is theirs.
launch_job() {
  local pidfile=$1 cap=$2 envfile=$3
  shift 3
  setsid_words
  # The shell's own report of a job killed by a signal ("Killed") goes to
  # the null device; the job's stderr is the run's (descriptor 3 meanwhile).
  { "${SETSID[@]}" bash -c "$JOB_LAUNCH" "$pidfile" "$cap" "$envfile" "$@" 2>&3 3>&-; } 3>&2 2>/dev/null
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
  { "${SETSID[@]}" sh -c 'printf "%s\n" "$$" >"$0"; exec "$@"' "$pidfile" "${SCOPE[@]}" \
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
  case ${OSTYPE:-} in darwin*) return 0 ;; esac
  if [ ! -e /sys/fs/cgroup/cgroup.controllers ] || ! command -v systemd-run >/dev/null 2>&1; then return 0; fi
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
    printf 'yarvo-remote: the user manager refused the job limits; running the job in a plain scope\n' >&2
    SCOPE=("${base[@]}" "--unit=yarvo-$id")
  fi
}

# alive PID START: whether PID runs and is still the process that had the
# start time START (empty: any process with that pid). A zombie is gone.
alive() {
  local line=''
  if ! kill -0 "$1" 2>/dev/null; then return 1; fi
  if [ ! -d /proc/self ]; then return 0; fi
  read -r line <"/proc/$1/stat" 2>/dev/null || true
  case $line in *')'*) ;; *) return 1 ;; esac
  line=${line##*)}
  # shellcheck disable=SC2086
  set -- "$2" $line
  if [ "$2" = Z ]; then return 1; fi
  [ -z "$1" ] || [ "$1" = "${21-}" ]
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
  printf 'yarvo-remote: the job of run %s left processes behind; stopping them: %s\n' "$id" "$names" >&2 || true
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
      if ! session_alive "$session"; then return 0; fi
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
    while session_alive "$session" && kill -0 "$pid" 2>/dev/null; do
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
    if ! session_alive "$session"; then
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

# ---------------------------------------------------------------------------
# The run verb: work directory (descriptor 9), GPU slot (5), build slot (7).

# gpu_acquire ROOT N: hold a GPU slot on descriptor 5, spreading runs over
# the GPUs before doubling up; waits without limit (the lifeline ends it).
gpu_acquire() {
  local root=$1 n=$2 line g i vendors='' said=''
  local -a gpus=()
  if command -v nvidia-smi >/dev/null 2>&1; then
    while IFS= read -r line; do
      line=${line//[[:space:]]/}
      case $line in '' | *[!0-9]*) ;; *) gpus+=("nvidia $line") ;; esac
    done < <(bounded nvidia-smi --query-gpu=index --format=csv,noheader </dev/null 2>/dev/null || true)
  fi
  if command -v rocm-smi >/dev/null 2>&1; then
    while IFS= read -r line; do
      line=${line%%,*}
      case $line in card*) ;; *) continue ;; esac
      line=${line#card}
      case $line in '' | *[!0-9]*) ;; *) gpus+=("amd $line") ;; esac
    done < <(bounded rocm-smi --showproductname --csv </dev/null 2>/dev/null || true)
  fi
  if [ ${#gpus[@]} -eq 0 ]; then
    printf 'yarvo: warning: this run needs a GPU but no GPU tool lists one here; running without a GPU slot\n' >&2 || true
    return 0
  fi
  for g in "${gpus[@]}"; do
    case " $vendors " in *" ${g% *} "*) ;; *) vendors="$vendors ${g% *}" ;; esac
  done
  mkdir -p -- "$root/gpu"
  while :; do
    i=0
    while [ "$i" -lt "$n" ]; do
      for g in "${gpus[@]}"; do
        line="$root/gpu/${g% *}-${g#* }.$i.lock"
        if { exec 5>>"$line"; } 2>/dev/null; then
          if flock -n 5 && same_fd "$line" 5; then
            gpu_env "${g% *}" "${g#* }" "$vendors"
            printf 'yarvo: using GPU %s (%s), slot %s\n' "${g#* }" "${g% *}" "$i" >&2 || true
            return 0
          fi
          exec 5>&-
        fi
      done
      i=$((i + 1))
    done
    if [ -z "$said" ]; then
      printf 'yarvo: all %s GPU(s) are busy (up to %s run(s) each); waiting for one\n' "${#gpus[@]}" "$n" >&2 || true
      said=1
    fi
    sleep 1
  done
}

# gpu_env VENDOR INDEX VENDORS: the frameworks' device variables; a value
# the user set, even empty, stays.
gpu_env() {
  local one=''
  case $3 in *' '*' '*) ;; *) one=1 ;; esac
  if [ -z "${CUDA_VISIBLE_DEVICES+x}" ] && { [ "$1" = nvidia ] || [ -n "$one" ]; }; then
    export CUDA_VISIBLE_DEVICES=$2
  fi
  if [ -z "${ROCR_VISIBLE_DEVICES+x}" ] && { [ "$1" = amd ] || [ -n "$one" ]; }; then
    export ROCR_VISIBLE_DEVICES=$2
  fi
}

# slot_try CACHE K: hold build slot K on descriptor 7, without waiting.
# Taken, its job note (tree-K.job) is emptied: this holder's job has not
# ended (see slot_back).
slot_try() {
  if [ ! -d "$1" ]; then mkdir -p -- "$1" 2>/dev/null || true; fi
  if { exec 7>>"$1/target-$2.lock"; } 2>/dev/null; then
    if flock -n 7 && same_fd "$1/target-$2.lock" 7; then
      note_plain "$1/tree-$2.job" || true
      { : >"$1/tree-$2.job"; } 2>/dev/null || true
      return 0
    fi
    exec 7>&-
  fi
  return 1
}

# slot_pass CACHE ORDER...: try the slots in order; sets SLOT to the one
# taken.
slot_pass() {
  local c=$1 k
  shift
  for k in "$@"; do
    if slot_try "$c" "$k"; then
      SLOT=$k
      return 0
    fi
  done
  return 1
}

# slot_back CACHE AFF SWAIT: take the work tree's own slot AFF when it holds
# a tree. While its holder only tidies after its job (the job's end noted in
# tree-AFF.job), wait up to SLOT_GRACE seconds (at most SWAIT) for it:
# another slot would mean building everything anew. A holder whose job has
# not ended (a build in one terminal, the tests in another) may hold it for
# long: then another slot at once. The note is read at every look, without
# a process: a holder that took the slot meanwhile has emptied it. Sets
# SLOT.
SLOT_GRACE=5
slot_back() {
  local c=$1 a=$2 n
  if [ -z "$a" ] || [ ! -d "$c/tree-$a" ]; then return 1; fi
  n=$((10#$3 < SLOT_GRACE ? 10#$3 * 10 : SLOT_GRACE * 10))
  while ! slot_try "$c" "$a"; do
    if [ "$n" -le 0 ] || [ ! -s "$c/tree-$a.job" ]; then return 1; fi
    n=$((n - 1))
    nap 0.1
  done
  SLOT=$a
}

# busy_note CACHE SLOTS: how long the oldest slot holder has run, from the
# time stamps the runs gave the slot locks.
busy_note() {
  local c=$1 n=$2 k=0 t oldest='' now
  set --
  while [ "$k" -lt "$n" ]; do
    if [ -e "$c/target-$k.lock" ]; then set -- "$@" "$c/target-$k.lock"; fi
    k=$((k + 1))
  done
  if [ $# -gt 0 ]; then
    for t in $(stat -c %Y -- "$@" 2>/dev/null || true); do
      if [ -z "$oldest" ] || [ "$t" -lt "$oldest" ]; then oldest=$t; fi
    done
  fi
  now=$(date +%s)
  if [ -z "$oldest" ] || [ "$oldest" -gt "$now" ]; then oldest=$now; fi
  t=$((now - oldest))
  printf 'oldest holder has run %sm %ss' "$((t / 60))" "$((t % 60))"
}

# short_private_dir: sets SHORT_DIR to a short directory only this user can
# enter, for a unix socket path that must stay under 108 bytes; fails when
# there is none fit for it.
short_private_dir() {
  local d=${XDG_RUNTIME_DIR:-/tmp/yarvo-${UID:-0}} m
  SHORT_DIR=
  d=${d%/}
  if [ ! -e "$d" ] && [ ! -L "$d" ]; then mkdir -m 700 -- "$d" 2>/dev/null || true; fi
  if [ -L "$d" ] || [ ! -d "$d" ] || [ ! -O "$d" ]; then return 1; fi
  m=$(stat -c %a -- "$d" 2>/dev/null) || return 1
  case $m in *00) ;; *) return 1 ;; esac
  SHORT_DIR=$d
}

# sccache_socket CACHE: the path of the cache's sccache server socket.
sccache_socket() {
  local s="$1/sccache.sock"
  if [ ${#s} -ge 100 ] && short_private_dir; then
    s="$SHORT_DIR/sccache-$(printf '%s' "$1" | cksum | cut -d ' ' -f 1).sock"
  fi
  printf '%s\n' "$s"
}

# sccache_heal CACHE TMP: stop the shared sccache server when it cannot
# serve this run: it does not answer, or its temp directory is a build's
# or gone. A healthy server is left alone.
sccache_heal() {
  local c=$1 tmp=$2 why='' p dir=''
  if [ ! -S "${SCCACHE_SERVER_UDS-}" ]; then return 0; fi
  if ! TMPDIR=$tmp bounded_for 5 sccache --show-stats </dev/null >/dev/null 2>&1; then
    why='it does not answer'
  else
    for p in /proc/[0-9]*; do
      p=${p#/proc/}
      if [ ! -O "/proc/$p" ] || ! env_has "$p" SCCACHE_START_SERVER=1 ||
        ! env_has "$p" "SCCACHE_SERVER_UDS=$SCCACHE_SERVER_UDS"; then continue; fi
      if env_value "$p" TMPDIR && [ "$VALUE" != "$tmp" ]; then
        why="it runs under the temp directory $VALUE of a build, which is removed with its run"
        break
      fi
    done
    if [ -z "$why" ]; then
      if [ -f "$c/sccache.tmpdir" ]; then IFS= read -r dir <"$c/sccache.tmpdir" || true; fi
      if [ -z "$dir" ]; then
        why='it was started by an older yarvo, under a temp directory that may be gone'
      elif [ ! -d "$dir" ]; then
        why="its temp directory $dir is gone"
      fi
    fi
  fi
  if [ -z "$why" ]; then return 0; fi
  printf 'yarvo-remote: restarting the shared sccache server (%s)\n' "$why" >&2
  TMPDIR=$tmp bounded sccache --stop-server </dev/null >/dev/null 2>&1 || true
  rm -f -- "$c/sccache.tmpdir"
}

# build_env CACHE K WORK TTL_CACHE_SIZE: the build settings of the job;
# each applies only to a variable that is still unset.
build_env() {
  local c=$1 k=$2 work=$3 size=${4-} launcher='' tmp set_dir='' set_uds='' set_idle=''
  if [ -z "${CARGO_TARGET_DIR:-}" ]; then export CARGO_TARGET_DIR="$c/target-$k"; fi
  if [ -z "${RUSTC_WRAPPER+x}" ] && command -v sccache >/dev/null 2>&1; then
    if [ -z "${SCCACHE_DIR+x}" ]; then
      export SCCACHE_DIR="$c/sccache"
      set_dir=1
    fi
    if [ -z "${SCCACHE_SERVER_PORT+x}" ] && [ -z "${SCCACHE_SERVER_UDS+x}" ]; then
      SCCACHE_SERVER_UDS=$(sccache_socket "$c")
      export SCCACHE_SERVER_UDS
      set_uds=1
    fi
    if [ -z "${SCCACHE_IDLE_TIMEOUT+x}" ]; then
      export SCCACHE_IDLE_TIMEOUT=300
      set_idle=1
    fi
    tmp="$c/sccache-tmp"
    if [ ${#tmp} -ge 80 ]; then
      tmp=
      if short_private_dir; then tmp=$SHORT_DIR; fi
    fi
    if [ -n "$tmp" ]; then
      mkdir -p -- "$tmp"
      sccache_heal "$c" "$tmp"
      TMPDIR=$tmp sccache --start-server </dev/null >/dev/null 2>&1 5>&- 7>&- 9>&- || true
      printf '%s\n%s\n' "${SCCACHE_DIR-}" "$(command -v sccache)" >"$work/sccache"
      printf '%s\n' "$tmp" >"$c/sccache.tmpdir"
      export RUSTC_WRAPPER=sccache
      launcher=sccache
    else
      if [ -n "$set_dir" ]; then unset SCCACHE_DIR; fi
      if [ -n "$set_uds" ]; then unset SCCACHE_SERVER_UDS; fi
      if [ -n "$set_idle" ]; then unset SCCACHE_IDLE_TIMEOUT; fi
    fi
  elif command -v ccache >/dev/null 2>&1; then
    if [ -z "${CCACHE_DIR+x}" ]; then export CCACHE_DIR="$c/ccache"; fi
    launcher=ccache
  fi
  if [ -n "$launcher" ]; then
    if [ -z "${CMAKE_C_COMPILER_LAUNCHER+x}" ]; then export CMAKE_C_COMPILER_LAUNCHER=$launcher; fi
    if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER+x}" ]; then export CMAKE_CXX_COMPILER_LAUNCHER=$launcher; fi
  fi
  if [ -z "${CPM_SOURCE_CACHE+x}" ]; then export CPM_SOURCE_CACHE="$c/cpm"; fi
  case $size in '' | *[!0-9]*) ;; *)
    if [ "$size" -gt 0 ]; then
      if [ -z "${SCCACHE_CACHE_SIZE+x}" ]; then export SCCACHE_CACHE_SIZE="$((size / 1048576))M"; fi
      if [ -z "${CCACHE_MAXSIZE+x}" ]; then export CCACHE_MAXSIZE="$((size / 1048576))M"; fi
    fi
    ;;
  esac
}

# cap_parallelism: half the processors for builds while the owner uses the
# host; a value the user set, even empty, stays.
cap_parallelism() {
  local n
  n=$(getconf _NPROCESSORS_ONLN 2>/dev/null) || n=
  case $n in '' | *[!0-9]*) n=$(nproc 2>/dev/null) || n=2 ;; esac
  case $n in '' | *[!0-9]*) n=2 ;; esac
  n=$((n / 2))
  if [ "$n" -lt 1 ]; then n=1; fi
  if [ -z "${CARGO_BUILD_JOBS+x}" ]; then export CARGO_BUILD_JOBS=$n; fi
  if [ -z "${MAKEFLAGS+x}" ]; then export MAKEFLAGS="-j$n"; fi
  if [ -z "${CMAKE_BUILD_PARALLEL_LEVEL+x}" ]; then export CMAKE_BUILD_PARALLEL_LEVEL=$n; fi
  if [ -z "${NEXTEST_TEST_THREADS+x}" ]; then export NEXTEST_TEST_THREADS=$n; fi
}

# keep_awake: sets AWAKE to the words of the sleep inhibitor that wraps the
# job, or to nothing where the host has none that works. AWAKE_KNOWN is 1
# once a run settled it early.
AWAKE_KNOWN=
keep_awake() {
  local w
  AWAKE=()
  case ${OSTYPE:-} in
  darwin*)
    if program_to w caffeinate; then AWAKE=("$w" -i -m -s); fi
    ;;
  *)
    if program_to w systemd-inhibit; then
      AWAKE=("$w" --what=sleep:idle --who=yarvo '--why=yarvo job' --mode=block)
      if ! bounded_for 10 "${AWAKE[@]}" true </dev/null >/dev/null 2>&1; then AWAKE=(); fi
    fi
    ;;
  esac
}

# lost_note WORK: why the helper stopped this run, when the lifeline did.
lost_note() {
  local why=''
  if [ ! -s "$1/lost" ]; then return 0; fi
  IFS= read -r why <"$1/lost" 2>/dev/null || true
  printf 'yarvo: this run was stopped by the helper: the client was considered gone because %s\n' "$why" >&2 || true
}

# Until the job starts a SIGTERM (the lifeline giving up on the client)
# ends the run: nothing was started that needs stopping. The slot and the
# GPU go first: no job will run in them, and the next run of this work tree
# need not wait while the work directory is removed.
run_stopped() {
  exec 5>&- 7>&-
  remove_work "$RUN_WD"
  exit 143
}

# job_env_split WORK: sort out the run's --env items of WORK/env (the run
# deletes the file afterwards). Those that the tool's build defaults consult
# (and the sccache server it starts reads) are exported now, so that a
# value the user set wins; every other item goes to WORK/job.env, which the
# launcher applies just before the job's exec. The tool's own YARVO,
# YARVO_RUN_ID and YARVO_HOST win, and an empty TMPDIR leaves the run's
# scratch directory in place. Sets user_tmp when the items name a TMPDIR of
# their own.
job_env_split() {
  local w
  if [ ! -f "$1/env" ]; then return 0; fi
  while IFS= read -r -d '' w; do
    case $w in ?*=*) ;; *) continue ;; esac
    case ${w%%=*} in
    YARVO | YARVO_RUN_ID | YARVO_HOST) ;;
    TMPDIR)
      if [ -n "${w#*=}" ]; then
        user_tmp=1
        printf '%s\0' "$w" >>"$1/job.env"
      fi
      ;;
    SCCACHE_* | CCACHE_DIR | CCACHE_MAXSIZE | RUSTC_WRAPPER | CARGO_TARGET_DIR | CARGO_BUILD_JOBS | \
      CMAKE_C_COMPILER_LAUNCHER | CMAKE_CXX_COMPILER_LAUNCHER | CMAKE_BUILD_PARALLEL_LEVEL | CPM_SOURCE_CACHE | \
      MAKEFLAGS | NEXTEST_TEST_THREADS | CUDA_VISIBLE_DEVICES | ROCR_VISIBLE_DEVICES)
      export -- "${w?}" 2>/dev/null || true
      ;;
    *) printf '%s\0' "$w" >>"$1/job.env" ;;
    esac
  done <"$1/env"
}

# ---------------------------------------------------------------------------
# Sharded runs: the helper reads the test program (never runs it) and, for a
# GoogleTest or Catch2 v3 executable, shards it with that framework's means.

# The first four bytes of every executable format a test program can have.
SHARD_MAGIC='7f454c46 cffaedfe cefaedfe feedfacf feedface cafebabe'
SHARD_LINE=

# resolve_program NAME: the file the shell would execute for NAME, or
# nothing. A name with "/" is a path from the slot tree.
resolve_program() {
  local p=''
  case $1 in
  '') return 0 ;;
  */*) if [ -f "$1" ]; then printf '%s\n' "$1"; fi ;;
  *)
    p=$(type -P -- "$1" 2>/dev/null) || p=''
    if [ -n "$p" ]; then printf '%s\n' "$p"; fi
    ;;
  esac
}

# sniff_binary FILE: gtest, catch2 or none, from the file's magic number and
# the flag and variable names each framework needs to read its command line.
sniff_binary() {
  local f=$1 magic='' found m g=0 c=0
  if [ -z "$f" ] || [ ! -f "$f" ] || [ ! -r "$f" ]; then
    printf 'none\n'
    return 0
  fi
  magic=$(head -c 4 -- "$f" 2>/dev/null | od -An -tx1 2>/dev/null | tr -d ' \n' || true)
  case $magic in
  4d5a*) ;;
  ????????) case " $SHARD_MAGIC " in *" $magic "*) ;; *) magic= ;; esac ;;
  *) magic= ;;
  esac
  if [ -z "$magic" ]; then
    printf 'none\n'
    return 0
  fi
  # One pass over the head of the file; the list of matches is capped, so a
  # file full of markers cannot grow it. The capping head ends grep early
  # (status 141 under pipefail): that is expected, not a failure.
  found=$(head -c 268435456 -- "$f" 2>/dev/null |
    grep -aoF -e GTEST_SHARD_INDEX -e GTEST_TOTAL_SHARDS -e --gtest_list_tests -e --gtest_filter \
      -e --shard-count -e --shard-index -e --list-tests -e catch2-version 2>/dev/null |
    head -c 65536 || true)
  found=$'\n'$found$'\n'
  for m in GTEST_SHARD_INDEX GTEST_TOTAL_SHARDS --gtest_list_tests --gtest_filter; do
    case $found in *$'\n'"$m"$'\n'*) g=$((g + 1)) ;; esac
  done
  for m in --shard-count --shard-index --list-tests catch2-version; do
    case $found in *$'\n'"$m"$'\n'*) c=$((c + 1)) ;; esac
  done
  if [ "$g" = 4 ] && [ "$c" != 4 ]; then
    printf 'gtest\n'
  elif [ "$c" = 4 ] && [ "$g" != 4 ]; then
    printf 'catch2\n'
  else
    printf 'none\n'
  fi
}

# shard_launch ENV_ENTRY... -- WORD...: one run of the shard's command through
# the run's launcher (SHARD_WORK, SHARD_TASKS, SHARD_WRAP), with the job's
# environment file plus the entries given. The file is consumed by each
# launch, so every launch gets a copy of its own.
shard_launch() {
  local envfile="$SHARD_WORK/job.env.run" rc=0
  : >"$envfile"
  if [ -f "$SHARD_WORK/job.env" ]; then cat -- "$SHARD_WORK/job.env" >"$envfile"; fi
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    printf '%s\0' "$1" >>"$envfile"
    shift
  done
  shift
  launch_job "$SHARD_WORK/pid" "$SHARD_TASKS" "$envfile" ${SHARD_WRAP[@]+"${SHARD_WRAP[@]}"} "$@" || rc=$?
  rm -f -- "$envfile"
  return "$rc"
}

# catch2_attempt ATTEMPT INDEX COUNT ERRFILE WORD...: one Catch2 run (with
# the shard flags on attempt 1). Its stderr still reaches the caller live; a
# copy of its first 128 KiB goes to ERRFILE.
catch2_attempt() {
  local attempt=$1 index=$2 count=$3 errfile=$4 fifo copier rc=0
  shift 4
  fifo=$errfile.fifo
  rm -f -- "$fifo" "$errfile"
  mkfifo -m 600 -- "$fifo"
  # The copier holds no slot descriptor, and its file-size limit (in 1024-byte
  # blocks) ends the copy, not the job's output: with SIGXFSZ ignored tee
  # goes on writing to stderr and only exits 1 at the end, quietly.
  (
    trap '' XFSZ
    ulimit -f 128
    exec tee -- "$errfile" <"$fifo" >&2 2>/dev/null
  ) 5>&- 7>&- 9>&- &
  copier=$!
  if [ "$attempt" = 1 ]; then set -- "$@" --shard-count "$count" --shard-index "$((index - 1))"; fi
  shard_launch -- "$@" 2>"$fifo" || rc=$?
  wait "$copier" || true
  rm -f -- "$fifo"
  return "$rc"
}

# catch2_rejected ERRFILE STATUS: whether Catch2 certainly refused the shard
# flags before running anything.
catch2_rejected() {
  local line first=''
  if [ "$2" = 0 ] || [ ! -f "$1" ]; then return 1; fi
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    case $line in *[![:space:]]*)
      first=$line
      break
      ;;
    esac
  done <"$1"
  if [ "$first" != 'Error(s) in input:' ]; then return 1; fi
  grep -aqF -e 'Unrecognised token: --shard-count' -e 'Unrecognised token: --shard-index' -- "$1"
}

# shard_run SPEC WORK WORD...: run shard INDEX of COUNT (SPEC is
# INDEX:COUNT:NONCE) with the test framework's own sharding when the program
# is a GoogleTest or Catch2 v3 executable; the result line is the last thing
# on stderr; the status is the command's (the rerun's when there was one).
shard_run() {
  local spec=$1 index count nonce prog kind w rc=0 rc2=0 attempts dup=0 rerun=0 rej=0 flag=0 judged=1 status_file errfile
  SHARD_WORK=$2
  shift 2
  index=${spec%%:*}
  count=${spec#*:}
  nonce=${count#*:}
  count=${count%%:*}
  prog=$(resolve_program "$1")
  kind=$(sniff_binary "$prog")
  for w in "$@"; do
    case $w in --shard-count | --shard-index | --shard-count=* | --shard-index=*) kind=none ;; esac
  done
  if [ "$kind" = gtest ]; then
    if [ -n "${GTEST_TOTAL_SHARDS-}" ] || [ -n "${GTEST_SHARD_INDEX-}" ]; then kind=none; fi
    if [ -f "$SHARD_WORK/job.env" ]; then
      while IFS= read -r -d '' w; do
        case $w in GTEST_TOTAL_SHARDS=?* | GTEST_SHARD_INDEX=?*) kind=none ;; esac
      done <"$SHARD_WORK/job.env"
    fi
  fi
  case $kind in
  gtest)
    printf 'yarvo: shard %s/%s: %s is a GoogleTest binary (detected by reading it); sharding with GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX\n' \
      "$index" "$count" "$1" >&2
    status_file=$SHARD_WORK/gtest-shard-status
    rm -f -- "$status_file"
    shard_launch "GTEST_TOTAL_SHARDS=$count" "GTEST_SHARD_INDEX=$((index - 1))" "GTEST_SHARD_STATUS_FILE=$status_file" \
      -- "$@" || rc=$?
    for w in "$@"; do
      case $w in --gtest_list_tests | --help | -h | --gtest_help) judged= ;; esac
    done
    if [ -n "$judged" ] && [ "$count" -gt 1 ] && [ ! -e "$status_file" ]; then
      dup=1
      printf 'yarvo: warning: %s: GoogleTest did not apply sharding (no status file), so this shard ran the whole suite; results stand but work was duplicated\n' \
        "$1" >&2
    fi
    rm -f -- "$status_file"
    attempts=$rc
    ;;
  catch2)
    printf 'yarvo: shard %s/%s: %s is a Catch2 v3 binary (detected by reading it); sharding with --shard-count and --shard-index\n' \
      "$index" "$count" "$1" >&2
    errfile=$SHARD_WORK/shard-stderr
    catch2_attempt 1 "$index" "$count" "$errfile" "$@" || rc=$?
    attempts=$rc
    if catch2_rejected "$errfile" "$rc" && [ -z "${RUN_HUNG_UP-}" ]; then
      printf 'yarvo: warning: %s rejected the shard flags before running any test; rerunning this shard once without them (it runs the whole suite)\n' \
        "$1" >&2
      rerun=1
      # The first attempt's leftovers go before the rerun takes the pid file.
      w=
      read -r w <"$SHARD_WORK/pid" 2>/dev/null || true
      case $w in *[!0-9]*) w= ;; esac
      reap_job "$SHARD_WORK" "$w" "${SHARD_WORK##*/}"
      : >"$SHARD_WORK/pid"
      catch2_attempt 2 "$index" "$count" "$errfile" "$@" || rc2=$?
      attempts="$rc,$rc2"
      rc=$rc2
      if catch2_rejected "$errfile" "$rc"; then
        rej=1
        printf 'yarvo: warning: %s was rejected again after the rerun; not trying again\n' "$1" >&2
      fi
    elif [ "$rc" != 0 ] && grep -aqF -e 'Unrecognised token' -e 'Error(s) in input' -- "$errfile" 2>/dev/null; then
      flag=1
      printf 'yarvo: warning: %s failed with a command-line error that may be about the shard flags; not certain, so it is not rerun\n' \
        "$1" >&2
    fi
    rm -f -- "$errfile"
    ;;
  *)
    kind=none
    shard_launch -- "$@" || rc=$?
    attempts=$rc
    ;;
  esac
  SHARD_LINE=$(printf '\001yarvo-shard-result:%s detected=%s attempts=%s rerun=%s rejected=%s flagged=%s duplicated=%s' \
    "$nonce" "$kind" "$attempts" "$rerun" "$rej" "$flag" "$dup")
  # The run verb prints the line itself once its own notes are out, so that
  # it stays the last thing on stderr.
  if [ -z "${SHARD_DEFER-}" ]; then printf '%s\n' "$SHARD_LINE" >&2; fi
  return "$rc"
}

# run ROOT RUN_ID REPO_ID KEEP SLOTS CACHE_META_B64 TTLS PRIORITY
#   KEEP_IGNORED KEEP_B64 [OPTION...] -- COMMAND...
# Runs the command in a build slot reconciled with the run's snapshot; the
# job's stdin, stdout, stderr and status are the verb's own. Nothing here
# may read stdin before the job does.
verb_run() {
  local rid=${2-} repo=${3-} keep=${4-} slots=${5-} cmeta=${6-} ttls=${7-} prio=${8-} kign=${9-} keepb=${10-}
  local root wd cache w dashes='' shard='' gpu_n='' gpus_set='' swait=300 swait_set='' limits='' room='' reserve='' verify=''
  local attempt='' fresh='' t_cache='' t_orphan='' t_kept='' t_max='' t_min='' t_size='' k aff='' wt='' seedkey='' order
  local session waited rc=0 wdog='' pid='' tasks='' root_word user_tmp='' v=0 carried='' unsure='' stopped=''
  local s_index s_count s_nonce
  local -a wrap
  root_word=${1-}
  root_dir "$root_word"
  root=$ROOT_DIR
  if [ $# -ge 10 ]; then shift 10; else shift $#; fi
  while [ $# -gt 0 ]; do
    w=$1
    shift
    case $w in
    --)
      dashes=1
      break
      ;;
    shard-detect:*) shard=${w#*:} ;;
    gpu-slots:*) gpu_n=${w#*:} gpus_set=1 ;;
    slot-wait:*) swait=${w#*:} swait_set=1 ;;
    limits:*) limits=${w#*:} ;;
    room:*) room=${w#*:} ;;
    reserve:*) reserve=${w#*:} ;;
    verify:*) verify=${w#*:} ;;
    *) die "run: unknown option $w" ;;
    esac
  done
  case $shard in *[!:${ID_CHARS%-}]*) die "run: bad shard-detect" ;; esac
  if [ -n "$shard" ]; then
    IFS=: read -r s_index s_count s_nonce <<<"$shard" || true
    case $s_index:$s_count:$s_nonce in *::* | :* | *: | *:*:*:*) die "run: bad shard-detect" ;; esac
    case $s_index$s_count in *[!0-9]*) die "run: bad shard-detect" ;; esac
    if [ "$((10#$s_index))" -lt 1 ] || [ "$((10#$s_count))" -lt "$((10#$s_index))" ]; then
      die "run: bad shard-detect"
    fi
    shard="$((10#$s_index)):$((10#$s_count)):$s_nonce"
  fi
  if [ -n "$gpus_set" ]; then case $gpu_n in '' | *[!0-9]*) die "run: bad gpu-slots" ;; esac; fi
  if [ -n "$swait_set" ]; then case $swait in '' | *[!0-9]*) die "run: bad slot-wait" ;; esac; fi
  if [ -z "$dashes" ] || [ $# -eq 0 ]; then die "run: no command"; fi
  is_id "$rid" || die "run: bad run id"
  case $repo in '' | . | .. | *[!._$ID_CHARS]*) die "run: bad repository id" ;; esac
  case $slots in '' | *[!0-9]*) slots=1 ;; *) slots=$((10#$slots)) ;; esac
  wd="$root/work/$rid"
  cache="$root/cache/$repo"
  if ! work_synced "$wd"; then die "run: no work dir at $wd (was it synced?)"; fi
  attempt=${verify%%:*}
  case $verify in *:fresh) fresh=1 ;; esac
  IFS=: read -r t_cache t_orphan t_kept t_max t_min t_size _ <<<"$ttls" || true
  # A run opened ahead knows its connection from before its words came: by
  # now sshd's side may be gone already, leaving only a parent that waits.
  if [ -z "$RUN_SESSION_IDS" ]; then
    session_ids
    RUN_SESSION_IDS=$SESSION_IDS
  fi
  session=$RUN_SESSION_IDS

  mark_root "$root"
  # shellcheck disable=SC2034
  if [ -n "$reserve" ]; then WIN_RESERVE=$reserve; fi
  if declare -F wsl_drive_init >/dev/null; then wsl_drive_init "$root"; fi
  if [ ! -d "$cache" ]; then mkdir -p -- "$cache"; fi

  # From here on notes, waits and the job's own stderr go out as they come.
  # The held file goes with the tidy after the claims. Released before the
  # lock below: this stderr is the job's stream, where a wait has no line of
  # its own, and a look at the lock from beside the run (the second phase's
  # wait) can hold it for an instant just as the run takes it.
  err_release later
  lock_dir 9 "$wd" -x
  if ! work_synced "$wd"; then
    rm -rf -- "$wd"
    die "run: no work dir at $wd (was it synced?)"
  fi
  # From here on the lock protects the directory; the starting-run markers
  # go later, in one process with other files.
  RUN_WD=$wd
  RUN_TIDY=1
  printf '%s\n' "$$" >"$wd/runner"
  trap run_stopped TERM
  # A connection that closes under the run must not end it by a write: the
  # run still frees its slot and removes its work directory. Every note up
  # to the job is written as one that may fail.
  trap 'RUN_HUNG_UP=1' HUP PIPE
  if [ -e "$wd/lost" ]; then
    lost_note "$wd"
    remove_work "$wd"
    exit 143
  fi

  if [ -s "$root/evicted.log" ]; then
    cat -- "$root/evicted.log" >&2 || true
    rm -f -- "$root/evicted.log"
  fi
  # The cache's time stamp (its last use) is refreshed before anything that
  # may wait for a slot, and otherwise with the slot's own after the claims.
  if [ ! -e "$cache/meta.json" ]; then b64_to "$cache/meta.json" "$cmeta"; fi

  # The job must not inherit the tool's own payload: behind a ForceCommand
  # it is the whole encoded script, and it eats the job's stack.
  unset TMPDIR SSH_ORIGINAL_COMMAND
  user_tool_path
  # The env file and the starting-run markers are deleted after the claims,
  # with the snapshot. The reconcile's scratch directory comes with the
  # temp directory.
  job_env_split "$wd"
  if [ -z "$user_tmp" ]; then
    # The receive made both: no process unless one went.
    if [ ! -d "$wd/tmp" ] || [ ! -d "$wd/reconcile" ]; then mkdir -p -- "$wd/tmp" "$wd/reconcile"; fi
    export TMPDIR="$wd/tmp"
  fi

  if [ -n "$gpu_n" ] && [ "$gpu_n" -ge 1 ]; then
    touch -c -- "$cache/meta.json"
    gpu_acquire "$root" "$gpu_n"
  fi

  if [ -f "$wd/seed" ]; then IFS= read -r seedkey <"$wd/seed" || true; fi
  wt=${seedkey##*/}
  case $wt in '' | . | .. | *[!._$ID_CHARS]*) ;; *)
    if note_plain "$cache/affinity-$wt" && [ -f "$cache/affinity-$wt" ]; then read -r aff <"$cache/affinity-$wt" || true; fi
    ;;
  esac
  case $aff in '' | *[!0-9]*) aff= ;; *) if [ "$((10#$aff))" -ge "$slots" ]; then aff=; else aff=$((10#$aff)); fi ;; esac
  order=$aff
  k=0
  while [ "$k" -lt "$slots" ]; do
    if [ "$k" != "$aff" ]; then order="$order $k"; fi
    k=$((k + 1))
  done
  # shellcheck disable=SC2086
  if ! slot_back "$cache" "$aff" "$swait" && ! slot_pass "$cache" $order; then
    touch -c -- "$cache/meta.json"
    printf 'yarvo: all %s build slots busy (%s); waiting up to %ss for one\n' "$slots" "$(busy_note "$cache" "$slots")" "$swait" >&2 || true
    waited=$SECONDS
    while :; do
      sleep 1
      # shellcheck disable=SC2086
      if slot_pass "$cache" $order; then break; fi
      if ! session_alive "$session"; then run_stopped; fi
      if [ $((SECONDS - waited)) -ge "$swait" ]; then
        printf 'yarvo: no build slot freed within %ss: all %s build slots busy (%s); raise --wait or try another host\n' \
          "$swait" "$slots" "$(busy_note "$cache" "$slots")" >&2 || true
        remove_work "$wd"
        exit 125
      fi
    done
  fi
  k=$SLOT
  if [ ! -e "$cache/meta.json" ]; then b64_to "$cache/meta.json" "$cmeta"; fi
  # The work tree keeps its slot while that slot is there: a run that found
  # it busy builds elsewhere this once, and the next run comes back to the
  # slot that holds the work tree's build.
  if [ -n "$wt" ] && [ "${wt//[!._$ID_CHARS]/}" = "$wt" ] && [ "$wt" != . ] && [ "$wt" != .. ] &&
    { [ -z "$aff" ] || [ ! -d "$cache/tree-$aff" ]; }; then
    note_plain "$cache/affinity-$wt" || true
    printf '%s' "$k" >"$cache/affinity-$wt"
  fi
  if [ -n "$fresh" ] || [ "$attempt" = 2 ]; then
    slot_wipe "$k" "$cache"
    printf 'yarvo: building slot %s from scratch (attempt %s)\n' "$k" "${attempt:-1}" >&2 || true
  fi

  if declare -F make_room >/dev/null; then
    # shellcheck disable=SC2034
    GC_PROTECT="|$wd|$root/seed/$seedkey|$cache|"
    make_room "$root" "$cache" "$k" "$repo" "$room" "$t_max"
    if declare -F drive_guard >/dev/null && ! drive_guard "$root" "$t_max" "$t_min"; then
      remove_work "$wd"
      exit 125
    fi
    # shellcheck disable=SC2034
    GC_PROTECT='|'
  fi

  # What earlier runs wrote into the slot and no verdict judged (their
  # client went first) is claimed again with what this run writes.
  slot_notes "$cache/tree-$k"
  if ! unjudged_sound "$cache/tree-$k"; then unsure=1; fi
  if [ -s "$cache/tree-$k.unjudged" ] || [ -n "$unsure" ]; then carried=1; fi
  # The lists of every file, the scratch directory, the snapshot (its links
  # hold no data of their own) and the time stamps wait until the claims
  # are out, unless the claims are about every file.
  if ! snapshot_take "$wd" "$root" "$cache/tree-$k" "$kign $keepb"; then
    remove_work "$wd"
    die "run: no work dir at $wd (was it synced?)"
  fi
  # A slot proven current takes no reconcile, nor the subshell it runs in.
  if [ "$SLOT_CURRENT" = 1 ] && [ -d "$cache/tree-$k" ]; then
    slot_as_is "$wd" "$cache/tree-$k" 1
  else
    sync_slot "$wd/tree" "$cache/tree-$k" "$wd" "$kign" "$keepb" "$seedkey" "$cache/target-$k" 1 "$SLOT_CURRENT"
  fi
  if [ -n "$unsure" ]; then slot_unsure "$wd" "$cache/tree-$k"; fi
  if [ -n "$verify" ]; then
    RUN_CACHE=$cache
    case $verify in
    *:all*)
      all_lists "$wd" "$cache/tree-$k"
      verify_publish "$wd" 1 "$cache/tree-$k" "$wd/all.reg" "$wd/all.lnk"
      ;;
    *)
      if [ -n "$carried" ]; then slot_carried "$wd" "$cache/tree-$k"; fi
      verify_publish "$wd" 1 "$cache/tree-$k" "$wd/written.reg" "$wd/written.lnk"
      ;;
    esac
  fi
  # The snapshot's scratch and the time stamps go beside the verdict's
  # round trip, in a process that holds no lock and none of the
  # connection's descriptors: the job needs neither. What removes or copies
  # into the work directory waits for it first.
  (
    slot_finish "$wd" "$cache/tree-$k" "$wd/tree" "$wd/env" "$wd/born" "$wd/creator" ${ERR_DROP:+"$ERR_DROP"} || true
    touch -c -- "$cache/meta.json" "$cache/target-$k.lock" || true
  ) </dev/null >/dev/null 2>&1 5>&- 7>&- 8>&- 9>&- &
  TIDY_PID=$!
  ERR_DROP=
  # While the client compares the claims and sends its verdict (a round
  # trip): the steps that only look around, or write into the slot, which a
  # bad verdict throws away whole. Nothing of the job starts before "ok".
  # The queries go in after the claims, before the stamps the second phase
  # compares.
  cmake_queries "$cache/tree-$k" || true
  # A current slot needs no stamps: nothing in it is newer than its mark,
  # so what the job leaves untouched is what stays no newer.
  if [ -n "$verify" ] && [ "$SLOT_CURRENT" != 1 ]; then slot_stamps "$cache/tree-$k" "$wd/stamps.before"; fi
  # What uname -n answers: Linux shows this host name here.
  YARVO_HOST=
  if [ -r /proc/sys/kernel/hostname ]; then IFS= read -r YARVO_HOST </proc/sys/kernel/hostname || true; fi
  if [ -z "$YARVO_HOST" ]; then YARVO_HOST=$(exec uname -n); fi
  # Wrappers go by absolute path: the job's own PATH comes into force only
  # at its exec, and each wrapper finds the next one through it.
  # They stay apart from the command, so a shard still sees the user's
  # program as its first word.
  wrap=()
  case $prio in low | owner)
    if program_to w nice; then
      if [ "$prio" = owner ]; then wrap=("$w" -n 19); else wrap=("$w" -n 10); fi
    fi
    if program_to w ionice; then wrap=("$w" -c 3 ${wrap[@]+"${wrap[@]}"}); fi
    if [ "$prio" = owner ]; then cap_parallelism; fi
    ;;
  esac
  if [ -z "$AWAKE_KNOWN" ]; then keep_awake; fi
  wrap=(${AWAKE[@]+"${AWAKE[@]}"} ${wrap[@]+"${wrap[@]}"})
  SCOPE=()
  if [ -z "$shard" ]; then job_scope "$rid" "$limits" "$prio"; fi
  if [ -n "$shard" ] || [ ${#SCOPE[@]} -eq 0 ]; then job_tasks_to tasks "$limits"; fi
  if [ -n "$verify" ]; then
    verify_await "$wd" 1 "$session" || v=$?
    # A client gone before its verdict judged nothing: the slot stays as
    # the reconcile left it, as when its lifeline stops the run, and what
    # the reconcile wrote stays noted for the next run to claim. So does a
    # verdict that never came: only "bad" throws anything away.
    if [ "$v" = 2 ]; then run_stopped; fi
    if [ "$v" = 3 ]; then no_verdict 1; fi
    if [ "$v" != 0 ]; then verify_failed 1; fi
    if [ -s "$cache/tree-$k.unjudged" ]; then : >"$cache/tree-$k.unjudged"; fi
  fi
  # Nothing of the job inherits the naps' pipe.
  nap_close

  build_env "$cache" "$k" "$wd" "$t_size"
  export YARVO=1 YARVO_RUN_ID="$rid" YARVO_HOST

  # The empty pid file says the job is about to start: a lifeline that ends
  # from now on waits for the job's pid and stops the job itself, so its
  # TERM must no longer end the run (which would leave the work directory,
  # and the job without its run). One that ended before wrote its note
  # first, and the look below sees it; a connection already gone (a verdict
  # that came as the client went) starts nothing either.
  : >"$wd/pid"
  trap 'RUN_HUNG_UP=1' HUP PIPE TERM
  if [ -e "$wd/lost" ] || ! session_alive "$session"; then
    lost_note "$wd"
    remove_work "$wd"
    exit 143
  fi

  cd -- "$cache/tree-$k"
  watchdog "$session" "$wd/pid" "$wd" </dev/null >/dev/null 2>&1 5>&- 7>&- 9>&- &
  wdog=$!
  disown "$wdog" 2>/dev/null || true

  if [ -n "$shard" ]; then
    # A shard runs through the launcher without a scope.
    SHARD_WRAP=(${wrap[@]+"${wrap[@]}"})
    SHARD_TASKS=$tasks
    SHARD_DEFER=1
    shard_run "$shard" "$wd" "$@" || rc=$?
  else
    set -- ${wrap[@]+"${wrap[@]}"} "$@"
    if [ ${#SCOPE[@]} -gt 0 ]; then
      printf 'yarvo-%s.scope\n' "$rid" >"$wd/scope"
      launch_scoped "$wd" "$wd/pid" "$wd/job.env" "$@" || rc=$?
    else
      launch_job "$wd/pid" "$tasks" "$wd/job.env" "$@" || rc=$?
    fi
  fi
  # A lifeline that broke while the job went on to its own end stopped
  # nothing: its note is for a job it went to stop.
  if [ -e "$wd/stopped" ]; then stopped=1; fi
  # What holds the slot from here on is tidying: a run of this work tree
  # that finds it busy waits for it (slot_back).
  note_plain "$cache/tree-$k.job" || true
  { printf 'ended\n' >"$cache/tree-$k.job"; } 2>/dev/null || true
  # The launcher deletes it before the job's own exec.
  rm_existing "$wd/job.env"
  tidy_wait

  # The watchdog stops while the sweep looks: nothing it starts carries
  # the run's tag. It is gone before the job counts as done.
  if [ -n "$wdog" ]; then kill -TERM "$wdog" 2>/dev/null || true; fi
  read -r pid <"$wd/pid" 2>/dev/null || true
  case $pid in *[!0-9]*) pid= ;; esac
  reap_job "$wd" "$pid" "$rid"
  if [ -n "$wdog" ]; then stop_watchdog "$wdog"; fi
  : >"$wd/done"
  # A kept work directory holds what the job left, however the run ends.
  if [ "$keep" = 1 ]; then RUN_TIDY=; fi
  cd -- "$root"
  if [ -n "$verify" ] && [ "$rc" -ne 0 ] && [ ! -e "$wd/lost" ] && session_alive "$session"; then
    all_lists "$wd" "$cache/tree-$k"
    untouched_lists "$wd" "$cache/tree-$k" "$SLOT_CURRENT"
    v=0
    verify_gate "$wd" 2 "$cache/tree-$k" "$wd/after.reg" "$wd/after.lnk" "$session" || v=$?
    if [ "$v" = 1 ]; then verify_failed 2; fi
  fi

  if declare -F memory_report >/dev/null; then memory_report "$root" "$repo" "$wd" "$rc" || true; fi
  if [ -n "$stopped" ]; then lost_note "$wd"; fi
  if [ "$rc" -ne 0 ] && [ -n "$ttls" ] && declare -F disk_full_note >/dev/null; then
    disk_full_note "$root" "$cache" "$k" "$repo" "$room" "$t_max" "$t_min" || true
  fi
  if [ "$keep" = 1 ]; then
    rm -rf -- "$wd/tree"
    cp -a --reflink=auto -- "$cache/tree-$k" "$wd/tree" 2>/dev/null || true
  fi
  # Done with the slot and the GPU: the next run of this work tree may take
  # them while this one tidies.
  exec 5>&- 7>&-
  RUN_TIDY=
  if [ "$keep" != 1 ]; then remove_work "$wd"; fi
  if [ -n "$ttls" ]; then auto_gc "$root_word" "$root" "$repo" "$cache" "$k" "$t_cache" "$t_orphan" "$t_kept" "$t_max" "$t_min"; fi
  if [ -n "$SHARD_LINE" ]; then printf '%s\n' "$SHARD_LINE" >&2 || true; fi
  exit "$rc"
}

# The run's connection (session_ids), once taken.
RUN_SESSION_IDS=

# run-on-go: a run call opened before its words are known, beside the
# client's pick of this host. The words come on its input as one request
# line of a session ("COUNT BYTES", then each word ended by a NUL, the first
# one `run`, then BYTES of the job's environment, as `envfile` takes it);
# the rest of the input is the job's. An input that ends first means the
# client gave the call up: it leaves at once, having started nothing.
verb_run_on_go() {
  local n bytes extra w
  local -a words=()
  # Who holds the connection is taken while it surely does: the client may
  # be gone by the time the words have been read.
  session_ids
  RUN_SESSION_IDS=$SESSION_IDS
  # What needs no word of the request is settled while the client syncs:
  # the sleep inhibitor's trial takes a few processes.
  user_tool_path
  keep_awake
  AWAKE_KNOWN=1
  # The naps of the wait for the verdict need a pipe, which takes a process
  # to open.
  nap_open
  IFS=' ' read -r n bytes extra || exit 0
  case $n in '' | *[!0-9]*) die "run-on-go: bad request line" ;; esac
  case $bytes in '' | *[!0-9]*) die "run-on-go: bad request line" ;; esac
  if [ -n "$extra" ] || [ "${#n}" -gt 5 ] || [ "${#bytes}" -gt 8 ] || [ "$((10#$n))" -lt 2 ]; then
    die "run-on-go: bad request line"
  fi
  n=$((10#$n))
  bytes=$((10#$bytes))
  while [ "${#words[@]}" -lt "$n" ]; do
    IFS= read -r -d '' w || exit 0
    words[${#words[@]}]=$w
  done
  [ "${words[0]}" = run ] || die "run-on-go: not a run"
  if [ "$bytes" -gt 65536 ]; then
    verb_envfile "${words[1]-}" "${words[2]-}" < <(exec head -c "$bytes")
    w=$(exec wc -c <"$ROOT_DIR/work/${words[2]}/env")
    if [ "$w" -ne "$bytes" ]; then
      rm -f -- "$ROOT_DIR/work/${words[2]}/env"
      exit 0
    fi
  elif [ "$bytes" -gt 0 ]; then
    # The usual few variables: bash reads them itself, four processes fewer
    # between the go and the job.
    envfile_dir_to w "${words[1]-}" "${words[2]-}"
    if [ -e "$w/env" ] || [ -L "$w/env" ]; then rm -f -- "$w/env"; fi
    nul_records_to "$w/env" "$bytes"
    if [ "$RECORDS_SHORT" = 1 ]; then
      rm -f -- "$w/env"
      exit 0
    fi
  fi
  verb_run "${words[@]:1}"
}

# nul_records_to FILE BYTES: exactly BYTES bytes of stdin into FILE (new,
# private), NUL-ended records as an env file holds them, read by bash
# itself and never a byte further: what follows is the job's input.
# RECORDS_SHORT becomes 1 when the input ends first; a file that cannot be
# written fails as any command does. Bash's read stops at a NUL without
# keeping it, and counts bytes only in the C locale.
nul_records_to() {
  local LC_ALL=C left=$2 piece
  RECORDS_SHORT=0
  while [ "$left" -gt 0 ]; do
    piece=
    if ! IFS= read -r -d '' -n "$left" piece; then
      RECORDS_SHORT=1
      break
    fi
    if [ "${#piece}" -lt "$left" ]; then
      printf '%s\0' "$piece"
      left=$((left - ${#piece} - 1))
    else
      printf '%s' "$piece"
      left=0
    fi
  done >"$1"
}

# auto_gc ROOT_WORD ROOT REPO_ID CACHE K CACHE_TTL ORPHAN_TTL KEPT_TTL MAX_DISK
# MIN_FREE: after a run, in a detached process that holds no slot and no
# session open: record the repository's footprint, then gc the root unless
# another gc holds gc.lock.
auto_gc() {
  if ! declare -F verb_gc >/dev/null || ! declare -F footprint_record >/dev/null ||
    ! declare -F footprint_measure >/dev/null; then
    return 0
  fi
  (
    trap '' HUP
    # shellcheck disable=SC2034
    WIN_RESERVE=''
    exec 8>>"$2/gc.lock"
    footprint_record "$2" "$3" "$(footprint_measure "$4" "$5")" || true
    if flock -n 8; then verb_gc "$1" "$(date +%s)" "$6" "$7" "$8" apply '' '' "$9" "${10}" log || true; fi
  ) </dev/null >/dev/null 2>&1 5>&- 7>&- 9>&- &
  disown "$!" 2>/dev/null || true
}

# ---------------------------------------------------------------------------
# Verbs that serve one run beside `run`: lifeline, resolve, discard, envfile.

# lifeline ROOT RUN_ID: the client's heartbeat. End of input stops the run
# at once; 120 seconds of silence stop it too. Any byte is a beat. A
# finished run keeps its lifeline reading until the client closes it: the
# client checks its lifeline when the job's call returns, which can be long
# after `done` (clean-up, the copy's second verification), and takes a
# lifeline that ended first for a broken one.
verb_lifeline() {
  local wd st t0 c why pid='' runner='' i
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

# ---------------------------------------------------------------------------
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
    if [ -n "${RUN_HUNG_UP-}" ] || ! session_alive "$ids"; then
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
  remove_work "$RUN_WD"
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
  remove_work "$RUN_WD"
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

# ---------------------------------------------------------------------------
# CMake: every run leaves the File API query of client-yarvo in the build
# directories of its slot tree, so that an ordinary configure there writes
# replies; the doctor reads the newest of them (cmake-replies) or runs one
# traced configure of a snapshot (cmake-configure). Both answer in the
# yarvo-cmake1 frame: a header line, then "@@build LABEL", "@@file NAME SIZE"
# with SIZE bytes and a line feed, "@@rc N" and "@@end" lines.

CMAKE_QUERY='{"requests":[{"kind":"codemodel","version":2},{"kind":"cache","version":2},{"kind":"cmakeFiles","version":1},{"kind":"toolchains","version":1}]}'
CMAKE_MAX_FILE=4194304
CMAKE_MAX_FILES=400
CMAKE_MAX_TOTAL=16777216
CMAKE_TRACE_CMDS='cmake_minimum_required|project|add_subdirectory|find_package|pkg_check_modules|pkg_search_module|FetchContent_Declare|FetchContent_MakeAvailable|FetchContent_Populate|CPMAddPackage|CPMFindPackage|CPMDeclarePackage'

# cmake_query_dir DIR: the query file of build directory DIR, unless one is
# there. Never fails.
cmake_query_dir() {
  local q="$1/.cmake/api/v1/query/client-yarvo"
  if [ -f "$q/query.json" ] || [ -L "$q/query.json" ]; then return 0; fi
  mkdir -p -- "$q" 2>/dev/null || return 0
  printf '%s\n' "$CMAKE_QUERY" 2>/dev/null >"$q/query.json" || true
  return 0
}

# cmake_queries TREE: the query in TREE's build directories: "build"
# (created when nothing is there) and cmake-build-*. A directory without
# CMakeCache.txt that holds anything but .cmake is the project's own, not a
# build directory. Never fails: a run must not stop for it.
cmake_queries() {
  local t=$1 d e own
  if [ ! -f "$t/CMakeLists.txt" ]; then return 0; fi
  if [ ! -e "$t/build" ] && [ ! -L "$t/build" ]; then mkdir -- "$t/build" 2>/dev/null || true; fi
  for d in "$t/build" "$t"/cmake-build-*; do
    if [ ! -d "$d" ] || [ -L "$d" ]; then continue; fi
    if [ ! -f "$d/CMakeCache.txt" ]; then
      own=
      for e in "$d"/* "$d"/.[!.]* "$d"/..?*; do
        if [ ! -e "$e" ] && [ ! -L "$e" ]; then continue; fi
        if [ "${e##*/}" != .cmake ]; then
          own=1
          break
        fi
      done
      if [ -n "$own" ]; then continue; fi
    fi
    cmake_query_dir "$d" || true
  done
  return 0
}

# cmake_name_ok NAME: a name the client takes: 1 to 200 bytes of letters,
# digits, ".", "_" and "-", never "..". One odd name must not spoil the
# whole answer, so such files and directories are left out.
cmake_name_ok() {
  case $1 in '' | *..* | *[!._$ID_CHARS]*) return 1 ;; esac
  [ "${#1}" -le 200 ]
}

# cmake_file NAME FILE: one file of the answer, its size taken first; a file
# that grew since is cut to that size.
cmake_file() {
  local size
  size=$(stat -c %s -- "$2" 2>/dev/null) || size=0
  case $size in '' | *[!0-9]*) size=0 ;; esac
  printf '@@file %s %s\n' "$1" "$size"
  if [ "$size" -gt 0 ]; then head -c "$size" -- "$2"; fi
  printf '\n'
}

# cmake_emit REPLY_DIR LABEL: one group, the build line and the reply files
# (at most CMAKE_MAX_FILES files and CMAKE_MAX_TOTAL bytes, none empty or
# above CMAKE_MAX_FILE, no links), in the order of their names. A file that
# would pass a limit ends the group. One listing gives every size: a build
# directory can hold hundreds of replies.
cmake_emit() {
  local rec name size n=0 total=0
  printf '@@build %s\n' "$2"
  while IFS= read -r -d '' rec; do
    size=${rec%%/*}
    name=${rec#*/}
    cmake_name_ok "$name" || continue
    case $size in '' | *[!0-9]*) continue ;; esac
    if [ "$size" -eq 0 ] || [ "$size" -gt "$CMAKE_MAX_FILE" ]; then continue; fi
    n=$((n + 1))
    total=$((total + size))
    if [ "$n" -gt "$CMAKE_MAX_FILES" ] || [ "$total" -gt "$CMAKE_MAX_TOTAL" ]; then break; fi
    printf '@@file %s %s\n' "$name" "$size"
    head -c "$size" -- "$1/$name"
    printf '\n'
  done < <(find "$1" -mindepth 1 -maxdepth 1 -type f -name '*.json' ! -name '.*' -printf '%s/%f\0' 2>/dev/null |
    LC_ALL=C sort -z -t / -k 2)
}

# cmake-replies ROOT REPO_ID: the newest File API replies of the
# repository's slot trees, by the time of each build directory's newest
# index (the first found wins a tie). Reads only; takes no lock.
verb_cmake_replies() {
  local repo=${2-} cache t d f idx mt best='' best_t=-1
  root_dir "${1-}"
  case $repo in '' | . | .. | *[!._$ID_CHARS]*) die "cmake-replies: bad repository id" ;; esac
  cache="$ROOT_DIR/cache/$repo"
  printf 'yarvo-cmake1\n'
  for t in "$cache"/tree-*; do
    if [ ! -d "$t" ]; then continue; fi
    cmake_name_ok "${t##*/}" || continue
    for d in "$t/build" "$t"/cmake-build-*; do
      if [ ! -d "$d/.cmake/api/v1/reply" ]; then continue; fi
      cmake_name_ok "${d##*/}" || continue
      idx=
      for f in "$d/.cmake/api/v1/reply"/index-*.json; do
        if [ -e "$f" ]; then idx=$f; fi
      done
      if [ -z "$idx" ]; then continue; fi
      mt=$(stat -c %Y -- "$idx" 2>/dev/null) || mt=0
      case $mt in '' | *[!0-9]*) mt=0 ;; esac
      if [ "$mt" -gt "$best_t" ]; then
        best_t=$mt
        best=$d
      fi
    done
  done
  if [ -n "$best" ]; then
    cmake_emit "$best/.cmake/api/v1/reply" "${best#"$cache"/}"
    printf '@@end\n'
  fi
}

# cmake-configure ROOT RUN_ID [SECONDS]: one traced configure of the
# snapshot synced into ROOT/work/RUN_ID/tree, at the lowest priority and
# under a time limit (300 seconds by default, at most 900), in scratch
# directories of the work directory, which goes at the end.
verb_cmake_configure() {
  local rid=${2-} secs=${3-} wd rc=0 body
  if [ -z "$secs" ]; then secs=300; fi
  root_dir "${1-}"
  wd="$ROOT_DIR/work/$rid"
  is_id "$rid" || die "cmake-configure: bad run id"
  case $secs in *[!0-9]*) die "cmake-configure: bad seconds" ;; esac
  if ! work_synced "$wd"; then die "cmake-configure: no work dir at $wd (was it synced?)"; fi
  if [ "${#secs}" -gt 3 ] || [ "$((10#$secs))" -gt 900 ]; then secs=900; else secs=$((10#$secs)); fi
  printf 'yarvo-cmake1\n'
  # The cmake a run's command would find.
  user_tool_path
  if ! command -v cmake >/dev/null 2>&1; then
    printf '@@rc 127\n@@end\n'
    remove_work "$wd"
    return 0
  fi
  mark_root "$ROOT_DIR"
  lock_dir 9 "$wd" -x
  if ! snapshot_take "$wd" "$ROOT_DIR" || [ ! -d "$wd/tree" ]; then
    rm -rf -- "$wd"
    die "cmake-configure: no work dir at $wd (was it synced?)"
  fi
  rm -rf -- "$wd/cfg-src" "$wd/cfg-build" "$wd/trace.json"
  cp -a --reflink=auto -- "$wd/tree" "$wd/cfg-src"
  cmake_query_dir "$wd/cfg-build"
  cd -- "$wd/cfg-src"
  bounded_for "$secs" nice -n 19 cmake -S . -B "$wd/cfg-build" --trace-expand --trace-format=json-v1 \
    "--trace-redirect=$wd/trace.json" </dev/null >"$wd/cfg.out" 2>"$wd/cfg.err" || rc=$?
  cd -- "$ROOT_DIR"
  printf '@@rc %s\n' "$rc"
  body=$(mktemp "$wd/body.XXXXXX")
  tail -c 65536 -- "$wd/cfg.err" >"$body" 2>/dev/null || : >"$body"
  cmake_file stderr "$body"
  rm -f -- "$body"
  # CMake writes a command's name as the project spelled it
  # (FIND_PACKAGE, Find_Package): the names match in any ASCII case.
  body=$(mktemp "$wd/body.XXXXXX")
  {
    LC_ALL=C grep -a -i -E '^\{"version"|"cmd":"('"$CMAKE_TRACE_CMDS"')"' -- "$wd/trace.json" 2>/dev/null || true
  } | head -c "$CMAKE_MAX_FILE" >"$body" || true
  cmake_file trace.jsonl "$body"
  rm -f -- "$body"
  if [ -d "$wd/cfg-build/.cmake/api/v1/reply" ]; then cmake_emit "$wd/cfg-build/.cmake/api/v1/reply" configure; fi
  printf '@@end\n'
  remove_work "$wd"
}

# ---------------------------------------------------------------------------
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

# session_input BASE: the request's input in BASE.in.
session_input() {
  if [ "$_s_bytes" -gt 0 ]; then
    head -c "$_s_bytes" >"$1.in"
  else
    : >"$1.in"
  fi
}

# session_next_start: the request read beside a running verb starts, once
# all its input came (_s_nhead), when it may run beside it.
session_next_start() {
  if [ -n "$_s_nhead" ]; then
    wait "$_s_nhead" || true
    _s_nhead=
  fi
  if session_plain "${_s_nwords[0]:-session}"; then
    session_start "$_s_nf" ${_s_nwords[@]+"${_s_nwords[@]}"}
    _s_npid=$_s_pid
    _s_nsq=$_s_seq
  fi
}

# session_answer BASE: the answer of the request whose files BASE names, its
# code in _s_code and its input's size in _s_bytes; fails when the input
# came short (the client gone).
session_answer() {
  # An answer to no input (a verdict, a probe, the claims, a small tree's
  # manifest) is counted and handed on by bash itself when it is short:
  # no process.
  if [ "$_s_bytes" -eq 0 ] && said_read "$1"; then
    printf '%s %s %s\n' "$_s_code" "$SAID_OUT" "$SAID_ERR"
    said_send
    return 0
  fi
  # One wc for both counts.
  _s_sizes=$(cd -- "${1%/*}/" && exec wc -c "${1##*/}".in "${1##*/}".out "${1##*/}".err)
  # shellcheck disable=SC2086
  set -- "$1" $_s_sizes
  if [ "$2" -ne "$_s_bytes" ]; then return 1; fi
  printf '%s %s %s\n' "$_s_code" "$4" "$6"
  # Most answers of a run's calls are empty or short: no process for those.
  if [ "$4" -ne 0 ] || [ "$6" -ne 0 ]; then
    if [ "$4" -le 65536 ] && [ "$6" -le 65536 ] && said_read "$1"; then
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
  local _s_nhead='' _s_in=0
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
      _s_words=(${_s_nwords[@]+"${_s_nwords[@]}"})
      _s_bytes=$_s_nbytes
      _s_pid=$_s_npid
      _s_sq=$_s_nsq
      _s_t=$_s_f
      _s_f=$_s_nf
      _s_nf=$_s_t
      _s_next=
    elif [ -n "$_s_end" ] || ! session_read "$_s_f"; then
      break
    else
      session_input "$_s_f"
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

# ---------------------------------------------------------------------------
# Dispatch: verb NAME runs the function verb_NAME ("-" becomes "_").
main() {
  local verb fn
  if [ $# -eq 0 ]; then die "no verb"; fi
  verb=$1
  shift
  case $verb in '' | *[!$ID_CHARS]*) die "unknown verb: $verb" ;; esac
  fn=verb_${verb//-/_}
  if ! declare -F "$fn" >/dev/null; then die "unknown verb: $verb"; fi
  # The session's own verbs answer through its files; a lifeline only
  # reads. run lets its stderr through once it holds its work directory.
  case $verb:${SESSION_FILES:+s} in session:* | lifeline:* | *:s) ;; *) err_capture ;; esac
  "$fn" "$@"
  err_release
}

# Sourced (tests of single functions): define only. Run or evaluated: dispatch.
if [ -z "${BASH_SOURCE[0]:-}" ] || [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
