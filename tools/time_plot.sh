#!/usr/bin/env bash
# The plot's cost on a large pass: builds a capture of the given number of
# beacons (default 200000) with make_capture, then times `beacon_tool
# telemetry` (records to /dev/null) and `beacon_tool plot` (an SVG sheet) on
# it, the least user+system CPU time and wall time of RUNS runs each, and
# prints the ratio of the two and the size of the sheet. The goal: a plot
# within 10 times the telemetry's time, an SVG of at most 5 MB.
#
#   tools/time_plot.sh [BEACONS] [BUILD_DIR] [RUNS]     (default 200000, build, 3)
# --help prints the comment above.
[[ "${1:-}" == -h || "${1:-}" == --help ]] && { sed -n '2,${/^# --help/q;s/^# \{0,1\}//p}' "$0"; exit 0; }
set -euo pipefail
beacons=${1:-200000}
build=$(cd "${2:-build}" && pwd)
runs=${3:-3}
tool="$build/beacon_tool"
[ -x "$tool" ] && [ -x "$build/make_capture" ] || { echo "build $build first" >&2; exit 2; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
# A mixed capture holds about 1,316 beacons per MB.
size=$(( (beacons + 1315) / 1316 ))M
"$build/make_capture" --size "$size" --seed 7 -o pass.bin 2> summary.txt
cat summary.txt

# Least CPU seconds (user + system) and wall seconds of the command's runs.
best_of() {
    local best_cpu="" best_wall=""
    for _ in $(seq "$runs"); do
        /usr/bin/time -f '%U %S %e' -o time.txt "$@" > /dev/null
        read -r user sys wall < time.txt
        cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
        best_cpu=$(awk -v a="$cpu" -v b="${best_cpu:-$cpu}" 'BEGIN { print (a < b ? a : b) }')
        best_wall=$(awk -v a="$wall" -v b="${best_wall:-$wall}" 'BEGIN { print (a < b ? a : b) }')
    done
    echo "$best_cpu $best_wall"
}

read -r tel_cpu tel_wall < <(best_of "$tool" telemetry pass.bin)
read -r plot_cpu plot_wall < <(best_of "$tool" plot -o sheet.svg pass.bin)
shown=$(grep -o '<text>pass.bin: [^<]*' sheet.svg | sed 's/<text>//')
awk -v tc="$tel_cpu" -v tw="$tel_wall" -v pc="$plot_cpu" -v pw="$plot_wall" \
    -v svg="$(stat -c %s sheet.svg)" -v title="$shown" 'BEGIN {
    printf "sheet          %s\n", title
    printf "telemetry      %.2f s CPU, %.2f s wall\n", tc, tw
    printf "plot           %.2f s CPU, %.2f s wall (beacon_tool and gnuplot)\n", pc, pw
    printf "plot/telemetry %.2f by wall time\n", pw / tw
    printf "SVG            %.2f MB\n", svg / 1e6
}'
