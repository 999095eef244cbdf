// Microbenchmarks of the decoder's hot paths, each in bytes per second of
// the data it walks over.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "ax25.h"
#include "beacon_text.h"
#include "buffers.h"
#include "capture_builder.h"
#include "crc.h"
#include "memdump.h"

namespace {

// The standard fixes mt19937's output, so the same n and seed give the same bytes on each run and
// timings compare like with like.
bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

// Points standard output at /dev/null while it lives, so that printing
// kernels can be timed without flooding the benchmark's own report. The
// stream gets the decoder's console buffer of 64 KiB, so that the kernels'
// own work is timed rather than a write to /dev/null every 4 KiB.
struct quiet_stdout {
    int saved;
    char buffer[1 << 16];  // the stream's while this lives
    quiet_stdout() {
        // Text already buffered must leave before the descriptor is switched, or it would end up
        // in /dev/null.
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        // Descriptor 1 now refers to /dev/null by itself, so the extra one can go; saved keeps the
        // real output open for the destructor.
        close(null);
        setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
    ~quiet_stdout() {
        // Runs while descriptor 1 is still /dev/null; after the dup2 below, leftover kernel output
        // would land in the report.
        fflush(stdout);
        // Asks saved, not descriptor 1, which is still /dev/null here: a terminal gets line
        // buffering back, a file or pipe full buffering.
        setvbuf(stdout, nullptr, isatty(saved) ? _IOLBF : _IOFBF, BUFSIZ);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

void BM_crc(benchmark::State &state) {
    bytes data = random_bytes(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc(data.data(), static_cast<int32_t>(data.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_crc)->Arg(210)->Arg(4096);

void BM_bit_stuff(benchmark::State &state) {
    bytes data = random_bytes(static_cast<size_t>(state.range(0)), 2);
    // Stuffing adds at most one zero per five bits, so this is ample: 316 bytes are 2528 bits,
    // which grow by at most 505 to 3033, or 380 bytes, against 640 here.
    bytes out(data.size() * 2 + 8);
    int32_t n = 0;
    for (auto _ : state) {
        bit_stuff(out.data(), data.data(), static_cast<int32_t>(data.size()), &n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_bit_stuff)->Arg(316);

void BM_bit_unstuff(benchmark::State &state) {
    bytes plain = random_bytes(static_cast<size_t>(state.range(0)), 3);
    bytes stuffed(plain.size() * 2 + 8);
    int32_t s = 0;
    // Stuffed once outside the loop, so only the unstuffing is timed.
    bit_stuff(stuffed.data(), plain.data(), static_cast<int32_t>(plain.size()), &s);
    bytes out(stuffed.size());
    int32_t n = 0;
    for (auto _ : state) {
        bit_unstuff(out.data(), stuffed.data(), s, &n);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the s stuffed bytes that are read, not the shorter plain data.
    state.SetBytesProcessed(state.iterations() * s);
}
BENCHMARK(BM_bit_unstuff)->Arg(316);

void BM_decode_ax25(benchmark::State &state) {
    bytes frame = make_frame(make_beacon_payload(0), 100, 128, "Q9ZXW ");
    uint8_t payload[1024];
    char callsign[10] = {};
    int32_t n = 0;
    uint8_t rssi = 0, hferr = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_ax25(payload, frame.data(),
                                             static_cast<int32_t>(frame.size()), &n, &rssi, &hferr,
                                             callsign));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_decode_ax25);

// A full 2048-byte ring of back-to-back beacon frames, emptied by the finder
// and refilled each iteration.
void BM_check_ax25_buffer(benchmark::State &state) {
    bytes stream;
    // Whole frames are appended until at least 4096 bytes stand, so the fixed 2048-byte write
    // below stays inside the stream. The growing size gives each payload a different argument.
    while (stream.size() < 4096) {
        bytes f =
            make_frame(make_beacon_payload(static_cast<uint32_t>(stream.size())), 1, 2, "Q9ZXW ");
        stream.insert(stream.end(), f.begin(), f.end());
    }
    ring_buffer *rb = create_ring_buffer(2048);
    uint8_t frame[AX25_FRAME_BUFFER_SIZE];
    quiet_stdout quiet;
    int64_t taken = 0;
    for (auto _ : state) {
        // Equal indexes empty the ring, which drops any partial frame left at the end of the last
        // iteration, so each one starts alike.
        rb->read_idx = rb->write_idx = 0;
        buf_write(rb, stream.data(), 2048);
        int32_t len = 0;
        // A length of 0 means no further frame was found; that last, fruitless call is timed too.
        do {
            check_ax25_buffer(rb, frame, &len);
            taken += len;
        } while (len > 0);
    }
    destroy_ring_buffer(rb);
    state.SetBytesProcessed(state.iterations() * 2048);
    benchmark::DoNotOptimize(taken);
}
BENCHMARK(BM_check_ax25_buffer);

void BM_memdump(benchmark::State &state) {
    bytes data = random_bytes(186, 4);
    // Lives until the function returns, so standard output is back before the library reports this
    // result.
    quiet_stdout quiet;
    for (auto _ : state) {
        memdump(data.data(), static_cast<int32_t>(data.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_memdump);

void BM_format_beacon_row(benchmark::State &state) {
    bytes payload = make_beacon_payload(3);
    beacon_record rec;
    // The record is filled once, so the loop times the formatting alone.
    fill_beacon_record(&rec, payload.data());
    char row[BEACON_ROW_MAX];
    for (auto _ : state) {
        benchmark::DoNotOptimize(format_beacon_row(row, sizeof row, &rec, "Tue Dec 15 13:00:00"));
    }
    // The rate is in telemetry payload bytes, not in characters of the row written.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_format_beacon_row);

}  // namespace

BENCHMARK_MAIN();
