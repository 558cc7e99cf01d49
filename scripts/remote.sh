#!/usr/bin/env bash
# yarvo helper-side script for Unix helpers.
#
# The client sends this text whole with every call: comment lines are blanked,
# a line printing the frame mark and a `set -- VERB WORDS...` line go in front,
# and a fresh bash decodes and evaluates it with "yarvo" as $0. Because every
# line whose first non-blank character is "#" is blanked on the way, no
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
umask 077

# A failure inside a subshell ends that subshell with 125 and reaches the
# parent as a failed command, so only the top level prints, and only once.
# Never call die inside $(...) or a pipeline: its line would be doubled.
on_err() {
  if [ "${BASH_SUBSHELL:-0}" = 0 ]; then
    printf 'yarvo-remote: failed at line %s\n' "$1" >&2
  fi
  exit 125
}
trap 'on_err "$LINENO"' ERR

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
      if flock "$3" "$1" && same_fd "$2/lock" "$1"; then return 0; fi
    fi
    sleep 0.05
  done
  die "cannot lock $2 (kept vanishing)"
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

# proc_start PID: field 22 of /proc/PID/stat (start time in clock ticks since
# boot), empty when unreadable. The command name may hold blanks and
# parentheses, so the fields are counted after the last ")".
proc_start() {
  local line=
  if [ -r "/proc/$1/stat" ]; then
    IFS= read -r line <"/proc/$1/stat" 2>/dev/null || true
  fi
  case $line in *')'*) ;; *) return 0 ;; esac
  line=${line##*)}
  # shellcheck disable=SC2086
  set -- $line
  printf '%s' "${20-}"
}

