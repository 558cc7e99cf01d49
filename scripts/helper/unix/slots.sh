# shellcheck shell=bash
# The Unix (bash) helper script, room "slots": build slots: the trees a
# repository's runs build in, their notes, and their reconcile with a run's
# snapshot.
# Verbs: none of its own.
# Twin: scripts/helper/windows/slots.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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
  note_put "$2.stats" $'written=0 removed=0\n' || true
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
  # A folder the last job made unreadable is opened up, then looked at.
  if ! slot_list "$slot" "$RECON/touched" >"$RECON/slot.rec" 2>/dev/null; then
    writable_tree "$slot"
    slot_list "$slot" "$RECON/touched" >"$RECON/slot.rec"
  fi
  # Until this reconcile ends, the slot holds no content a later run may
  # take on trust. The mark's time was read above.
  if [ -e "$slot.clean" ]; then note_put "$slot.clean" '' || true; fi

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
  # A folder the job made read-only (or unreadable) is opened up first.
  if ! (cd "$slot" && xargs -0 -r rm -f -- <"$RECON/stale" 2>/dev/null); then
    writable_tree "$slot"
    (cd "$slot" && xargs -0 -r rm -f -- <"$RECON/stale")
  fi
  prune_emptied "$RECON" "$slot"

  if [ "$nw" -gt 0 ]; then
    now=$(date +%s.%N)
    set -- "$slot"
    if [ -d "$target" ]; then set -- "$slot" "$target"; fi
    fut=$(find "$@" -newermt "@$now" -printf '%T@\n' 2>/dev/null | sort -n | tail -n 1) || fut=
    if ! (cd "$farm" && xargs -0 -r cp --reflink=auto -P --preserve=mode --remove-destination --parents \
      -t "$slot" -- <"$RECON/write" 2>/dev/null); then
      writable_tree "$slot"
      (cd "$farm" && xargs -0 -r cp --reflink=auto -P --preserve=mode --remove-destination --parents \
        -t "$slot" -- <"$RECON/write")
    fi
    if [ -n "$fut" ]; then
      (cd "$slot" && xargs -0 -r touch -h -c -d "@$((${fut%%.*} + 1))" -- <"$RECON/write")
    fi
  fi

  comm -z -12 "$RECON/write" "$RECON/farm.reg" >"$work/written.reg"
  comm -z -23 "$RECON/write" "$RECON/farm.reg" >"$work/written.lnk"
  cp -f -- "$RECON/farm.reg" "$work/all.reg"
  comm -z -23 "$RECON/farm.paths" "$RECON/farm.reg" >"$work/all.lnk"

  note_take "$slot.farm" "$RECON/farm.rec" || true
  slot_list "$slot" >"$RECON/slot.new"
  note_take "$slot.slot" "$RECON/slot.new" || true
  slot_state "$slot" "$work" "$seedkey"
  # A tracked file inside a kept directory is out of the slot's listing,
  # and would be out of the mark's look too: no mark then.
  if same_paths "$slot.farm" "$slot.slot" "$RECON/both"; then
    slot_mark "$slot" "$work" "$RECON/keep" "$keep_ignored $keep_b64"
  fi
  note_put "$slot.stats" "written=$nw removed=$nr"$'\n' || true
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
  cp -f -- "$3" "$3.new"
  note_take "$1.keep" "$3.new" || true
  note_put "$1.clean" "$ver $4"$'\n' || return 0
  t=$(find "$1.clean" -maxdepth 0 -type f -printf '%T@' 2>/dev/null) || t=
  case $t in
  *[!0-9.]* | *.*.*) note_put "$1.clean" '' || true ;;
  [0-9]*.[0-9]*) touch -h -c -d "@$((${t%%.*} - 1)).${t#*.}" -- "$1.clean" ;;
  *) note_put "$1.clean" '' || true ;;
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

# A job can reach every file beside its slot (`..`): the notes of slot K
# (tree-K.<name>: the records, state, counts and mark of its last
# reconcile, its keep set, what no verdict judged yet, whether its holder's
# job ended), the work tree's slot (affinity-<id>), the cache's label and
# the slot locks. The tool reads such a file only through note_sound or
# note_get and writes it only through note_put or note_take; a wipe and an
# eviction remove tree-K.* whole, so no list of names can fall behind.

# NOTE_MAX: the most bytes a one-line note (state, counts, mark, job,
# affinity) holds; a longer one is no note the tool wrote.
NOTE_MAX=4096

# note_sound NOTE [MAX]: whether NOTE is a note the tool may read: a
# regular file with no other name, of at most MAX bytes when MAX is given.
# Anything else there (a link, a second name of a file elsewhere, a FIFO, a
# directory, a file past MAX) is removed unread: the note is absent.
note_sound() {
  local max=()
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then return 1; fi
  if [ -n "${2-}" ]; then max=(-size "-$(($2 + 1))c"); fi
  if [ ! -L "$1" ] && [ -f "$1" ] &&
    [ -n "$(find "$1" -maxdepth 0 -type f -links 1 ${max[@]+"${max[@]}"} -print 2>/dev/null)" ]; then
    return 0
  fi
  rm -rf -- "$1" 2>/dev/null || true
  return 1
}

# stamp_notes NOTE...: sets to now the time stamp of each NOTE that is a
# plain file of its own. A second name of a file elsewhere, which a job may
# leave in place of a note, shares that file's time stamp: it is skipped,
# and the next read of the note (note_sound) removes it.
stamp_notes() {
  find "$@" -maxdepth 0 -type f -links 1 -exec touch -c -- {} + 2>/dev/null || true
}

