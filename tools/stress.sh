#!/usr/bin/env bash
# Stress run: a large mixed capture made with make_capture (noise without
# flags, beacons, command frames, bad check sequences, over-long and
# unterminated runs, back-to-back frames) through beacon_decoder, checked
# against what make_capture says it wrote, with the decoder's peak memory.
#   tools/stress.sh [SIZE] [SEED] [BUILD_DIR]   (defaults: 200M, 1, build-stress)
# The capture and the decoder's files live in a temporary directory that is
# removed afterwards; nothing is written into the repository but the build.
# Exits non-zero when a promise is broken:
#   - every good frame reported as "Checksum match";
#   - every bad check sequence and over-long frame reported as "Checksum mismatch";
#   - unterminated runs discarded, never reported, and no chunk dropped;
#   - one row in beacon.txt for every beacon, good or with a bad check sequence;
#   - exit status 0.
# --help prints the comment above.
[[ "${1:-}" == -h || "${1:-}" == --help ]] && { sed -n '2,${/^# --help/q;s/^# \{0,1\}//p}' "$0"; exit 0; }
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-200M}
seed=${2:-1}
build=${3:-build-stress}

if [ ! -x "$build/beacon_decoder" ] || [ ! -x "$build/make_capture" ]; then
    cmake -S . -B "$build" -DBEACON_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j2 --target beacon_decoder make_capture >/dev/null
decoder=$(realpath "$build/beacon_decoder")

work=$(mktemp -d /tmp/beacon-stress-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/make_capture" --size "$size" --seed "$seed" -o "$work/raw_beacon_data.bin" 2>"$work/made.txt"
cat "$work/made.txt"
# "...: G good frames (B beacons), C bad check sequence, L bad length, U unterminated"
read -r good beacons bad_crc bad_length unterminated < <(
    sed -E 's/.*: ([0-9]+) good frames \(([0-9]+) beacons\), ([0-9]+) bad check sequence, ([0-9]+) bad length, ([0-9]+) unterminated.*/\1 \2 \3 \4 \5/' "$work/made.txt")
if ! [[ "$good$beacons$bad_crc$bad_length$unterminated" =~ ^[0-9]+$ ]]; then
    echo "FAIL: cannot read the summary of make_capture" >&2
    exit 1
fi
capture_bytes=$(stat -c %s "$work/raw_beacon_data.bin")

# The console output is counted as it streams by, never stored.
set +e
(cd "$work" && TZ=UTC /usr/bin/time -v -o "$work/time.txt" "$decoder") | awk '
    /^Checksum match/ { match_n++ }
    /^Checksum mismatch/ { mismatch_n++ }
    / ax25 bytes read from ring buffer$/ { frames_n++ }
    /^COM_CONTROL# Ring buffer full/ { dropped_n++ }
    END { printf "%d %d %d %d\n", match_n, mismatch_n, frames_n, dropped_n }' >"$work/counts.txt"
status=${PIPESTATUS[0]}
set -e
read -r matched mismatched frames dropped <"$work/counts.txt"
rows=0
[ -f "$work/beacon.txt" ] && rows=$(grep -cv "^[ -]" "$work/beacon.txt" || true)
peak_kb=$(sed -nE 's/^\s*Maximum resident set size \(kbytes\): ([0-9]+)/\1/p' "$work/time.txt")
wall=$(sed -nE 's/^\s*Elapsed \(wall clock\) time.*: (.*)/\1/p' "$work/time.txt")

echo "capture: $capture_bytes bytes, seed $seed"
echo "decoder: exit $status, $frames frames taken out, $matched Checksum match," \
    "$mismatched Checksum mismatch, $dropped chunks dropped, $rows beacon rows"
echo "peak resident size: $peak_kb kB, wall clock $wall"

fail=0
expect() {
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: $2, expected $3" >&2
        fail=1
    fi
}
expect "exit status" "$status" 0
expect "good frames reported" "$matched" "$good"
expect "bad frames reported" "$mismatched" $((bad_crc + bad_length))
expect "frames taken out" "$frames" $((good + bad_crc + bad_length))
expect "chunks dropped" "$dropped" 0
expect "beacon rows" "$rows" $((beacons + bad_crc))
[ "$fail" -eq 0 ] && echo "stress run: all promises held ($unterminated unterminated runs discarded)"
exit "$fail"
