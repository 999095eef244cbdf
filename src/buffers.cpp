// Byte ring buffer. The invariants are documented in buffers.h; every
// operation below keeps them, and a refused call changes nothing.
#include "buffers.h"

#include <cstdlib>
#include <cstring>
#include <new>

// True for 1, 2, 4, ... : the capacities whose mask wraps an index with one AND.
static bool is_power_of_two(int32_t n) {
    return n > 0 && (n & (n - 1)) == 0;
}

// Record and storage share one heap block, storage right behind the record,
// so destroy_ring_buffer releases both with one free.
ring_buffer *create_ring_buffer(int32_t capacity) {
    if (!is_power_of_two(capacity)) {
        return nullptr;
    }
    void *block = std::malloc(sizeof(ring_buffer) + static_cast<size_t>(capacity));
    if (block == nullptr) {
        return nullptr;
    }
    ring_buffer *rb = new (block) ring_buffer;
    rb->size = capacity;
    rb->read_idx = 0;
    rb->write_idx = 0;
    rb->mask = capacity - 1;
    rb->data = static_cast<uint8_t *>(block) + sizeof(ring_buffer);
    return rb;
}

// Releases only the block create_ring_buffer made; storage allocated apart
// from the record stays with whoever allocated it.
int32_t destroy_ring_buffer(ring_buffer *rb) {
    std::free(rb);
    return 0;
}

// The fill, worked out from the indices alone (-1 in write_idx means full).
int32_t bytes_in_buffer(const ring_buffer *rb) {
    if (rb->write_idx == -1) {
        return rb->size;
    }
    if (rb->read_idx == rb->write_idx) {
        return 0;
    }
    if (rb->read_idx < rb->write_idx) {
        return rb->write_idx - rb->read_idx;
    }
    return rb->size - rb->read_idx + rb->write_idx;
}

// Free slots from write_idx onward that a copy can fill without passing the
// end of the storage: up to the oldest byte, or up to the end.
int32_t free_cont_space(const ring_buffer *rb) {
    if (rb->write_idx == -1) {
        return 0;
    }
    if (rb->read_idx > rb->write_idx) {
        return rb->read_idx - rb->write_idx;
    }
    return rb->size - rb->write_idx;
}

// Moves write_idx on by n slots; landing on read_idx means the ring is full.
static void advance_write(ring_buffer *rb, int32_t n) {
    rb->write_idx = (rb->write_idx + n) & rb->mask;
    if (rb->write_idx == rb->read_idx) {
        rb->write_idx = -1;
    }
}

// Moves read_idx on by n held bytes (n <= fill). Leaving the full state, the
// slot at the old read index becomes the next one to fill.
static void advance_read(ring_buffer *rb, int32_t n) {
    if (rb->write_idx == -1 && n > 0) {
        rb->write_idx = rb->read_idx;
    }
    rb->read_idx = (rb->read_idx + n) & rb->mask;
}

int32_t putbyte(ring_buffer *rb, uint8_t value) {
    if (rb->write_idx == -1) {
        return -1;
    }
    rb->data[rb->write_idx] = value;
    advance_write(rb, 1);
    return 0;
}

int32_t getbyte(ring_buffer *rb, uint8_t *out) {
    if (bytes_in_buffer(rb) == 0) {
        return -1;
    }
    *out = rb->data[rb->read_idx];
    advance_read(rb, 1);
    return 0;
}

// Reads the byte at an offset from the oldest one without removing it.
// An offset at or past the fill answers 2 (not -2); an empty ring -1.
int32_t peekbyte(const ring_buffer *rb, uint8_t *out, int32_t offset) {
    int32_t fill = bytes_in_buffer(rb);
    if (fill == 0 || offset < 0) {
        return -1;
    }
    if (offset >= fill) {
        return 2;
    }
    *out = rb->data[(rb->read_idx + offset) & rb->mask];
    return 0;
}