# note_get VAR NOTE: VAR becomes the first line of NOTE when it is sound
# (note_sound, at most NOTE_MAX bytes); else VAR is empty and the call
# fails.
note_get() {
  printf -v "$1" '%s' ''
  note_sound "$2" "$NOTE_MAX" || return 1
  IFS= read -r "$1" <"$2" 2>/dev/null || true
}

# note_tmp NOTE: NOTE_TMP becomes a new empty file beside NOTE, under a name
# no job can foresee, created by this call (noclobber: nothing that stood
# at that name is opened).
note_tmp() {
  local i
  for i in 1 2 3; do
    NOTE_TMP=$1.new$RANDOM$RANDOM
    set -C
    if { : >"$NOTE_TMP"; } 2>/dev/null; then
      set +C
      return 0
    fi
    set +C
  done
  NOTE_TMP=
  return 1
}

# note_take NOTE FILE: FILE becomes NOTE by a rename, which replaces
# whatever stood at NOTE (a link, a second name of a file elsewhere, a FIFO)
# and never opens, follows or blocks on it; a directory there goes first.
# FILE lies beside NOTE (note_tmp) or in the run's own work directory.
note_take() {
  if [ -d "$1" ] && [ ! -L "$1" ]; then rm -rf -- "$1" 2>/dev/null || true; fi
  if mv -f -T -- "$2" "$1" 2>/dev/null; then return 0; fi
  rm -f -- "$2" 2>/dev/null || true
  return 1
}

# note_put NOTE TEXT: NOTE holds TEXT, put in place by a rename (note_take).
note_put() {
  note_tmp "$1" || return 1
  printf '%s' "$2" >"$NOTE_TMP"
  note_take "$1" "$NOTE_TMP"
}

# slot_notes SLOT: the notes beside SLOT as a run may read them: each a
# regular file with one name, the one-line notes within NOTE_MAX, the
# records of the last reconcile sorted. Any other is removed: the reconcile
# then takes every file for a candidate and writes the notes afresh. What
# no verdict judged is left to unjudged_sound, which counts a note that is
# no list as every file unjudged.
slot_notes() {
  local d=${1%/*} b=${1##*/} n
  find "$d" -mindepth 1 -maxdepth 1 -name "$b.*" ! -name "$b.unjudged" \( ! -type f -o -links +1 -o \( \( -name "$b.state" -o \
    -name "$b.stats" -o -name "$b.clean" -o -name "$b.job" \) -size "+${NOTE_MAX}c" \) \) \
    -exec rm -rf -- {} + 2>/dev/null || true
  for n in farm slot; do
    if [ -s "$1.$n" ] && ! LC_ALL=C sort -z -c -- "$1.$n" 2>/dev/null; then rm -f -- "$1.$n"; fi
  done
}

# unjudged_sound SLOT: whether SLOT.unjudged is a sorted list or nothing
# (note_sound). Anything else is removed: no run can tell what it names,
# so every file of the slot counts as unjudged (slot_unsure).
unjudged_sound() {
  if [ ! -e "$1.unjudged" ] && [ ! -L "$1.unjudged" ]; then return 0; fi
  if note_sound "$1.unjudged" && { [ ! -s "$1.unjudged" ] || LC_ALL=C sort -z -c -- "$1.unjudged" 2>/dev/null; }; then
    return 0
  fi
  rm -f -- "$1.unjudged"
  return 1
}

# slot_unsure WORK SLOT: note every path of the snapshot as unjudged.
slot_unsure() {
  all_lists "$1" "$2"
  LC_ALL=C sort -z -m -u -o "$1/unjudged.new" -- "$1/all.reg" "$1/all.lnk"
  note_take "$2.unjudged" "$1/unjudged.new" || true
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
    sort -z -m -u -o "$2/unjudged.new" -- "$2/unjudged" "$2/write"
    note_take "$1.unjudged" "$2/unjudged.new" || true
  elif [ -s "$2/write" ]; then
    cp -f -- "$2/write" "$2/unjudged.new"
    note_take "$1.unjudged" "$2/unjudged.new" || true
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
      remove_tree "$work/reconcile" "$@" || true
      return 0
    fi
  done
}

# slot_state SLOT WORK SEEDKEY: record which seed and which change-log entry
# the slot now holds.
slot_state() {
  local seq=''
  if [ -f "$2/seqinfo" ]; then IFS= read -r -d '' seq <"$2/seqinfo" || true; fi
  note_put "$1.state" "$3 $seq" || true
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
  # Numbers as text first: bash's arithmetic wraps past 19 digits.
  case $sn in '' | *[!0-9]* | ??????????*) return 1 ;; esac
  case $wn in '' | *[!0-9]* | ??????????*) return 1 ;; esac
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
  remove_tree "$c/tree-$k" "$c/target-$k" "$c/tree-$k".* ||
    die "cannot remove the build slot $c/tree-$k"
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
    if remove_tree "$1" "$1.receiving"; then return 0; fi
    i=$((i + 1))
    sleep 0.2
  done
  printf 'yarvo: note: could not remove the work dir of this run; gc will collect it\n' >&2 || true
}

# end_work DIR: the work directory of a run that ends short of its job's
# own end (refused, stopped or not verified): removed, unless the run keeps
# it (RUN_KEEP, its --keep), whatever it holds by then.
RUN_KEEP=
end_work() {
  if [ "$RUN_KEEP" = 1 ] && [ "$1" = "$RUN_WD" ]; then
    RUN_TIDY=
    tidy_wait
    return 0
  fi
  remove_work "$1"
}
