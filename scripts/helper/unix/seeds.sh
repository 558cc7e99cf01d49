# shellcheck shell=bash
# The Unix (bash) helper script, room "seeds": seeds and the sync verbs: the
# repository's seed copy on this helper and the verbs that bring it into step.
# Verbs: `ping`, `manifest`, `hashes`, `deletions`, `changes`, `times`,
# `receive`.
# Twin: scripts/helper/windows/seeds.ps1.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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
    # The run took the directory another receive of it made (one cut short
    # with its connection, or its retry by another): none of this one's to
    # change or remove. Without a run in it, what another receive left is
    # this one's to take over, under a mark of its own: whichever receive's
    # mark the note holds is the one whose exit may remove the directory.
    if [ -e "$root/work/$run_id/lock" ]; then
      cat >/dev/null
      die "receive: run $run_id has taken its work dir already"
    fi
    RUN_WD="$root/work/$run_id"
    RUN_TIDY=1
    RUN_MARK="$$.$RANDOM$RANDOM"
    if [ ! -d "$root/work" ]; then mkdir -p -- "$root/work"; fi
    printf '%s\n' "$RUN_MARK" >"$RUN_WD.receiving"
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
    if [ ! -e "$wd.receiving" ] || client_gone "$ids"; then remove_work "$wd"; fi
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
