// The cost of --repair: beacon_tool frames on a capture held in a ring (find,
// decode, record, JSON line to /dev/null) without and with the repair step,
// on frames without an error and on frames that each carry one flipped bit;
// and the repair search itself against one decode. Frames: 20 to 296 random
// payload bytes behind 1 to 8 stray bytes, as make_capture --frames writes them.
// Then the search and one decode on hostile frames that no encoder writes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "ax25.h"
#include "buffers.h"
#include "capture_builder.h"
#include "commands/commands.h"
#include "reader/capture_reader.h"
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
    std::unique_ptr<command_run> run(
        new command_run(command_run_to(out, "/dev/null", out_format::jsonl)));
    const frame_consumer consumer = command_consumer(command::frames, run.get());
    // The beacons so far stay in the reader, across iterations as in one long pass.
    std::unique_ptr<capture_reader> reader(
        new capture_reader{.cap = {}, .repair = repair, .pass = {}, .scratch = {}});
    for (auto _ : state) {
        rb->read_idx = rb->write_idx = 0;
        buf_write(rb, capture.data(), static_cast<int32_t>(capture.size()));
        reader->cap = {};
        drain_ring(reader.get(), rb, &consumer);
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

// decode_ax25 on every frame, each iteration.
void decode_all(benchmark::State &state, const std::vector<bytes> &frames) {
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

void BM_decode_ax25_one_flip(benchmark::State &state) {
    decode_all(state, make_frames(true));
}
BENCHMARK(BM_decode_ax25_one_flip);

void BM_repair_ax25_frame_one_flip(benchmark::State &state) {
    const std::vector<bytes> frames = make_frames(true);
    uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
    int32_t length = 0;
    int32_t bit = 0;
    frame_content content;
    for (auto _ : state) {
        for (const bytes &frame : frames) {
            benchmark::DoNotOptimize(repair_ax25_frame(repaired, &length, &bit, &content,
                                                       frame.data(),
                                                       static_cast<int32_t>(frame.size())));
        }
    }
    state.SetItemsProcessed(state.iterations() * FRAME_COUNT);
}
BENCHMARK(BM_repair_ax25_frame_one_flip);

// Hostile frames, by kind: 0, 300 bytes 0xFF behind the start pattern (runs
// of ones that no flip brings back to a stuffed wire); 1, a stuffed body of
// 296 payload bytes 0xFF with a wrong check sequence (every wire bit a
// candidate); 2, the same with one stuffed zero made a one (a run of eleven);
// 3, random bytes without a flag behind the start pattern.
std::vector<bytes> make_hostile_frames(int64_t kind) {
    std::mt19937 rng(2027);
    bytes body(AX25_WORK_AREA);
    int32_t n = encode_frame(body.data(), bytes(296, 0xFF).data(), 296, 0, "Q9ZXW ");
    for (uint8_t wrong : {1, 2, 3, 4}) {
        body[static_cast<size_t>(n++)] = wrong;
    }
    bytes fives(AX25_ENCODE_BUFFER_SIZE);
    int32_t s = 0;
    bit_stuff(fives.data() + 1, body.data(), n, &s);
    fives[0] = AX25_FLAG;
    fives[static_cast<size_t>(s + 1)] = AX25_FLAG;
    fives.resize(static_cast<size_t>(s + 2));
    std::vector<bytes> frames;
    for (int32_t i = 0; i < FRAME_COUNT; i++) {
        bytes frame = {AX25_FLAG, 0xAA, 0x92};
        if (kind == 0) {
            frame.insert(frame.end(), 300, 0xFF);
        } else if (kind == 3) {
            for (auto k = 30 + rng() % 350; k > 0; k--) {
                frame.push_back(static_cast<uint8_t>(0x7F + rng() % 255));
            }
        } else {
            frame = fives;
            // A stuffed zero: the bit behind five ones that is a zero.
            for (auto b = static_cast<int32_t>(200 + rng() % 1800); kind == 2; b++) {
                if (((frame[static_cast<size_t>(b / 8)] >> (b % 8)) & 1) == 0) {
                    frame[static_cast<size_t>(b / 8)] |= static_cast<uint8_t>(1u << (b % 8));
                    break;
                }
            }
        }
        if (frame.back() != AX25_FLAG) {
            frame.push_back(AX25_FLAG);
        }
        frames.push_back(frame);
    }
    return frames;
}

void BM_repair_ax25_frame_hostile(benchmark::State &state) {
    const std::vector<bytes> frames = make_hostile_frames(state.range(0));
    uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
    frame_content content;
    int32_t length = 0;
    int32_t bit = 0;
    for (auto _ : state) {
        for (const bytes &frame : frames) {
            benchmark::DoNotOptimize(repair_ax25_frame(repaired, &length, &bit, &content,
                                                       frame.data(),
                                                       static_cast<int32_t>(frame.size())));
        }
    }
    state.SetItemsProcessed(state.iterations() * FRAME_COUNT);
}
BENCHMARK(BM_repair_ax25_frame_hostile)->ArgName("kind")->DenseRange(0, 3);

void BM_decode_ax25_hostile(benchmark::State &state) {
    decode_all(state, make_hostile_frames(state.range(0)));
}
BENCHMARK(BM_decode_ax25_hostile)->ArgName("kind")->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
