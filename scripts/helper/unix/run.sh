# shellcheck shell=bash
# The Unix (bash) helper script, room "run": the run verb: the work directory,
# the GPU slot and the build slot it holds, the job's environment, and the
# run's end.
# Verbs: `run`, `run-on-go`.
# Twin: scripts/helper/windows/run.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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
        lock_plain "$line"
        if { exec 5<>"$line"; } 2>/dev/null; then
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

# cache_label CACHE B64: the cache's label, written when it has none. One
# that is no plain file of its own (note_sound: a link a job left, which
# the write would follow; a second name of a file elsewhere, whose time
# stamp each run would set) is removed first.
cache_label() {
  if note_sound "$1/meta.json"; then return 0; fi
  note_tmp "$1/meta.json" || return 0
  b64_to "$NOTE_TMP" "$2"
  note_take "$1/meta.json" "$NOTE_TMP" || true
}

# slot_real CACHE K: whether slot K's tree and build directory are the
# directories the tool made, or absent. A link a job left in place of
# either would take the reconcile's writes, or the job, somewhere else.
slot_real() {
  local p
  for p in "$1/tree-$2" "$1/target-$2"; do
    if [ -L "$p" ] || { [ -e "$p" ] && [ ! -d "$p" ]; }; then return 1; fi
  done
}

