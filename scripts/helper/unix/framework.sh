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

# The Unix (bash) helper script, room "framework": the framework every room
# stands on: errors and the exit path, the state root and its locks, the
# liveness of processes and of the client, and the small helpers the other
# rooms share.
# Verbs: none of its own.
# Twin: scripts/helper/windows/framework.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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
  if [ -n "$RUN_TIDY" ] && [ "${BASH_SUBSHELL:-0}" = "$SESSION_TOP" ] && run_own; then end_work "$RUN_WD"; fi
  if [ -n "$SESSION_SEQ" ] && [ "${BASH_SUBSHELL:-0}" = "$SESSION_TOP" ]; then session_said "e $SESSION_SEQ" || true; fi
  builtin exit "${1-$rc}"
}

RUN_TIDY=
RUN_WD=
RUN_MARK=

# run_own: whether the run's directory is this verb's to remove: a
# receive's only while its note still holds its own mark (or a discard
# took the note, and with it the claim of any other).
run_own() {
  local m=''
  if [ -z "$RUN_MARK" ] || [ ! -e "$RUN_WD.receiving" ]; then return 0; fi
  IFS= read -r m <"$RUN_WD.receiving" || true
  [ "$m" = "$RUN_MARK" ]
}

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

# writable_tree PATH...: gives the owner rwx on every folder under PATH. A
# job may leave read-only or unreadable folders behind (build tools make
# them on purpose); what the tool removes or rewrites in its own state must
# go all the same. find fixes each folder before it reads it.
writable_tree() {
  find "$@" -type d ! -perm -u=rwx -exec chmod u+rwx -- {} \; 2>/dev/null || true
}

# remove_tree PATH...: rm -rf; when that fails, once more after the folders
# on the way were made writable. Whether all of it is gone.
remove_tree() {
  if rm -rf -- "$@" 2>/dev/null; then return 0; fi
  writable_tree "$@"
  rm -rf -- "$@" 2>/dev/null
}

# root_refusal DIR WHY: the words for a state root this account cannot
# create: which setting names it, and why.
root_refusal() {
  printf 'cannot create the state root %s (remote_root in yarvo'"'"'s config.toml): %s; set remote_root to a folder this account can create' "$1" "${2:-mkdir failed}"
}

# mark_root DIR: adopt DIR as the state root, or refuse a directory that
# holds anything the tool does not own. A marked root is never inspected.
mark_root() {
  local e why
  if [ -e "$1/.yarvo-root" ]; then return 0; fi
  why=$(mkdir -p -- "$1" 2>&1 || true)
  if [ ! -d "$1" ]; then die "$(root_refusal "$1" "${why##*: }")"; fi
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
# The file is opened for reading and writing, which never blocks (lock_plain)
# and never truncates: truncating would stamp its time.
lock_dir() {
  local i=0
  while [ "$i" -lt 200 ]; do
    i=$((i + 1))
    if [ ! -d "$2" ]; then mkdir -p -- "$2" 2>/dev/null || true; fi
    lock_plain "$2/lock"
    if { eval "exec $1<>\"\$2/lock\""; } 2>/dev/null; then
      if lock_wait "$1" "$3" "$2" && same_fd "$2/lock" "$1"; then return 0; fi
    fi
    sleep 0.05
  done
  die "cannot lock $2 (kept vanishing)"
}

# lock_plain FILE: FILE is a lock file or nothing. Anything else there (a
# FIFO, whose opening blocks until someone opens its other end; a link,
# through which a lock would be made or stamped elsewhere; a directory) is
# removed, so that the next taker makes a plain file. Locks are opened for
# reading and writing, which a FIFO that lands there meanwhile never
# blocks.
lock_plain() {
  if [ -L "$1" ] || { [ -e "$1" ] && [ ! -f "$1" ]; }; then rm -rf -- "$1" 2>/dev/null || true; fi
}

# lock_one FILE: whether FILE has no other name: a second name of a file
# elsewhere would take the slot's time stamps onto that file.
lock_one() {
  [ -z "$(find "$1" -maxdepth 0 -links +1 -print 2>/dev/null)" ]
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
# deadline the run tidies and ends; so it does as soon as its client is
# gone (client_gone), whom nothing written there would reach.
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
    elif client_gone; then
      # Nobody hears of this wait any more: a run gives up its place.
      if [ -n "${RUN_WD-}" ]; then run_stopped; fi
      exit 143
    elif [ $((SECONDS - start)) -gt "$next" ]; then
      span_to limit "$LOCK_GIVE_UP"
      if [ "$next" -ge "$LOCK_GIVE_UP" ]; then
        printf 'yarvo-remote: gave up after %s waiting for %s\n' "$limit" "$LOCK_WHAT" >&2 || true
        if [ -n "${RUN_WD-}" ]; then
          exec 5>&- 7>&-
          end_work "$RUN_WD"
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
