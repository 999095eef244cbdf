// The frame finder on arbitrary interleavings of chunk appends and finder
// calls on a 2048-byte ring. Input: two bytes for the ring's starting index,
// then operations: a byte below 0x80 appends the next (byte + 1) input bytes
// as one chunk, any other byte calls the finder once (an odd one with the
// garbage listed on standard output, an even one with no listing). A plain
// copy of the queued bytes is kept beside the ring, and every call is held to
// the finder's promises against it:
//   - a taken-out frame starts with 0x7E 0xAA 0x92, ends with its first later
//     0x7E and is at most the frame buffer's size;
//   - the bytes discarded in front of it held no possible frame start, except
//     the opening flag of a run that filled a frame buffer without a closing
//     flag;
//   - a complete frame waiting in the ring is always taken out;
//   - a run still waiting for its closing flag fits the frame buffer, so the
//     ring never holds an unfinishable run that blocks later frames;
//   - nothing is reordered or invented: the ring holds exactly the queued
//     bytes minus those removed from the front.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ax25.h"
#include "buffers.h"
#include "fuzz_check.h"

namespace {

constexpr int32_t RING_SIZE = 2048;
constexpr uint8_t FLAG = 0x7E;
constexpr uint8_t START[3] = {FLAG, 0xAA, 0x92};

using queue = std::vector<uint8_t>;

// Offset of the first place in q where a frame could start: a whole start
// pattern, or the first one or two bytes of one at the very end. q.size() when
// there is none.
int32_t first_possible_start(const queue &q) {
    const int32_t n = static_cast<int32_t>(q.size());
    for (int32_t i = 0; i < n; i++) {
        int32_t k = 0;
        while (k < 3 && i + k < n && q[i + k] == START[k]) {
            k++;
        }
        if (k == 3 || i + k == n) {
            return i;
        }
    }
    return n;
}

// Offset of the first 0x7E after offset p, or -1.
int32_t next_flag(const queue &q, int32_t p) {
    for (int32_t i = p + 1; i < static_cast<int32_t>(q.size()); i++) {
        if (q[i] == FLAG) {
            return i;
        }
    }
    return -1;
}

// True when a whole start pattern stands at offset p.
bool pattern_at(const queue &q, int32_t p) {
    return p + 3 <= static_cast<int32_t>(q.size()) && std::memcmp(&q[p], START, 3) == 0;
}

// The ring's fields stay in range and its bytes are exactly the queue's.
void check_ring_matches(const ring_buffer *rb, const queue &q) {
    FUZZ_CHECK(rb->size == RING_SIZE && rb->mask == RING_SIZE - 1);
    FUZZ_CHECK(rb->read_idx >= 0 && rb->read_idx < RING_SIZE);
    FUZZ_CHECK(rb->write_idx >= -1 && rb->write_idx < RING_SIZE);
    FUZZ_CHECK(bytes_in_buffer(rb) == static_cast<int32_t>(q.size()));
    for (size_t i = 0; i < q.size(); i++) {
        uint8_t b = 0;
        FUZZ_CHECK(peekbyte(rb, &b, static_cast<int32_t>(i)) == 0 && b == q[i]);
    }
}

// An append is taken whole when it fits and refused whole when it does not.
void append(ring_buffer *rb, queue &q, const uint8_t *chunk, int32_t n) {
    bool fits = static_cast<int32_t>(q.size()) + n <= RING_SIZE;
    FUZZ_CHECK((buf_write(rb, chunk, n) == 0) == fits);
    if (fits) {
        q.insert(q.end(), chunk, chunk + n);
    }
}

// What one call took out: its garbage in front and the frame, if any.
struct taken {
    int32_t result;
    int32_t garbage;
    int32_t frame_len;
    const uint8_t *frame;
};

// The frame is a whole flagged run from the first possible start, ending at
// its first later flag, within the frame buffer.
void check_frame(const queue &before, const taken &t, int32_t p) {
    FUZZ_CHECK(t.frame_len >= 4 && t.frame_len <= AX25_FRAME_BUFFER_SIZE);
    FUZZ_CHECK(t.garbage == p);
    FUZZ_CHECK(std::memcmp(t.frame, START, 3) == 0);
    FUZZ_CHECK(t.frame[t.frame_len - 1] == FLAG);
    FUZZ_CHECK(next_flag(before, p) == p + t.frame_len - 1);
    FUZZ_CHECK(std::memcmp(t.frame, &before[p], static_cast<size_t>(t.frame_len)) == 0);
}

// Discarding without a frame never passes a possible frame start, except the
// opening flag of a run that filled a frame buffer without its closing flag.
void check_discard(const queue &before, const taken &t, int32_t p) {
    const int32_t count = static_cast<int32_t>(before.size());
    if (t.garbage <= p) {
        return;
    }
    FUZZ_CHECK(t.garbage == p + 1 && pattern_at(before, p));
    FUZZ_CHECK(count - p >= AX25_FRAME_BUFFER_SIZE);
    int32_t q = next_flag(before, p);
    FUZZ_CHECK(q < 0 || q - p + 1 > AX25_FRAME_BUFFER_SIZE);
}

// One finder call held to every promise against the queue before it.
void check_call(const queue &before, const taken &t, const ring_buffer *rb) {
    const int32_t count = static_cast<int32_t>(before.size());
    const int32_t p = first_possible_start(before);
    FUZZ_CHECK(t.result >= 0 && t.result <= 3);
    FUZZ_CHECK((t.result == 3) == (t.frame_len > 0));
    FUZZ_CHECK(t.garbage >= 0);
    if (t.result == 0) {
        FUZZ_CHECK(count <= 3 && t.garbage == 0);
        return;
    }
    int32_t q = pattern_at(before, p) ? next_flag(before, p) : -1;
    bool complete = q > 0 && q - p + 1 <= AX25_FRAME_BUFFER_SIZE;
    FUZZ_CHECK(complete == (t.result == 3));
    if (complete) {
        check_frame(before, t, p);
        return;
    }
    check_discard(before, t, p);
    if (t.result == 2) {
        FUZZ_CHECK(bytes_in_buffer(rb) < AX25_FRAME_BUFFER_SIZE);
        FUZZ_CHECK(pattern_at(before, t.garbage));
    }
}

// Calls the finder once, listing the garbage on report or nowhere, and checks
// the call against the queue, which then loses what the call removed; the
// finder's own count of discarded bytes must agree. Returns true when the call
// removed anything.
bool find(ring_buffer *rb, queue &q, uint8_t *frame, FILE *report) {
    const int32_t count = static_cast<int32_t>(q.size());
    int32_t len = -1;
    int32_t discarded = -1;
    int32_t result = find_ax25_frame(rb, frame, &len, &discarded, report);
    int32_t removed = count - bytes_in_buffer(rb);
    FUZZ_CHECK(removed >= 0 && len >= 0 && len <= removed);
    FUZZ_CHECK(discarded == removed - len);
    check_call(q, taken{result, removed - len, len, frame}, rb);
    q.erase(q.begin(), q.begin() + removed);
    check_ring_matches(rb, q);
    return removed > 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The garbage reports are printed, not examined.
    return freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    rb->read_idx = rb->write_idx = (data[0] | data[1] << 8) & rb->mask;
    auto frame = std::make_unique<uint8_t[]>(AX25_FRAME_BUFFER_SIZE);
    queue q;
    size_t at = 2;
    while (at < size) {
        uint8_t op = data[at++];
        if (op >= 0x80) {
            find(rb, q, frame.get(), (op & 1) != 0 ? stdout : nullptr);
            continue;
        }
        size_t n = op + 1u < size - at ? op + 1u : size - at;
        if (n > 0) {
            append(rb, q, data + at, static_cast<int32_t>(n));
            at += n;
        }
    }
    // Drained, the ring keeps at most a run that can still be finished.
    while (find(rb, q, frame.get(), stdout)) {
    }
    FUZZ_CHECK(q.size() <= 3 || (pattern_at(q, 0) && q.size() < AX25_FRAME_BUFFER_SIZE));
    destroy_ring_buffer(rb);
    return 0;
}
