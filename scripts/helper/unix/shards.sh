# shellcheck shell=bash
# The Unix (bash) helper script, room "shards": sharded runs: the test program
# is read (never run) and, for a GoogleTest or Catch2 v3 executable, sharded
# with that framework's own means.
# Verbs: none of its own.
# Twin: scripts/helper/windows/shards.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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
    if catch2_rejected "$errfile" "$rc" && ! client_gone; then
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
