# shellcheck shell=bash
# The Unix (bash) helper script, room "disk": the disk room: gc, eviction,
# footprints, memory peaks and purge, and the disk figures that the budget,
# eviction and the run's notes share.
# Verbs: `gc`, `purge`.
# Twin: scripts/helper/windows/disk.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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

# pid_live PID: a live process of this account (a run's creator, a
# session's scratch files). The account always sees its own processes in
# /proc, hidepid or not, so an entry that is not there is gone without
# asking the kernel: a sweep looks at thousands of such pids.
pid_live() {
  is_num "$1" || return 1
  if [ -d /proc/self ] && [ ! -e "/proc/$1" ]; then return 1; fi
  alive "$1" ''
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
# waiting, opened only when they exist as plain files (lock_plain: a FIFO
# there would block gc, and every automatic gc after it, for good), on
# descriptors 20 and up;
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
      lock_plain "$l"
      if [ -e "$l" ]; then locks+=("$l"); fi
    done
  elif [ -e "$dir/lock" ] || [ -L "$dir/lock" ]; then
    lock_plain "$dir/lock"
    if [ -e "$dir/lock" ]; then locks=("$dir/lock"); fi
  fi
  if ! has_label "$kind"; then
    GC_ACTION=unlabelled
    gc_line unlabelled "$kind" 0 0 - - "$dir"
    return 0
  fi
  if [ ${#locks[@]} -gt 0 ]; then
    for l in "${locks[@]}"; do
      if { eval "exec $fd<>\"\$l\""; } 2>/dev/null; then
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
  # Only what is gone is said to be: an entry that would not go (a folder
  # this account cannot open up) is "stuck".
  if [ "$action" = "$verb" ] && [ "$mode" = apply ] && ! remove_tree "$dir" "$dir.receiving"; then action=stuck; fi
  gc_line "$action" "$kind" "$age" "$bytes" "$REPO_NAME" "$REPO_ID" "$dir"
  GC_ACTION=$action
  GC_BYTES=$bytes
  if [ "$action" = "$verb" ]; then
    GC_FREED=$((GC_FREED + bytes))
    GC_GONE="$GC_GONE$dir|"
  fi
  if [ "$action" = "$verb" ] || [ "$action" = stuck ]; then gc_unlock "$fd"; fi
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
  lock_plain "$lock"
  if [ ! -e "$lock" ] || { [ ! -d "$cache/tree-$k" ] && [ ! -d "$cache/target-$k" ]; }; then return 0; fi
  label_of "$cache"
  if ! has_label cache || ! repo_passes "$5"; then return 0; fi
  # Measured before it is locked: a run that wants the slot meanwhile finds
  # it free, and only the removal holds it.
  if [ -e "$cache/tree-$k" ]; then parts+=("$cache/tree-$k"); fi
  if [ -e "$cache/target-$k" ]; then parts+=("$cache/target-$k"); fi
  bytes=0
  if [ ${#parts[@]} -gt 0 ]; then bytes=$(du_bytes "${parts[@]}"); fi
  if ! { exec 20<>"$lock"; } 2>/dev/null || ! flock -n 20 || ! same_fd "$lock" 20; then
    exec 20>&-
    GC_ACTION=busy
    gc_line busy slot 0 0 "$REPO_NAME" "$REPO_ID" "$cache/tree-$k"
    return 0
  fi
  age=$((now - $(stamp_of "$lock" "$now")))
  # The slot's notes tell of a tree that is gone; only the lock stays,
  # whose time stamp is the slot's last use.
  if [ "$mode" = apply ] && [ ${#parts[@]} -gt 0 ] &&
    ! remove_tree "${parts[@]}" "$cache/tree-$k".*; then
    gc_line stuck slot "$age" "$bytes" "$REPO_NAME" "$REPO_ID" "$cache/tree-$k"
    GC_ACTION=stuck
    exec 20>&-
    return 0
  fi
  gc_line evict slot "$age" "$bytes" "$REPO_NAME" "$REPO_ID" "$cache/tree-$k"
  GC_ACTION=evict
  GC_BYTES=$bytes
  GC_FREED=$((GC_FREED + bytes))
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
  local root l c s e rc left
  root_dir "${1-}"
  root=$ROOT_DIR
  if [ ! -d "$root" ]; then
    printf 'absent\n'
    return 0
  fi
  if [ ! -e "$root/.yarvo-root" ]; then die "$root is not marked as yarvo state; not removing it"; fi
  for l in "$root"/work/*/lock "$root"/cache/*/target-*.lock; do
    lock_plain "$l"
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
  # Everything that will go goes, before what would not is told.
  left=
  for e in work seed cache gpu footprints mempeaks gc.lock evicted.log wsl-drive; do
    if ! remove_tree "${root:?}/$e"; then left="$left ${root:?}/$e"; fi
  done
  if [ -n "$left" ]; then die "could not remove everything:$left"; fi
  rm -f -- "$root/.yarvo-root"
  rmdir -- "$root" 2>/dev/null || true
  printf 'removed\n'
}

# The disk figures that the disk budget, eviction and the run's notes share.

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
