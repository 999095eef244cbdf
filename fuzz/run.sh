#!/usr/bin/env bash
# Runs every fuzz harness of a clang build one after another, each for a
# bounded time, starting from its seed corpus in fuzz/corpus/<harness>/.
#   fuzz/run.sh [SECONDS] [BUILD_DIR]      (defaults: 60, build-fuzz)
# New inputs go into BUILD_DIR/fuzz-corpus/<harness>/ (kept between runs), the
# input of a finding into BUILD_DIR/fuzz-artifacts/. Exits non-zero on the
# first finding. Each harness prints libFuzzer's final statistics; the
# executions done are on its "stat::number_of_executed_units" line.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=$(realpath "${2:-build-fuzz}")

# Harness and its longest input: past the 600-byte work areas of the codec and
# past the 2048-byte ring of the finder and the driver; for the combine, four
# copies past the work area.
harnesses=(
    "fuzz_decode_ax25 4096"
    "fuzz_roundtrip 1024"
    "fuzz_frame_finder 8192"
    "fuzz_program 8192"
    "fuzz_follow 8192"
    "fuzz_combine 4096"
)

mkdir -p "$build/fuzz-artifacts"
corpus_seeds="$PWD/fuzz/corpus"
# One fuzzer process at a time; whatever a harness leaves in its working
# directory stays in the build directory.
cd "$build"
for entry in "${harnesses[@]}"; do
    read -r harness max_len <<<"$entry"
    corpus="$build/fuzz-corpus/$harness"
    mkdir -p "$corpus"
    echo "== $harness for ${seconds}s"
    "$build/$harness" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$harness-" \
        "$corpus" "$corpus_seeds/$harness" 2>"$build/fuzz-$harness.log" || {
        tail -n 60 "$build/fuzz-$harness.log"
        echo "$harness: finding, input kept in $build/fuzz-artifacts/" >&2
        exit 1
    }
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz-$harness.log"
done
