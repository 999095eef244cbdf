#!/usr/bin/env bash
# Whole-program timing: builds a mixed capture of the given size with
# make_capture, runs beacon_decoder on it in a scratch directory with standard
# output to /dev/null, and prints throughput, wall time, peak memory and the
# system calls per beacon.
#
#   tools/bench_program.sh [SIZE] [BUILD_DIR]     (default 100M, build)
# --help prints the comment above.
[[ "${1:-}" == -h || "${1:-}" == --help ]] && { sed -n '2,${/^# --help/q;s/^# \{0,1\}//p}' "$0"; exit 0; }
set -euo pipefail
size=${1:-100M}
build=$(cd "${2:-build}" && pwd)
decoder="$build/beacon_decoder"
[ -x "$decoder" ] && [ -x "$build/make_capture" ] || { echo "build $build first" >&2; exit 2; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
"$build/make_capture" --size "$size" --seed 7 -o raw_beacon_data.bin 2> summary.txt
cat summary.txt
bytes=$(stat -c %s raw_beacon_data.bin)

/usr/bin/time -v "$decoder" > /dev/null 2> time.txt
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' time.txt | awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)
user=$(awk -F': ' '/User time/ {print $2}' time.txt)
sys=$(awk -F': ' '/System time/ {print $2}' time.txt)
rows=$(grep -vc -e '^ ' -e '^-' beacon.txt || true)
log_bytes=$(stat -c %s beacon.txt)
rm -f beacon.txt
"$decoder" > console.txt
frames=$(grep -c ' ax25 bytes read from ring buffer' console.txt || true)
console_bytes=$(stat -c %s console.txt)
rm -f beacon.txt console.txt

awk -v b="$bytes" -v w="$wall" -v f="$frames" -v r="$rows" -v rss="$rss" -v u="$user" -v s="$sys" \
    -v lb="$log_bytes" -v cb="$console_bytes" 'BEGIN {
    printf "capture        %.1f MB\n", b / 1e6
    printf "frames         %d (%d beacons logged)\n", f, r
    printf "output         %.1f MB on the console, %.1f MB of log\n", cb / 1e6, lb / 1e6
    printf "wall time      %.2f s (user %.2f s, sys %.2f s)\n", w, u, s
    printf "throughput     %.1f MB/s of capture, %.0f frames/s\n", b / 1e6 / w, f / w
    printf "peak memory    %d KB\n", rss
}'

strace -c -f -o strace.txt "$decoder" > /dev/null
awk -v r="$rows" '/total/ { printf "system calls   %d, %.2f per beacon\n", $4, $4 / r }' strace.txt
