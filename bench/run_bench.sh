#!/usr/bin/env bash
# What the main road costs, measured side by side with plain ssh and rsync in
# the same run, against loopback helpers this script starts itself
# (tests/support/sshd_fixture.sh) and stops at the end:
#
#   1. `yarvo run -- true` on an already-synced tree against `ssh ... true`
#      with the very options the tool uses (no multiplexing, a full handshake
#      each), then the ssh processes one run starts and how many of them are
#      on the critical path (a logging `ssh` first on PATH, in a pass of its
#      own so its cost never enters the timings);
#   2. the sync of a generated, committed work tree (20,000 files in nested
#      directories, some large, some executable, some symlinks): first copy,
#      no-change re-sync, one file edited, 1,000 files touched, 100 files
#      deleted, each against `rsync -a --delete` over the same ssh options
#      and the same file set (no .git, nothing ignored); the tool's figure is
#      its copy step as its own log times it (`synced ... elapsed=`), the
#      whole run's median beside it;
#   3. `yarvo status` over three helpers against one `ssh ... true`;
#   4. the peak resident memory of `yarvo` during the first copy;
#   5. sharded runs: a sleep-bound suite (24 one-second ctest tests; where
#      pytest is present also a pytest suite of 12 files with skewed
#      durations) on 1, 2 and 3 helpers, each against the one-helper time
#      divided by the helper count, and `--shard 3 -- true` against
#      `run -- true` for the fixed overhead (SHARD_RUNS runs, default 3).
#
# Each figure is the median of RUNS runs (default 10) after one discarded
# warm-up run, printed as one line with the ratio and the absolute medians.
#
#   bash bench/run_bench.sh              # builds build-release/ first
#   RUNS=15 FILES=20000 bash bench/run_bench.sh
#   FIGURES="1 3" bash bench/run_bench.sh   # only some of the figures
#   FIGURES=2 ONLY="touched|deleted" bash bench/run_bench.sh   # some syncs
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-10}
FILES=${FILES:-20000}
BUILD=${BUILD:-$ROOT/build-release}
FIXTURE=$ROOT/tests/support/sshd_fixture.sh
FIGURES=${FIGURES:-1 2 3 5}
SHARD_RUNS=${SHARD_RUNS:-3}
want() { [[ " $FIGURES " == *" $1 "* ]]; }

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYARVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j3 --target yarvo >/dev/null
YARVO=$BUILD/yarvo

