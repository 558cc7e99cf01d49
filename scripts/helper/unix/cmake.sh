# shellcheck shell=bash
# The Unix (bash) helper script, room "cmake": CMake: the File API query every
# run leaves, and the doctor's CMake verbs.
# Verbs: `cmake-replies`, `cmake-configure`.
# Twin: none; the Windows helper has no CMake verbs.
# The build joins the rooms, in the order of scripts/helper/rooms.txt, into
# the one script that travels; see scripts/helper/README.md.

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
