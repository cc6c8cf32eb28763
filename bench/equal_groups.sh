#!/usr/bin/env bash
# Large groups of equal content cost no more per file than distinct files.
#
# Three ratios, each of medians of commands timed interleaved in this one run (warm page cache):
#   identical   krelby -cnq over N identical small files / over N distinct small files, first run
#               (every file after the first is a copy of the first: a group of N)
#   touched     krelby -qnl DB over N empty files, every one touched since DB was saved (a chown -R
#               or a touch does that: each entry is refreshed in the one run of CRC-32 0)
#               / the same over N distinct files, every one touched
# for N = 40 000 and 100 000 (identical) and N = 40 000 (touched). Target: each ratio at most 2.
#
# Usage: bench/equal_groups.sh [--runs R] [WORKDIR]
#   --runs R   interleaved rounds (default 5, at least 3)
#   WORKDIR    scratch directory for the trees (default /tmp/krelby-equal-groups); made on demand
# Environment: KRELBY=/path/to/krelby to skip the build; BUILD_DIR as in bench/common.sh.
# Exit status: 0 when every ratio is at most 2, 1 when one is not, 2 on a setup error.

set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh source-path=SCRIPTDIR
. "$SCRIPT_DIR/common.sh"

RUNS=5
WORKDIR=/tmp/krelby-equal-groups
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) [ $# -ge 2 ] || die "--runs needs a number"; RUNS=$2; shift ;;
    -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) die "unknown option '$1' (try --help)" ;;
    *) WORKDIR=$1 ;;
  esac
  shift
done
[[ "$RUNS" =~ ^[0-9]+$ ]] && [ "$RUNS" -ge 3 ] || die "--runs must be a whole number of at least 3"
ensure_packages bc python3
build_krelby
mkdir -p "$WORKDIR"

# make_tree DIR N KIND: N files in 100 directories; KIND identical, distinct or empty.
make_tree() {
  local dir=$1 count=$2 kind=$3
  [ -e "$dir.done" ] && return 0
  rm -rf "$dir"
  note "making $dir ($count $kind files)"
  python3 - "$dir" "$count" "$kind" <<'PY'
import os, sys
root, count, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(count):
    d = os.path.join(root, "d%02d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d" % i), "w") as f:
        if kind == "identical":
            f.write("the same small file, copied many times\n")
        elif kind == "distinct":
            f.write("a small file of its own, number %08d\n" % i)
PY
  touch "$dir.done"
}

# seconds COMMAND...: elapsed seconds of one run, output discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# touched_run DIR: times a rerun of DIR after every file was touched, against its saved database.
touched_run() {
  local dir=$1 db=$WORKDIR/$(basename "$1").dat
  [ -e "$db" ] || "$KRELBY" -qcl "$db" "$dir" >/dev/null
  find "$dir" -type f -exec touch -d "@$((1700000000 + RANDOM))" {} +
  seconds "$KRELBY" -qnl "$db" "$dir"
}

status=0
report() {
  local what=$1 slow=$2 fast=$3 ratio
  ratio=$(echo "$slow / $fast" | bc -l)
  printf '%-44s %8.3f s / %8.3f s = %5.2f\n' "$what" "$slow" "$fast" "$ratio"
  if (( $(echo "$ratio > 2" | bc -l) )); then status=1; fi
}

echo "krelby: $KRELBY; $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in 40000 100000; do
  make_tree "$WORKDIR/identical-$n" "$n" identical
  make_tree "$WORKDIR/distinct-$n" "$n" distinct
  same=() other=()
  for ((r = 0; r < RUNS; r++)); do
    same+=("$(seconds "$KRELBY" -cnq "$WORKDIR/identical-$n")")
    other+=("$(seconds "$KRELBY" -cnq "$WORKDIR/distinct-$n")")
  done
  report "first run, $n identical / $n distinct" "$(printf '%s\n' "${same[@]}" | median)" \
    "$(printf '%s\n' "${other[@]}" | median)"
done
make_tree "$WORKDIR/empty-40000" 40000 empty
empty=() other=()
for ((r = 0; r < RUNS; r++)); do
  empty+=("$(touched_run "$WORKDIR/empty-40000")")
  other+=("$(touched_run "$WORKDIR/distinct-40000")")
done
report "rerun, 40000 empty touched / distinct touched" "$(printf '%s\n' "${empty[@]}" | median)" \
  "$(printf '%s\n' "${other[@]}" | median)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
