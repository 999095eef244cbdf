// beacon_tool's read loop on a capture that arrives in pieces, as when it
// follows a capture still being written, against the same capture read at
// once. Input: one byte of options (bits 0 and 1: frames, telemetry or kiss;
// bit 2: CSV), then pieces, each a length byte n and the next n + 1 bytes.
// The pieces, one after another, are the capture. Each piece enters the ring
// and drain_ring takes out what it can, as after each read of a followed
// capture; file mode puts the whole capture into the ring at once.
//   - With and without --repair, the output written is byte for byte file
//     mode's, wherever the pieces end.
//   - Every frame the repairing finder delivers is held to its promises
//     against a plain copy of the capture: it starts at a start pattern with
//     at most one flipped bit and ends at the first flag behind it (or, cut,
//     at a byte one bit away from a flag), it and the rest of its run are the
//     received bytes with at most the one bit it names flipped, its verdict and content are
//     decode_ax25's for the frame delivered, and frames overlap at most in a
//     shared flag.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ax25.h"
#include "buffers.h"
#include "commands/commands.h"
#include "fuzz_check.h"
#include "reader/capture_reader.h"
#include "reference_kernels.h"
#include "repair_finder.h"

namespace {

using capture_bytes = std::vector<uint8_t>;

// The capture and where its pieces end.
struct pieced_capture {
    capture_bytes data;
    std::vector<size_t> ends;
};

pieced_capture read_pieces(const uint8_t *data, size_t size) {
    pieced_capture c;
    for (size_t at = 0; at < size;) {
        size_t n = data[at++] + 1u;
        n = n < size - at ? n : size - at;
        c.data.insert(c.data.end(), data + at, data + at + n);
        c.ends.push_back(c.data.size());
        at += n;
    }
    return c;
}

// Everything drain_ring writes for the capture fed in pieces ending at ends.
std::vector<char> tool_output(const capture_bytes &capture, const std::vector<size_t> &ends,
                              command cmd, out_format format, bool repair) {
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    FUZZ_CHECK(out != nullptr);
    std::unique_ptr<command_run> run(new command_run(command_run_to(out, "memory", format)));
    run->station = "gs 1,a=b";
    const frame_consumer consumer = command_consumer(cmd, run.get());
    std::unique_ptr<capture_reader> reader(
        new capture_reader{.cap = {}, .repair = repair, .pass = {}, .scratch = {}});
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    size_t at = 0;
    for (size_t end : ends) {
        FUZZ_CHECK(end == at ||
                   buf_write(rb, capture.data() + at, static_cast<int32_t>(end - at)) == 0);
        FUZZ_CHECK(drain_ring(reader.get(), rb, &consumer) == 0);
        at = end;
    }
    destroy_ring_buffer(rb);
    FUZZ_CHECK(fclose(out) == 0);
    std::vector<char> written(text, text + length);
    free(text);
    return written;
}

// One frame of the repairing finder, placed in the capture.
struct delivered {
    int64_t offset;
    repair_find found;
    capture_bytes frame;
    frame_content content;
};

bool same_frames(const std::vector<delivered> &a, const std::vector<delivered> &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t k = 0; k < a.size(); k++) {
        if (a[k].offset != b[k].offset || a[k].found.length != b[k].found.length ||
            a[k].found.removed != b[k].found.removed || a[k].found.verdict != b[k].found.verdict ||
            a[k].found.repaired_bit != b[k].found.repaired_bit || a[k].frame != b[k].frame ||
            !reference_same(a[k].content, b[k].content)) {
            return false;
        }
    }
    return true;
}