// Appends len bytes all or nothing; a length of 0 is refused. The copy splits
// at the end of the storage only when the held bytes lie in one run and the
// new ones reach past that end.
int32_t buf_write(ring_buffer *rb, const uint8_t *src, int32_t len) {
    if (len <= 0 || rb->size - bytes_in_buffer(rb) < len) {
        return -1;
    }
    int32_t first = free_cont_space(rb);
    if (first >= len) {
        std::memcpy(rb->data + rb->write_idx, src, static_cast<size_t>(len));
    } else {
        std::memcpy(rb->data + rb->write_idx, src, static_cast<size_t>(first));
        std::memcpy(rb->data, src + first, static_cast<size_t>(len - first));
    }
    advance_write(rb, len);
    return 0;
}

// Removes the len oldest bytes into dst, all or nothing; a length of 0 is a
// successful no-op.
int32_t buf_read(ring_buffer *rb, uint8_t *dst, int32_t len) {
    if (len < 0 || len > bytes_in_buffer(rb)) {
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    int32_t tail = rb->size - rb->read_idx;
    int32_t first = len < tail ? len : tail;
    std::memcpy(dst, rb->data + rb->read_idx, static_cast<size_t>(first));
    if (first < len) {
        std::memcpy(dst + first, rb->data, static_cast<size_t>(len - first));
    }
    advance_read(rb, len);
    return 0;
}

// Index of the first byte equal to value in storage indices [from, to), or -1.
static int32_t scan_run(const ring_buffer *rb, int32_t from, int32_t to, uint8_t value) {
    const void *hit = std::memchr(rb->data + from, value, static_cast<size_t>(to - from));
    return hit == nullptr ? -1 : static_cast<int32_t>(static_cast<const uint8_t *>(hit) - rb->data);
}

// Searches by storage index, forward in queue order from position to the
// newest byte; never returns a byte older than position.
int32_t find_char(const ring_buffer *rb, int32_t position, uint8_t value) {
    if (bytes_in_buffer(rb) == 0) {
        return -1;
    }
    if (position < 0 || position >= rb->size) {
        return -2;
    }
    int32_t end = rb->write_idx == -1 ? rb->read_idx : rb->write_idx;
    int32_t hit;
    if (end > rb->read_idx) {
        if (position < rb->read_idx || position >= end) {
            return -2;
        }
        hit = scan_run(rb, position, end, value);
    } else if (position < rb->read_idx && position >= end) {
        return -3;
    } else if (position < end) {
        hit = scan_run(rb, position, end, value);
    } else {
        hit = scan_run(rb, position, rb->size, value);
        if (hit < 0) {
            hit = scan_run(rb, 0, end, value);
        }
    }
    return hit < 0 ? -4 : hit;
}

// True when the len bytes of seq stand at offset at (at + len <= fill).
static bool matches_at(const ring_buffer *rb, const uint8_t *seq, int32_t len, int32_t at) {
    for (int32_t i = 0; i < len; i++) {
        if (rb->data[(rb->read_idx + at + i) & rb->mask] != seq[i]) {
            return false;
        }
    }
    return true;
}

// Lowest offset at or after start where seq stands; candidates may overlap.
// found holds the last candidate examined, and the match's offset on 0.
int32_t search_buffer(const ring_buffer *rb, const uint8_t *seq, int32_t len, int32_t start,
                      int32_t *found) {
    int32_t fill = bytes_in_buffer(rb);
    if (len <= 0 || start < 0 || len > fill) {
        return -1;
    }
    for (int32_t at = start; at <= fill - len; at++) {
        *found = at;
        if (matches_at(rb, seq, len, at)) {
            return 0;
        }
    }
    return -1;
}

// Discards the count oldest bytes without copying them; 0 or less is a no-op.
int32_t remove_garbage(ring_buffer *rb, int32_t count) {
    if (count <= 0) {
        return 0;
    }
    if (count > bytes_in_buffer(rb)) {
        return -1;
    }
    advance_read(rb, count);
    return 0;
}
