#!/usr/bin/env bash
# krelby with a cold page cache beside two floors: the same work done one request at a time by the
# usual tools, and the same file system work with many requests in flight (bench/tree_floor, which
# only lists, examines and reads). Three rows:
#   unchanged rerun, (a)  krelby -ql DB a  (the database of the unchanged corpus, made untimed in
#                         a scratch directory)  beside  find a -printf '%s %T@ %C@\n' and the stat
#                         floor (tree_floor with 1 and with THREADS threads)
#   first run, (a)        krelby -cnq a  beside  find a -type f -print0 | xargs -0 md5sum and the
#                         read floor (tree_floor --read, 1 and THREADS threads)
#   first run, (b)        the same over corpus b
# Every command runs cold (sync; echo 3 > /proc/sys/vm/drop_caches just before it) and at once
# again warm (everything it touches is cached by its cold run); each round runs every command so,
# and the tables show the medians of all rounds, cold and warm: each ratio compares commands timed
# in this one run. `-cnq` starts from an empty database and saves none: nothing is written into
# the corpus.
#
# Targets (cold): unchanged rerun <= 1.3 x the stat floor; first run of (a) <= 1.3 x the read
# floor; first run of (b) <= 1.3 x its target figure, the larger of its cold read floor and its warm
# first run. Warm: the unchanged rerun <= 1.2 x find -printf.
#
# Usage: bench/cold.sh [--runs R] [--threads N] [--build DIR] [--only LIST] [WORKDIR]
#   --runs R      rounds (default 3)
#   --threads N   requests in flight of the floor (default 16)
#   --build DIR   build directory holding scanner/krelby (default build/bench when it has one, else
#                 build/release, under this tree); bench/tree_floor is taken from it when it is
#                 there, else compiled from bench/tree_floor.cpp into a scratch directory
#   --only LIST   comma-separated subset of rerun-a,first-a,first-b (default all)
#   WORKDIR       where the corpora a/ and b/ live (default /tmp/krelby-peers, built by
#                 bench/corpus.sh); they are only read
# Environment: KRELBY=/path/to/krelby overrides the build directory's.
#
# Dropping the cache is felt by everything else on the machine, and other work there shares the
# disk and the cores: the load average is printed before and after.
# Exit status: 0 when every target is met, 1 when one is not, 2 on a setup error.

set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh source-path=SCRIPTDIR
. "$SCRIPT_DIR/common.sh"

RUNS=3
THREADS=16
BUILD=
ONLY=rerun-a,first-a,first-b
WORKDIR=/tmp/krelby-peers
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) [ $# -ge 2 ] || die "--runs needs a number"; RUNS=$2; shift ;;
    --threads) [ $# -ge 2 ] || die "--threads needs a number"; THREADS=$2; shift ;;
    --build) [ $# -ge 2 ] || die "--build needs a directory"; BUILD=$2; shift ;;
    --only) [ $# -ge 2 ] || die "--only needs a list"; ONLY=$2; shift ;;
    -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) die "unknown option '$1' (try --help)" ;;
    *) WORKDIR=$1 ;;
  esac
  shift
done
[[ "$RUNS" =~ ^[0-9]+$ ]] && [ "$RUNS" -ge 1 ] || die "--runs must be a whole number of at least 1"
[[ "$THREADS" =~ ^[0-9]+$ ]] && [ "$THREADS" -ge 2 ] && [ "$THREADS" -le 1024 ] ||
  die "--threads must be a whole number from 2 to 1024"
for part in ${ONLY//,/ }; do
  case "$part" in rerun-a|first-a|first-b) ;; *) die "--only: unknown row '$part'" ;; esac
done
wanted() { [[ ",$ONLY," == *",$1,"* ]]; }

[ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ] || die "dropping the page cache needs root"
A=$WORKDIR/a
B=$WORKDIR/b
{ wanted rerun-a || wanted first-a; } && { [ -d "$A" ] && [ -e "$A.done" ] || die "no corpus $A (build it with bench/corpus.sh $WORKDIR)"; }
wanted first-b && { [ -d "$B" ] && [ -e "$B.done" ] || die "no corpus $B (build it with bench/corpus.sh $WORKDIR)"; }

if [ -z "$BUILD" ]; then
  BUILD=$REPO_DIR/build/bench
  [ -x "$BUILD/scanner/krelby" ] || BUILD=$REPO_DIR/build/release