# uptime_secs: whole seconds since boot, empty when unreadable.
uptime_secs() {
  local up=
  if [ -r /proc/uptime ]; then
    read -r up _ </proc/uptime 2>/dev/null || true
  fi
  printf '%s' "${up%%.*}"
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

on_path() {
  case ":$PATH:" in *":$1:"*) return 0 ;; esac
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
# Seeds: ROOT/seed/<repository id>/<work-tree id>, locked on descriptor 8.

# case_insensitive ROOT: whether the file system under ROOT ignores case.
case_insensitive() {
  local d=$1 p
  while [ ! -d "$d" ]; do
    d=${d%/*}
    if [ -z "$d" ]; then d=/; fi
  done
  p="${d%/}/.yarvo-Case-$$"
  if ! { : >"$p"; } 2>/dev/null; then return 1; fi
  if [ -e "${d%/}/.yarvo-case-$$" ]; then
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

# unlink_link_parents TREE LIST...: remove every symbolic link of TREE that
# stands where a parent directory of a listed path must be; tar and rm would
# otherwise write or delete through it, outside the tree. Prefixes are
# checked from the top down so no test looks through a link.
unlink_link_parents() {
  local tree=$1 f='' p d rest c pre seen=
  shift
  for f in "$@"; do
    if [ -f "$f" ]; then break; fi
    f=
  done
  if [ -z "$f" ]; then return 0; fi
  if [ -z "$(find "$tree" -type l -print -quit 2>/dev/null || true)" ]; then return 0; fi
  for f in "$@"; do
    if [ ! -f "$f" ]; then continue; fi
    while IFS= read -r -d '' p || [ -n "$p" ]; do
      d=${p%/*}
      if [ "$d" = "$p" ] || [ "$d" = "$seen" ]; then continue; fi
      seen=$d
      rest=$d
      pre=
      while :; do
        c=${rest%%/*}
        pre=${pre:+$pre/}$c
        if [ -L "$tree/$pre" ]; then
          rm -f -- "$tree/$pre"
          break
        fi
        if [ "$c" = "$rest" ]; then break; fi
        rest=${rest#*/}
      done
    done <"$f"
  done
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

# receive ROOT SEED META_B64 GENERATION RUN_ID WORK_META_B64 KEEP ATTEMPT:
# apply this attempt's lists and the tar stream on stdin to the seed, all
# under its exclusive lock; with RUN_ID also cut the run's work directory.
verb_receive() {
  local root sd seed=${2-} meta=${3-} want=${4-} run_id=${5-} wmeta=${6-} keep=${7-}
  local attempt=${8-} seq=0 spool='' gone clashes wd
  check_seed receive "$seed"
  if [ -n "$run_id" ] && ! is_id "$run_id"; then die "receive: bad run id"; fi
  root_dir "${1-}"
  root=$ROOT_DIR
  mark_root "$root"
  sd="$root/seed/$seed"
  lock_dir 8 "$sd" -x
  GEN=
  if [ -d "$sd/tree" ]; then read_generation "$sd"; fi
  if [ -n "$attempt" ] && ! is_id "$attempt"; then die "receive: bad attempt id"; fi
  if [ "$GEN" != "$want" ]; then
    rm_existing "$sd"/deletions.* "$sd"/changes.*
    printf 'yarvo-remote: seed changed (have "%s", expected "%s")\n' "$GEN" "$want" >&2
    cat >/dev/null
    exit 75
  fi
  if [ ! -d "$sd/tree" ]; then
    mkdir -p -- "$sd/tree"
    new_generation >"$sd/generation"
    read_generation "$sd"
  fi

  if case_insensitive "$root"; then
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
      rm -f -- "$spool" "$sd"/deletions.* "$sd"/changes.*
      {
        printf "yarvo-remote: this repository has paths that differ only in case, and this host's file system ignores case:\n"
        printf '%s\n' "$clashes"
        printf 'yarvo-remote: next: use a host with a case-sensitive file system (set remote_root there), or rename one of each pair\n'
      } >&2
      exit 76
    fi
  fi

  base64 -d <<<"$meta" >"$sd/meta.json"

  if [ -n "$attempt" ]; then
    unlink_link_parents "$sd/tree" "$sd/deletions.$attempt" "$sd/changes.$attempt"
    if [ -f "$sd/deletions.$attempt" ]; then
      # A listed directory (a stale list) is left alone, like a missing path.
      safe_paths <"$sd/deletions.$attempt" | (cd "$sd/tree" && xargs -0 -r rm -f -- 2>/dev/null) || true
    fi
  fi
  rm_existing "$sd"/deletions.*

  if [ ! -d "$sd/changes" ]; then mkdir -- "$sd/changes"; fi
  if [ -f "$sd/seq" ]; then IFS= read -r seq <"$sd/seq" || true; fi
  case $seq in '' | *[!0-9]*) seq=0 ;; esac
  seq=$((10#$seq))
  if [ -n "$attempt" ] && [ -f "$sd/changes.$attempt" ]; then
    seq=$((seq + 1))
    mv -f -- "$sd/changes.$attempt" "$sd/changes/$seq"
    printf '%s' "$seq" >"$sd/seq"
    set -- "$sd/changes"/*
    if [ $# -gt 64 ]; then
      find "$sd/changes" -mindepth 1 -maxdepth 1 -printf '%f\n' | awk '/^[0-9]+$/' |
        LC_ALL=C sort -n | head -n -64 | (cd "$sd/changes" && xargs -r rm -f --)
    fi
  fi
  rm_existing "$sd"/changes.* "$sd/fresh"

  if [ -n "$spool" ]; then
    tar -C "$sd/tree" -x -f - --unlink-first --recursive-unlink --no-same-owner \
      --no-same-permissions --warning=no-timestamp <"$spool"
    rm -f -- "$spool"
  else
    tar -C "$sd/tree" -x -f - --unlink-first --recursive-unlink --no-same-owner \
      --no-same-permissions --warning=no-timestamp
    cat >/dev/null
  fi
  find "$sd/tree" -mindepth 1 -type d -empty -delete

  if [ -n "$run_id" ]; then
    wd="$root/work/$run_id"
    mkdir -p -- "$wd"
    printf '%s %s\n' "$$" "$(proc_start "$$")" >"$wd/creator"
    printf '%s\n' "$(uptime_secs)" >"$wd/born"
    base64 -d <<<"$wmeta" >"$wd/meta.json"
    if [ "$keep" = 1 ]; then : >"$wd/keep"; fi
    printf '%s' "$seed" >"$wd/seed"
    printf '%s %s' "$GEN" "$seq" >"$wd/seqinfo"
    rm -rf -- "$wd/changes" "$wd/tree"
    cp -al -- "$sd/changes" "$wd/changes"
    cp -al -- "$sd/tree" "$wd/tree"
  fi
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
  "$fn" "$@"
}

# Sourced (tests of single functions): define only. Run or evaluated: dispatch.
if [ -z "${BASH_SOURCE[0]:-}" ] || [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