WORK=$(mktemp -d /tmp/yarvo-bench.XXXXXX)
HELPERS=()
cleanup() {
  local dir
  for dir in "${HELPERS[@]}"; do bash "$FIXTURE" stop "$dir" >/dev/null 2>&1 || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "# yarvo main-road benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores," \
  "commit $(git -C "$ROOT" rev-parse --short HEAD), load $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- helpers and configurations --------------------------------------------

declare -A PORT HOME_OF KEY HOSTKEY
for n in 1 2 3; do
  dir=$WORK/helper$n
  HELPERS+=("$dir")
  bash "$FIXTURE" start "$dir" "127.0.0.$n" >"$WORK/helper$n.info"
  PORT[$n]=$(sed -n 's/^port=//p' "$WORK/helper$n.info")
  HOME_OF[$n]=$(sed -n 's/^home=//p' "$WORK/helper$n.info")
  KEY[$n]=$(sed -n 's/^identity=//p' "$WORK/helper$n.info")
  HOSTKEY[$n]=$(sed -n 's/^host_key=//p' "$WORK/helper$n.info")
done

# config_for DIR N...: a configuration directory with helpers N... named
# b1, b2, b3.
config_for() {
  local dir=$1 n
  shift
  mkdir -p "$dir"
  : >"$dir/config.toml"
  : >"$dir/known_hosts"
  for n in "$@"; do
    printf '[[host]]\nname = "b%s"\naddress = "127.0.0.%s"\nport = %s\nidentity = "%s"\n\n' \
      "$n" "$n" "${PORT[$n]}" "${KEY[$n]}" >>"$dir/config.toml"
    echo "yarvo-b$n ${HOSTKEY[$n]}" >>"$dir/known_hosts"
  done
}
config_for "$WORK/one" 1
config_for "$WORK/two" 1 2
config_for "$WORK/three" 1 2 3
mkdir -p "$WORK/home" "$WORK/bin"

# yarvo CONFIG ARGS...: the tool with a scratch home, configuration and state;
# a failure stops the benchmark with its messages.
yarvo() {
  local config=$1
  shift
  env HOME="$WORK/home" YARVO_CONFIG_DIR="$WORK/$config" YARVO_STATE_DIR="$WORK/$config-state" NO_COLOR=1 \
    PATH="${BENCH_PATH:-$PATH}" "$YARVO" "$@" >/dev/null 2>"$WORK/last.err" || {
    echo "yarvo $* failed:" >&2
    cat "$WORK/last.err" >&2
    exit 1
  }
}

# ---- timing ----------------------------------------------------------------

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# figure NAME TARGET OURS_FILE THEIRS_FILE THEIRS_NAME [EXTRA]
figure() {
  local ours theirs
  ours=$(median <"$3")
  theirs=$(median <"$4")
  printf '%-34s ratio %6s (target %-6s)  yarvo %8s ms  %s %8s ms%s\n' "$1" "$(ratio "$ours" "$theirs")" "$2" \
    "$ours" "$5" "$theirs" "${6:+  $6}"
}

# ---- 1. one run on a synced tree against ssh true ---------------------------

small=$WORK/small
mkdir -p "$small/src"
echo 'int main(void) { return 0; }' >"$small/src/main.c"
echo 'hello' >"$small/README"
git -C "$small" init -q
git -C "$small" add -A
git -C "$small" -c user.name=bench -c user.email=bench@example.invalid commit -qm tree

# The logging ssh: one line per process with its start, its end (both in
# microseconds) and the helper verb its script carries; the first call's
# argument list is kept whole, to replay its options. The tool hands ssh only
# a few environment variables, so the log's path is written into the script.
cat >"$WORK/bin/ssh" <<'EOF'
#!/usr/bin/env bash
start=${EPOCHREALTIME/./}
log=__LOG__
[[ -e $log.argv ]] || printf '%s\0' "$@" >"$log.argv"
script=${!#}
words=${script#*printf %s }
words=${words%% *}
verb=$(printf '%s' "$words" | base64 -d 2>/dev/null | sed -n 's/^set -- \([a-z-]*\).*/\1/p' | head -n 1)
/usr/bin/ssh "$@" <&0 &
child=$!
trap 'kill -TERM $child 2>/dev/null' TERM INT HUP
status=0
while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
echo "$start ${EPOCHREALTIME/./} ${verb:-?}" >>"$log"
exit "$status"
EOF
sed -i "s|__LOG__|$WORK/ssh.log|" "$WORK/bin/ssh"
chmod 755 "$WORK/bin/ssh"

cd "$small"
yarvo one run -- true # the first copy, not measured
BENCH_PATH="$WORK/bin:$PATH" yarvo one run -- true
mapfile -d '' argv <"$WORK/ssh.log.argv"
for i in "${!argv[@]}"; do [[ ${argv[$i]} == -- ]] && break; done
ssh_options=("${argv[@]:0:$i}")
ssh_true=(/usr/bin/ssh "${ssh_options[@]}" -- "${argv[$((i + 1))]}" true)

if want 1; then
: >"$WORK/run.ms"
: >"$WORK/ssh.ms"
"${ssh_true[@]}" # warm-up, discarded
for _ in $(seq "$RUNS"); do
  t=$(now_ms); yarvo one run -- true; echo $(($(now_ms) - t)) >>"$WORK/run.ms"
  t=$(now_ms); "${ssh_true[@]}"; echo $(($(now_ms) - t)) >>"$WORK/ssh.ms"
done
figure "run -- true, synced tree" "<= 2.5" "$WORK/run.ms" "$WORK/ssh.ms" "ssh true"

# Calls that overlap run side by side; each group of overlapping calls puts
# one call on the critical path.
# A helper session stays open for the whole run: it is listed apart, and the
# verbs it served are in the next figure.
sort -n "$WORK/ssh.log" | awk '
  $3 == "session" { sessions++; next }
  { call = sprintf("%s %.0f ms", $3, ($2 - $1) / 1000); n++
    if (n == 1 || $1 > end) { groups++; path = path (groups > 1 ? " > " : "") call; end = $2 }
    else { path = path " + " call; if ($2 > end) end = $2 } }
  END { printf "%-34s %d started, %d on the critical path: %s%s\n", "ssh processes of one run", n + sessions,
        groups, path, sessions ? sprintf(" (and %d helper session)", sessions) : "" }'

# Every helper call of one run as the tool logs it (over a session or a
# process of its own), by the time it ended, with its own duration.
env HOME="$WORK/home" YARVO_CONFIG_DIR="$WORK/one" YARVO_STATE_DIR="$WORK/one-state" NO_COLOR=1 \
  "$YARVO" -vv run -- true 2>&1 >/dev/null |
  sed -n 's/.*T\([0-9:.]*\)Z.* helper call verb="\([a-z-]*\)" elapsed=\([0-9.]*\)s.*/\1 \2 \3/p' |
  awk '{ printf "%s%s %.0f ms", (NR > 1 ? ", " : ""), $2, $3 * 1000 } END { print "" }' |
  sed 's/^/helper calls of one run, in order:  /'
fi

# ---- 2. sync of a generated tree against rsync -------------------------------
if want 2; then

tree=$WORK/tree
mkdir -p "$tree"
# Nested directories of 20 files each; every 1,000th file is 8 MiB, the rest
# up to 16 KiB; every 50th is executable; 100 symlinks point at siblings.
perl -e '
  my ($root, $count) = @ARGV;
  srand(42);
  my $chunk = join "", map { chr(32 + int(rand(95))) } 1 .. 65536;
  for my $i (0 .. $count - 1) {
    my $dir = sprintf "%s/m%02d/d%03d", $root, $i % 20, int($i / 20) % 50;
    system("mkdir", "-p", $dir) unless -d $dir;
    my $path = sprintf "%s/f%05d.%s", $dir, $i, $i % 50 == 0 ? "sh" : "txt";
    my $size = $i % 1000 == 0 ? 8 * 1024 * 1024 : int(rand(16384));
    open my $f, ">", $path or die "$path: $!";
    while ($size > 0) { my $n = $size < 65536 ? $size : 65536; print $f substr($chunk, 0, $n); $size -= $n; }
    close $f;
    chmod 0755, $path if $i % 50 == 0;
    symlink sprintf("f%05d.txt", $i), sprintf("%s/link%05d", $dir, $i) if $i % 200 == 1;
  }' "$tree" "$FILES"
git -C "$tree" init -q
git -C "$tree" add -A
git -C "$tree" -c user.name=bench -c user.email=bench@example.invalid commit -qm tree
echo "# tree: $(git -C "$tree" ls-files | wc -l) entries, $(du -sm --exclude=.git "$tree" | cut -f1) MiB"

rsync_dest=${HOME_OF[1]}/rsync-copy
rsync_once() {
  rsync -a --delete --exclude=/.git -e "ssh $(printf '%q ' "${ssh_options[@]}")" "$tree/" "127.0.0.1:$rsync_dest/"
}
# sync_once FILE: one run of the tool; its copy step's seconds (from its own
# log) go to FILE.sync, the whole run's to FILE.run, the peak memory in KiB
# to FILE.rss.
sync_once() {
  local t log=$WORK/sync.log
  t=$(now_ms)
  (cd "$tree" && /usr/bin/time -f 'rss %M' -o "$WORK/time.out" \
    env HOME="$WORK/home" YARVO_CONFIG_DIR="$WORK/one" YARVO_STATE_DIR="$WORK/one-state" NO_COLOR=1 \
    "$YARVO" -v run -- true >/dev/null 2>"$log")
  echo $(($(now_ms) - t)) >>"$1.run"
  sed -n 's/.* INFO synced .*elapsed=\([0-9.]*\)s.*/\1/p' "$log" | awk '{ printf "%d\n", $1 * 1000 }' >>"$1.sync"
  sed -n 's/^rss //p' "$WORK/time.out" >>"$1.rss"
  grep -q ' INFO synced ' "$log" || { echo "the run did not sync:" >&2; cat "$log" >&2; exit 1; }
}
rsync_timed() {
  local t
  t=$(now_ms)
  rsync_once
  echo $(($(now_ms) - t)) >>"$1.rsync"
}

# scenario NAME TARGET PREPARE: PREPARE runs before each pair, untimed.
scenario() {
  local name=$1 target=$2 prepare=$3 base=$WORK/$1 round
  : >"$base.run"; : >"$base.sync"; : >"$base.rss"; : >"$base.rsync"
  for round in $(seq 0 "$RUNS"); do
    $prepare "$round"
    if ((round == 0)); then
      sync_once "$WORK/warmup"
      rsync_once
      continue
    fi
    sync_once "$base"
    rsync_timed "$base"
  done
  figure "sync, $name" "$target" "$base.sync" "$base.rsync" "rsync" "whole run $(median <"$base.run") ms"
}

first_copy() { rm -rf "${HOME_OF[1]}/.cache/yarvo" "$rsync_dest"; }
nothing() { :; }
edit_one() { echo "edit $1" >>"$tree/m07/d007/f00147.txt"; }
# Files of the listing by number (sed reads the whole listing, so git never
# meets a closed pipe).
listed() { git -C "$tree" ls-files -z | sed -z -n "$1,$2p"; }
touch_1000() { listed $(($1 * 1000 + 1)) $((($1 + 1) * 1000)) | (cd "$tree" && xargs -0 touch -h -d "@$(($(date +%s) + $1))"); }
delete_100() { listed $((10000 + $1 * 100 + 1)) $((10000 + ($1 + 1) * 100)) | (cd "$tree" && xargs -0 rm -f); }

if [[ first =~ ${ONLY:-.} ]]; then
  scenario "first copy" "<= 1.5" first_copy
  rss=$(median <"$WORK/first copy.rss")
  rss_max=$(sort -n "$WORK/first copy.rss" | tail -n 1)
  printf '%-34s %s MiB median, %s MiB at most (target < 100 MiB)\n' "peak memory, first copy" \
    "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$(awk -v k="$rss_max" 'BEGIN { printf "%.1f", k / 1024 }')"
fi
if [[ no-change =~ ${ONLY:-.} ]]; then
  scenario "no-change re-sync" "<= 2" nothing
  # What the user waits for on an unchanged tree, against what rsync and
  # one ssh call would take: the same rounds' rsync times, and as many ssh
  # calls timed now.
  : >"$WORK/big-ssh.ms"
  for _ in $(seq "$RUNS"); do
    t=$(now_ms); "${ssh_true[@]}"; echo $(($(now_ms) - t)) >>"$WORK/big-ssh.ms"
  done
  base=$(awk -v a="$(median <"$WORK/no-change re-sync.rsync")" -v b="$(median <"$WORK/big-ssh.ms")" \
    'BEGIN { printf "%.1f", a + b }')
  echo "$base" >"$WORK/big-base.ms"
  figure "whole run -- true, unchanged tree" "<= 1.5" "$WORK/no-change re-sync.run" "$WORK/big-base.ms" \
    "rsync + ssh true"
fi
if [[ edited =~ ${ONLY:-.} ]]; then scenario "one file edited" "<= 2.5" edit_one; fi
if [[ touched =~ ${ONLY:-.} ]]; then scenario "1,000 files touched" "<= 1.5" touch_1000; fi
if [[ deleted =~ ${ONLY:-.} ]]; then scenario "100 files deleted" "<= 1.5" delete_100; fi
fi

# ---- 3. status over three helpers against one ssh true ----------------------

if want 3; then
: >"$WORK/status.ms"
: >"$WORK/ssh3.ms"
yarvo three status # facts cached, not measured
for _ in $(seq "$RUNS"); do
  t=$(now_ms); yarvo three status; echo $(($(now_ms) - t)) >>"$WORK/status.ms"
  t=$(now_ms); "${ssh_true[@]}"; echo $(($(now_ms) - t)) >>"$WORK/ssh3.ms"
done
figure "status, three helpers" "<= 1.2" "$WORK/status.ms" "$WORK/ssh3.ms" "ssh true"
fi

# ---- 5. sharded runs ----------------------------------------------------------

if want 5; then
suite=$WORK/suite
mkdir -p "$suite"
for i in $(seq 1 24); do echo "add_test(t$i sleep 1)"; done >"$suite/CTestTestfile.cmake"
# The helpers' jobs see the system PATH, whatever python comes first here.
if env PATH=/usr/local/bin:/usr/bin:/bin python3 -c 'import pytest' 2>/dev/null; then
  # Twelve files whose tests sleep 0.5 to 2 s: the files differ, so an even
  # split by file count is uneven in time.
  for i in $(seq 1 12); do
    printf 'import time

def test_%s():
    time.sleep(%s)
' "$i" "$(awk -v i="$i" 'BEGIN { print (i % 4 + 1) * 0.5 }')"       >"$suite/test_s$i.py"
  done
fi
git -C "$suite" init -q
git -C "$suite" add -A
git -C "$suite" -c user.name=bench -c user.email=bench@example.invalid commit -qm suite
cd "$suite"

# shard_series NAME COMMAND...: the suite on 1, 2 and 3 helpers; TN against
# T1/N. A failing shard stops the benchmark (the wrapper checks the status).
shard_series() {
  local name=$1 n config t1 configs=(one two three)
  shift
  for n in 1 2 3; do
    config=${configs[$((n - 1))]}
    : >"$WORK/shard-$name-$n.ms"
    yarvo "$config" run --shard "$n" -- "$@" # the first copy, not measured
    for _ in $(seq "$SHARD_RUNS"); do
      t=$(now_ms); yarvo "$config" run --shard "$n" -- "$@"; echo $(($(now_ms) - t)) >>"$WORK/shard-$name-$n.ms"
    done
  done
  t1=$(median <"$WORK/shard-$name-1.ms")
  for n in 1 2 3; do
    awk -v t="$t1" -v n="$n" 'BEGIN { printf "%.1f\n", t / n }' >"$WORK/ideal-$name-$n.ms"
    figure "$name on $n helper(s)" "-" "$WORK/shard-$name-$n.ms" "$WORK/ideal-$name-$n.ms" "T1/$n"
  done
}
shard_series "ctest, 24 x 1 s" ctest
if [[ -e $suite/test_s1.py ]]; then shard_series "pytest, 12 skewed files" python3 -m pytest -q; fi

: >"$WORK/shard-true.ms"
: >"$WORK/plain-true.ms"
yarvo three run --shard 3 -- true
yarvo three run -- true
for _ in $(seq "$SHARD_RUNS"); do
  t=$(now_ms); yarvo three run --shard 3 -- true; echo $(($(now_ms) - t)) >>"$WORK/shard-true.ms"
  t=$(now_ms); yarvo three run -- true; echo $(($(now_ms) - t)) >>"$WORK/plain-true.ms"
done
figure "--shard 3 -- true" "-" "$WORK/shard-true.ms" "$WORK/plain-true.ms" "run -- true"
plain=$(median <"$WORK/plain-true.ms")
t1=$(median <"$WORK/shard-ctest, 24 x 1 s-1.ms")
t3=$(median <"$WORK/shard-ctest, 24 x 1 s-3.ms")
awk -v t1="$t1" -v t3="$t3" -v o="$plain" 'BEGIN {
  bound = t1 / 3 + 2 * o
  printf "%-34s T3 %s ms against T1/3 + 2 x run overhead = %.0f ms: %s\n", "target, ctest on 3 helpers", t3, bound,
    (t3 <= bound ? "met" : "missed") }'
fi

echo "# load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
