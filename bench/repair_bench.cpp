// The cost of --repair: beacon_tool frames on a capture held in a ring (find,
// decode, record, JSON line to /dev/null) without and with the repair step,
// on frames without an error and on frames that each carry one flipped bit;
// and the repair search itself against one decode. Frames: 20 to 296 random
// payload bytes behind 1 to 8 stray bytes, as make_capture --frames writes them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "ax25.h"
#include "buffers.h"
#include "capture_builder.h"
#include "follow.h"
#include "repair.h"

namespace {

constexpr int32_t FRAME_COUNT = 256;

// The frames of a capture, each with one flipped bit when damaged: random
// payloads of 20 to 296 bytes, which hold far more runs of five ones than
// telemetry and so are the search's hardest case, or beacons.
std::vector<bytes> make_frames(bool damaged, bool beacons = false) {
    std::mt19937 rng(2026);
    std::mt19937 damage(7);
    std::vector<bytes> frames;
    for (int32_t i = 0; i < FRAME_COUNT; i++) {
        auto n = static_cast<int32_t>(20 + rng() % 277);
        bytes payload =
            beacons ? make_beacon_payload(static_cast<uint32_t>(i)) : make_random_payload(rng, n);
        bytes frame =
            make_frame(payload, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), "Q9ZXW ");
        if (damaged) {
            flip_frame_bits(frame, damage, 1, false);
        }
        frames.push_back(frame);
    }
    return frames;
}

// The frames behind stray bytes, as one capture.
bytes make_capture(const std::vector<bytes> &frames) {
    std::mt19937 rng(11);
    bytes capture;
    for (const bytes &frame : frames) {
        bytes noise = make_noise(rng, 1 + static_cast<int32_t>(rng() % 8));
        capture.insert(capture.end(), noise.begin(), noise.end());
        capture.insert(capture.end(), frame.begin(), frame.end());
    }
    return capture;
}

// Arguments: repair (0 or 1), damaged frames (0 or 1), beacons instead of
// random payloads (0 or 1). Each iteration puts the capture into the ring and
// takes every frame out with the tool's own read loop step, drain_ring.
void BM_frames_per_frame(benchmark::State &state) {
    const bool repair = state.range(0) != 0;
    const bytes capture = make_capture(make_frames(state.range(1) != 0, state.range(2) != 0));
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    FILE *out = fopen("/dev/null", "w");
    pass_memory pass = {};  // the beacons so far, across iterations as in one long pass
    const record_sink sink = {
        command::frames, out_format::jsonl, out, "/dev/null", nullptr, repair, &pass};
    for (auto _ : state) {
        rb->read_idx = rb->write_idx = 0;
        buf_write(rb, capture.data(), static_cast<int32_t>(capture.size()));
        capture_state cap = {};
        drain_ring(rb, &cap, &sink);
    }
    fclose(out);
    destroy_ring_buffer(rb);
    state.SetItemsProcessed(state.iterations() * FRAME_COUNT);
}
BENCHMARK(BM_frames_per_frame)
    ->ArgNames({"repair", "one_flip", "beacons"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1});

void BM_decode_ax25_one_flip(benchmark::State &state) {
    const std::vector<bytes> frames = make_frames(true);
    uint8_t payload[AX25_MAX_PAYLOAD];
    int32_t n = 0;
    uint8_t rssi = 0, hferr = 0;
    char callsign[7] = {};
    for (auto _ : state) {
        for (const bytes &frame : frames) {
            benchmark::DoNotOptimize(decode_ax25(payload, frame.data(),
                                                 static_cast<int32_t>(frame.size()), &n, &rssi,
                                                 &hferr, callsign));
        }
    }
    state.SetItemsProcessed(state.iterations() * FRAME_COUNT);
}
BENCHMARK(BM_decode_ax25_one_flip);

void BM_repair_ax25_one_flip(benchmark::State &state) {
    const std::vector<bytes> frames = make_frames(true);
    uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
    int32_t bit = 0;
    for (auto _ : state) {
        for (const bytes &frame : frames) {
            benchmark::DoNotOptimize(
                repair_ax25(repaired, &bit, frame.data(), static_cast<int32_t>(frame.size())));
        }
    }
    state.SetItemsProcessed(state.iterations() * FRAME_COUNT);
}
BENCHMARK(BM_repair_ax25_one_flip);

}  // namespace

BENCHMARK_MAIN();