// Every frame the repairing finder delivers from the capture fed in pieces.
std::vector<delivered> repairing_finder_frames(const capture_bytes &capture,
                                               const std::vector<size_t> &ends) {
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    repair_finder finder = {};
    pass_memory pass = {};
    auto frame = std::make_unique<uint8_t[]>(AX25_FRAME_BUFFER_SIZE);
    std::vector<delivered> out;
    int64_t consumed = 0;
    size_t at = 0;
    for (size_t end : ends) {
        buf_write(rb, capture.data() + at, static_cast<int32_t>(end - at));
        at = end;
        for (;;) {
            delivered d;
            int32_t taken =
                find_frame_for_repair(&finder, &pass, rb, frame.get(), &d.content, &d.found);
            consumed += d.found.late_flag + d.found.discarded;
            if (taken == 0) {
                break;
            }
            d.offset = consumed;
            d.frame.assign(frame.get(), frame.get() + d.found.received_length);
            out.push_back(d);
            consumed += d.found.removed;
        }
    }
    FUZZ_CHECK(consumed + bytes_in_buffer(rb) == static_cast<int64_t>(capture.size()));
    destroy_ring_buffer(rb);
    return out;
}

// Bits in which the three bytes at offset o differ from the start pattern.
int32_t start_pattern_distance(const capture_bytes &capture, size_t o) {
    int32_t bits = 0;
    for (size_t k = 0; k < 3; k++) {
        bits += __builtin_popcount(static_cast<uint32_t>(capture[o + k] ^ AX25_START[k]));
    }
    return bits;
}

// One delivered frame against the capture it came from; end_before is where
// the run of the frame before it ended.
void check_frame(const capture_bytes &capture, const delivered &d, size_t end_before) {
    const auto o = static_cast<size_t>(d.offset);
    const int32_t length = d.found.length;
    const int32_t bit = d.found.repaired_bit;
    FUZZ_CHECK(o >= end_before);
    FUZZ_CHECK(length >= 4 && o + static_cast<size_t>(length) <= capture.size());
    FUZZ_CHECK(start_pattern_distance(capture, o) <= 1);
    const uint8_t *run_end = static_cast<const uint8_t *>(
        std::memchr(capture.data() + o + 1, AX25_FLAG, capture.size() - o - 1));
    FUZZ_CHECK(run_end != nullptr);
    const auto received = static_cast<int32_t>(run_end - (capture.data() + o) + 1);
    FUZZ_CHECK(received <= AX25_FRAME_BUFFER_SIZE);
    FUZZ_CHECK(d.found.received_length == received);
    FUZZ_CHECK(d.found.removed == received || d.found.removed == received - 1);
    FUZZ_CHECK(length == received || (bit / 8 == length - 1 && length < received));
    FUZZ_CHECK((d.found.verdict == frame_verdict::repaired) == (bit >= 0));
    FUZZ_CHECK(start_pattern_distance(capture, o) == 0 || (bit >= 0 && bit < 24));
    capture_bytes as_received = d.frame;
    if (bit >= 0) {
        FUZZ_CHECK(bit < 8 * length);
        as_received[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    FUZZ_CHECK(
        std::equal(as_received.begin(), as_received.end(), capture.begin() + static_cast<long>(o)));
    frame_content c = {};
    frame_verdict verdict = decode_frame_content(&c, d.frame.data(), length);
    FUZZ_CHECK(verdict == (bit >= 0 ? frame_verdict::ok : d.found.verdict));
    FUZZ_CHECK(reference_same(c, d.content));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const command commands[3] = {command::frames, command::telemetry, command::kiss};
    const command cmd = commands[data[0] % 3];
    // Telemetry in the line protocol too, with a station tag that needs escaping.
    const out_format format = (data[0] & 8) != 0 && cmd == command::telemetry ? out_format::influx
                              : (data[0] & 4) != 0                            ? out_format::csv
                                                                              : out_format::jsonl;
    const pieced_capture c = read_pieces(data + 1, size - 1);
    const std::vector<size_t> whole = {c.data.size()};
    for (bool repair : {false, true}) {
        FUZZ_CHECK(tool_output(c.data, c.ends, cmd, format, repair) ==
                   tool_output(c.data, whole, cmd, format, repair));
    }
    const std::vector<delivered> frames = repairing_finder_frames(c.data, whole);
    FUZZ_CHECK(same_frames(repairing_finder_frames(c.data, c.ends), frames));
    size_t end_before = 0;
    for (const delivered &d : frames) {
        check_frame(c.data, d, end_before);
        end_before = static_cast<size_t>(d.offset) + static_cast<size_t>(d.found.removed);
    }
    return 0;
}