fi
KRELBY=${KRELBY:-$BUILD/scanner/krelby}
[ -x "$KRELBY" ] || die "no krelby at $KRELBY (build it, or give --build DIR or KRELBY=...)"
KRELBY=$(realpath "$KRELBY")

SCRATCH=$(mktemp -d /tmp/krelby-cold.XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT
cd "$SCRATCH"  # krelby's default database name, were one ever used, lands here

FLOOR=$BUILD/bench/tree_floor
if [ ! -x "$FLOOR" ]; then
  FLOOR=$SCRATCH/tree_floor
  note "compiling bench/tree_floor.cpp (no $BUILD/bench/tree_floor)"
  c++ -std=c++20 -O2 -pthread -o "$FLOOR" "$SCRIPT_DIR/tree_floor.cpp" || die "could not compile tree_floor"
fi

# One run of a shell command, its output kept in `out`.out: its wall seconds appended to `out`.
time_into() {
  local out=$1 cmd=$2 TIMEFORMAT='%R' line
  line=$({ time bash -c "$cmd" >"$out.out" 2>&1; } 2>&1) || die "failed: $cmd ($(tail -n 2 "$out.out"))"
  echo "$line" >>"$out"
}

K=$(q "$KRELBY")
F=$(q "$FLOOR")
DB=$SCRATCH/a.dat

# The commands of each row: krelby, one at a time, the floor with 1 thread, the floor with THREADS.
declare -A CMD
ROWS=()
if wanted rerun-a; then
  ROWS+=(rerun-a)
  CMD[rerun-a.k]="$K -ql $(q "$DB") $(q "$A")"
  CMD[rerun-a.one]="find $(q "$A") -printf '%s %T@ %C@\n'"
  CMD[rerun-a.f1]="$F --threads 1 $(q "$A")"
  CMD[rerun-a.fn]="$F --threads $THREADS $(q "$A")"
fi
for row in first-a first-b; do
  wanted "$row" || continue
  dir=$A
  [ "$row" = first-b ] && dir=$B
  ROWS+=("$row")
  CMD[$row.k]="$K -cnq $(q "$dir")"
  CMD[$row.one]="find $(q "$dir") -type f -print0 | xargs -0 md5sum"
  CMD[$row.f1]="$F --read --threads 1 $(q "$dir")"
  CMD[$row.fn]="$F --read --threads $THREADS $(q "$dir")"
done

if wanted rerun-a; then
  note "rerun-a: the database of the unchanged corpus (untimed)"
  "$KRELBY" -cql "$DB" "$A" >/dev/null || die "krelby could not create $DB"
fi

LOAD_BEFORE=$(loadavg)
START=$(date +%s)
for ((r = 1; r <= RUNS; r++)); do
  for row in "${ROWS[@]}"; do
    note "round $r of $RUNS: $row, each command cold then warm"
    for c in k one f1 fn; do
      drop_caches
      time_into "$SCRATCH/$row.$c.cold" "${CMD[$row.$c]}"
      time_into "$SCRATCH/$row.$c.warm" "${CMD[$row.$c]}"
    done
  done
done
SPENT=$(($(date +%s) - START))

if wanted rerun-a; then
  grep -qE '^0 bytes - ' "$SCRATCH/rerun-a.k.cold.out" ||
    die "the rerun read content: $(tail -n 1 "$SCRATCH/rerun-a.k.cold.out")"
fi

med() { median <"$SCRATCH/$1"; }
secs() { awk -v s="$1" 'BEGIN { printf (s < 1 ? "%.3f s" : "%.2f s"), s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# "97k files" or "1.3 GB" (or "66 MB") from a floor's line "... D directories, F files, B bytes, ...".
size_of() {
  local files bytes
  read -r files bytes < <(sed -E 's/.* ([0-9]+) files, ([0-9]+) bytes.*/\1 \2/' "$SCRATCH/$1")
  if [ "$2" = files ]; then
    awk -v n="$files" 'BEGIN { printf "%.0fk files", n / 1000 }'
  else
    awk -v n="$bytes" 'BEGIN { if (n < 1e9) printf "%.0f MB", n / 1e6; else printf "%.1f GB", n / 1e9 }'
  fi
}

declare -A LABEL ONE FLOOR_NAME
LABEL[rerun-a]="unchanged rerun, (a)"
LABEL[first-a]="first run, (a)"
LABEL[first-b]="first run, (b)"
ONE[rerun-a]="find -printf"
ONE[first-a]="md5sum"
ONE[first-b]="md5sum"
FLOOR_NAME[rerun-a]="stat"
FLOOR_NAME[first-a]="read"
FLOOR_NAME[first-b]="read"

VERDICTS=()
ALL_MET=1
# verdict "what" value target
verdict() {
  local met
  met=$(awk -v x="$2" -v t="$3" 'BEGIN { print (x <= t) ? "met" : "MISSED" }')
  [ "$met" = met ] || ALL_MET=0
  VERDICTS+=("$(printf '%-52s %6.2f  <= %-4s %s' "$1" "$2" "$3" "$met")")
}

table() {
  local temp=$1 row label k one f1 fn extra target
  echo
  echo "| $temp run | krelby | one at a time | $THREADS in flight (floor) | krelby / floor |$([ "$temp" = cold ] && echo ' target figure |')"
  echo "|---|---|---|---|---|$([ "$temp" = cold ] && echo '---|')"
  for row in "${ROWS[@]}"; do
    label=${LABEL[$row]}
    if [ "$row" = rerun-a ]; then
      label+=" $(size_of rerun-a.fn.cold.out files)"
    else
      label+=" $(size_of "$row.fn.cold.out" bytes)"
    fi
    k=$(med "$row.k.$temp")
    one=$(med "$row.one.$temp")
    f1=$(med "$row.f1.$temp")
    fn=$(med "$row.fn.$temp")
    extra=
    if [ "$temp" = cold ]; then
      extra=" |"
      if [ "$row" = first-b ]; then
        target=$(awk -v a="$fn" -v b="$(med first-b.k.warm)" 'BEGIN { print (a > b) ? a : b }')
        extra=" $(secs "$target") (larger of the read floor and the warm first run); krelby / it $(ratio "$k" "$target") |"
      fi
    fi
    echo "| $label | $(secs "$k") | ${ONE[$row]} $(secs "$one"); floor (1) $(secs "$f1") | ${FLOOR_NAME[$row]} floor ($THREADS) $(secs "$fn") | $(ratio "$k" "$fn") |$extra"
  done
}

echo
echo "machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores," \
  "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(uname -sr)"
echo "krelby: $KRELBY; floor: $FLOOR; corpora in $WORKDIR"
echo "medians of $RUNS rounds, each command cold (page cache dropped just before) then warm;" \
  "measuring took $SPENT s"
echo "load average before: $LOAD_BEFORE; after: $(loadavg)"
table cold
table warm

if wanted rerun-a; then
  verdict "cold unchanged rerun (a) / stat floor ($THREADS)" "$(ratio "$(med rerun-a.k.cold)" "$(med rerun-a.fn.cold)")" 1.3
fi
if wanted first-a; then
  verdict "cold first run (a) / read floor ($THREADS)" "$(ratio "$(med first-a.k.cold)" "$(med first-a.fn.cold)")" 1.3
fi
if wanted first-b; then
  target=$(awk -v a="$(med first-b.fn.cold)" -v b="$(med first-b.k.warm)" 'BEGIN { print (a > b) ? a : b }')
  verdict "cold first run (b) / its target figure" "$(ratio "$(med first-b.k.cold)" "$target")" 1.3
fi
if wanted rerun-a; then
  verdict "warm unchanged rerun (a) / find -printf" "$(ratio "$(med rerun-a.k.warm)" "$(med rerun-a.one.warm)")" 1.2
fi
echo
for line in "${VERDICTS[@]}"; do echo "$line"; done
echo
echo "every run (s), in round order:"
for row in "${ROWS[@]}"; do
  for temp in cold warm; do
    printf '  %-8s %-5s' "$row" "$temp"
    for c in k one f1 fn; do
      printf ' | %s %s' "$c" "$(tr '\n' ' ' <"$SCRATCH/$row.$c.$temp")"
    done
    echo
  done
done
echo "  (k krelby, one the one-at-a-time tool, f1 the floor with 1 thread, fn with $THREADS)"
[ "$ALL_MET" = 1 ]
