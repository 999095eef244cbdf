#!/usr/bin/env bash
# Checks that two builds of the programs say exactly the same on the same
# captures: beacon_decoder's console, standard error, exit status and
# beacon.txt (less the logging time at the start of each row), and every
# beacon_tool command and format, with and without --repair, read at once and
# followed, and the archive's tables. For a change that must not change what
# the programs say (a restructuring, a speed-up).
#
# usage: tools/same_output.sh OLD_BUILD NEW_BUILD [CAPTURE...]
# Without captures, it compares on the example capture and on captures that
# OLD_BUILD's make_capture writes: a mixed one, a damaged pass, one damaged at
# a bit error rate. Exit status 0 when everything agrees, 1 when anything
# differs (each difference is listed), 2 on a usage error.
set -euo pipefail

usage() {
    sed -n '9,13p' "$0" | sed 's/^# \{0,1\}//'
}
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    usage
    exit 0
fi
if [ $# -lt 2 ]; then
    usage >&2
    exit 2
fi
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
export TZ=UTC

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/captures"
captures=()
if [ $# -gt 0 ]; then
    for c in "$@"; do captures+=("$(cd "$(dirname "$c")" && pwd)/$(basename "$c")"); done
else
    cp "$here/examples/raw_beacon_data.bin" "$work/captures/example.bin"
    "$old/make_capture" --size 2M --seed 7 -o "$work/captures/mixed.bin" 2>/dev/null
    "$old/make_capture" --pass 300 --flips 1 --seed 3 -o "$work/captures/flipped.bin" 2>/dev/null
    "$old/make_capture" --pass 300 --ber 1e-3 --seed 5 -o "$work/captures/noisy.bin" 2>/dev/null
    captures=("$work/captures"/*.bin)
fi

# run BUILD NAME CAPTURE: everything the two programs say about CAPTURE, into
# $work/BUILD_LABEL/NAME/.
run() {
    local build=$1 label=$2 capture=$3
    local name
    name=$(basename "$capture" .bin)
    local out="$work/$label/$name"
    mkdir -p "$out/decoder"
    cp "$capture" "$out/decoder/raw_beacon_data.bin"
    (cd "$out/decoder" && set +e && "$build/beacon_decoder" >stdout 2>stderr </dev/null
     echo $? >status
     if [ -f beacon.txt ]; then cut -c21- beacon.txt >beacon.rows; rm beacon.txt; fi)
    rm "$out/decoder/raw_beacon_data.bin"

    local cmd format repair
    for cmd in frames telemetry kiss summary; do
        for format in jsonl csv text; do
            case "$cmd/$format" in
            kiss/csv | kiss/text | summary/csv | frames/text | telemetry/text) continue ;;
            esac
            for repair in "" --repair; do
                local tag="$cmd-$format${repair:+-repair}"
                local args=("$cmd")
                [ "$cmd" = kiss ] || args+=(--format "$format")
                [ -z "$repair" ] || args+=("$repair")
                (set +e; "$build/beacon_tool" "${args[@]}" "$capture" >"$out/$tag.out" 2>"$out/$tag.err"
                 echo $? >"$out/$tag.status")
                # Followed: a finished capture, stopped once it has been read.
                [ "$cmd" = kiss ] && continue
                (set +e; "$build/beacon_tool" "${args[@]}" --follow -o "$out/$tag.follow" "$capture" \
                     2>"$out/$tag.follow.err" &
                 pid=$!
                 sleep 1.5
                 kill -INT $pid 2>/dev/null
                 wait $pid
                 echo $? >"$out/$tag.follow.status")
            done
        done
    done

    # The sheet, as gnuplot draws it from what the tool hands it.
    for repair in "" --repair; do
        (set +e; "$build/beacon_tool" plot $repair -o "$out/sheet${repair}.svg" "$capture" \
             >"$out/sheet${repair}.out" 2>"$out/sheet${repair}.err"
         echo $? >"$out/sheet${repair}.status")
    done

    for repair in "" --repair; do
        local db="$out/archive${repair:+-repair}.sqlite"
        (cd "$out" && set +e
         "$build/beacon_tool" archive --db "$db" --station one $repair "$capture" 2>"$db.err" >/dev/null
         echo $? >"$db.status"
         "$build/beacon_tool" archive --db "$db" --station one $repair "$capture" 2>>"$db.err" >/dev/null
         echo $? >>"$db.status"
         "$build/beacon_tool" telemetry --db "$db" --format csv >"$db.telemetry" 2>&1
         echo $? >>"$db.status")
        # The stored rows, less the columns that hold the time of the run.
        sqlite3 "$db" .dump | grep -v '^INSERT INTO captures' >"$db.dump"
        sqlite3 "$db" "SELECT station, name, size, sha256, frames, beacons FROM captures" >"$db.captures"
        rm -f "$db" "$db-wal" "$db-shm"
    done
    # Messages name the files of the run, which differ between the builds.
    find "$out" -name '*err' -exec sed -i "s|$out|OUT|g; s|$build|BUILD|g" {} +
}

for capture in "${captures[@]}"; do
    run "$old" old "$capture"
    run "$new" new "$capture"
done

if diff -r "$work/old" "$work/new"; then
    echo "same output: ${#captures[@]} captures, both programs, every command"
else
    echo "the builds differ (above)" >&2
    exit 1
fi