# slot_try CACHE K: hold build slot K on descriptor 7, without waiting.
# Taken, its job note (tree-K.job) is emptied: this holder's job has not
# ended (see slot_back).
slot_try() {
  local l="$1/target-$2.lock" i
  if [ ! -d "$1" ]; then mkdir -p -- "$1" 2>/dev/null || true; fi
  for i in 1 2; do
    lock_plain "$l"
    if ! { exec 7<>"$l"; } 2>/dev/null; then return 1; fi
    if ! flock -n 7 || ! same_fd "$l" 7; then
      exec 7>&-
      return 1
    fi
    if lock_one "$l"; then
      note_put "$1/tree-$2.job" '' || true
      return 0
    fi
    # A lock with a second name is no lock a run made: it goes, and the
    # next turn makes a plain one.
    rm -f -- "$l"
    exec 7>&-
  done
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
  end_work "$RUN_WD"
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
    remove_tree "$wd" || true
    die "run: no work dir at $wd (was it synced?)"
  fi
  # From here on the lock protects the directory; the starting-run markers
  # go later, in one process with other files.
  RUN_WD=$wd
  RUN_TIDY=1
  # A kept run keeps its work directory however it ends, before its job too.
  RUN_KEEP=$keep
  printf '%s\n' "$$" >"$wd/runner"
  trap run_stopped TERM
  # A connection that closes under the run must not end it by a write: the
  # run still frees its slot and removes its work directory. Every note up
  # to the job is written as one that may fail.
  trap 'RUN_HUNG_UP=1' HUP PIPE
  if [ -e "$wd/lost" ]; then
    lost_note "$wd"
    end_work "$wd"
    exit 143
  fi

  if [ -s "$root/evicted.log" ]; then
    cat -- "$root/evicted.log" >&2 || true
    rm -f -- "$root/evicted.log"
  fi
  # The cache's time stamp (its last use) is refreshed before anything that
  # may wait for a slot, and otherwise with the slot's own after the claims.
  cache_label "$cache" "$cmeta"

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
    stamp_notes "$cache/meta.json"
    gpu_acquire "$root" "$gpu_n"
  fi

  if [ -f "$wd/seed" ]; then IFS= read -r seedkey <"$wd/seed" || true; fi
  wt=${seedkey##*/}
  case $wt in '' | . | .. | *[!._$ID_CHARS]*) ;; *)
    note_get aff "$cache/affinity-$wt" || true
    ;;
  esac
  # A slot number as text first: bash's arithmetic wraps past 19 digits.
  case $aff in '' | *[!0-9]* | ?????*) aff= ;; *) if [ "$((10#$aff))" -ge "$slots" ]; then aff=; else aff=$((10#$aff)); fi ;; esac
  order=$aff
  k=0
  while [ "$k" -lt "$slots" ]; do
    if [ "$k" != "$aff" ]; then order="$order $k"; fi
    k=$((k + 1))
  done
  # shellcheck disable=SC2086
  if ! slot_back "$cache" "$aff" "$swait" && ! slot_pass "$cache" $order; then
    stamp_notes "$cache/meta.json"
    printf 'yarvo: all %s build slots busy (%s); waiting up to %ss for one\n' "$slots" "$(busy_note "$cache" "$slots")" "$swait" >&2 || true
    waited=$SECONDS
    while :; do
      sleep 1
      # shellcheck disable=SC2086
      if slot_pass "$cache" $order; then break; fi
      if client_gone "$session"; then run_stopped; fi
      if [ $((SECONDS - waited)) -ge "$swait" ]; then
        printf 'yarvo: no build slot freed within %ss: all %s build slots busy (%s); raise --wait or try another host\n' \
          "$swait" "$slots" "$(busy_note "$cache" "$slots")" >&2 || true
        end_work "$wd"
        exit 125
      fi
    done
  fi
  k=$SLOT
  cache_label "$cache" "$cmeta"
  # The work tree keeps its slot while that slot is there: a run that found
  # it busy builds elsewhere this once, and the next run comes back to the
  # slot that holds the work tree's build.
  if [ -n "$wt" ] && [ "${wt//[!._$ID_CHARS]/}" = "$wt" ] && [ "$wt" != . ] && [ "$wt" != .. ] &&
    { [ -z "$aff" ] || [ ! -d "$cache/tree-$aff" ]; }; then
    note_put "$cache/affinity-$wt" "$k" || true
  fi
  if [ -n "$fresh" ] || [ "$attempt" = 2 ]; then
    slot_wipe "$k" "$cache"
    printf 'yarvo: building slot %s from scratch (attempt %s)\n' "$k" "${attempt:-1}" >&2 || true
  elif ! slot_real "$cache" "$k"; then
    slot_wipe "$k" "$cache"
  fi

  if declare -F make_room >/dev/null; then
    # shellcheck disable=SC2034
    GC_PROTECT="|$wd|$root/seed/$seedkey|$cache|"
    make_room "$root" "$cache" "$k" "$repo" "$room" "$t_max"
    if declare -F drive_guard >/dev/null && ! drive_guard "$root" "$t_max" "$t_min"; then
      end_work "$wd"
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
    end_work "$wd"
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
  # The time stamps go now, before the job can leave a second name of a
  # file elsewhere in place of either. The snapshot's scratch goes beside
  # the verdict's round trip, in a process that holds no lock and none of
  # the connection's descriptors: the job needs neither. What removes or
  # copies into the work directory waits for it first.
  stamp_notes "$cache/meta.json" "$cache/target-$k.lock"
  (
    slot_finish "$wd" "$cache/tree-$k" "$wd/tree" "$wd/env" "$wd/born" "$wd/creator" ${ERR_DROP:+"$ERR_DROP"} || true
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
    if [ -s "$cache/tree-$k.unjudged" ]; then note_put "$cache/tree-$k.unjudged" '' || true; fi
  fi
  # Nothing of the job inherits the naps' pipe.
  nap_close

  build_env "$cache" "$k" "$wd" "$t_size"
  export YARVO=1 YARVO_HOST
  # The run's tag goes to its job's launches alone: a stop that ends every
  # tagged process (the lifeline's, the sweep's) never takes a command of
  # this shell's own, whose end by a signal bash would report as a bare
  # "Terminated" on the job's stderr.
  JOB_RUN_ID=$rid

  # The empty pid file says the job is about to start: a lifeline that ends
  # from now on waits for the job's pid and stops the job itself, so its
  # TERM must no longer end the run (which would leave the work directory,
  # and the job without its run). One that ended before wrote its note
  # first, and the look below sees it; a connection already gone (a verdict
  # that came as the client went) starts nothing either.
  : >"$wd/pid"
  trap 'RUN_HUNG_UP=1' HUP PIPE TERM
  if [ -e "$wd/lost" ] || client_gone "$session"; then
    lost_note "$wd"
    end_work "$wd"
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
  # nothing: its note is for a job it went to stop, and a job that ended
  # well was not stopped, however close the lifeline came.
  if [ -e "$wd/stopped" ] && [ "$rc" -ne 0 ]; then stopped=1; fi
  # What holds the slot from here on is tidying: a run of this work tree
  # that finds it busy waits for it (slot_back).
  note_put "$cache/tree-$k.job" $'ended\n' || true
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
  if [ -n "$verify" ] && [ "$rc" -ne 0 ] && [ ! -e "$wd/lost" ] && ! client_gone "$session"; then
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
    remove_tree "$wd/tree" || true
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
    lock_plain "$2/gc.lock"
    exec 8<>"$2/gc.lock"
    footprint_record "$2" "$3" "$(footprint_measure "$4" "$5")" || true
    if flock -n 8; then verb_gc "$1" "$(date +%s)" "$6" "$7" "$8" apply '' '' "$9" "${10}" log || true; fi
  ) </dev/null >/dev/null 2>&1 5>&- 7>&- 9>&- &
  disown "$!" 2>/dev/null || true
}
