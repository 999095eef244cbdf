// Byte ring buffer: the first-in, first-out queue between the capture reader
// and the frame finder.
//
// Invariants of every ring, whoever built it:
//   - size is a power of two and mask == size - 1, so an index wraps with one AND;
//   - 0 <= read_idx < size: the oldest byte held, the next one to be removed;
//   - 0 <= write_idx < size: the slot the next appended byte takes, or
//     write_idx == -1 while the ring is full (equal indices mean empty);
//   - no count is stored: the fill follows from the two indices;
//   - an append that does not fit is refused whole, nothing is ever overwritten;
//   - a failed call leaves the ring exactly as it was, and nothing prints.
//
// Positions: an index is a place in the storage (0 .. size - 1); an offset
// counts from the oldest byte held (offset 0 is the byte at read_idx).
//
// The programs use the record, bytes_in_buffer, buf_write, buf_read and
// remove_garbage, beacon_tool also create_ring_buffer and
// destroy_ring_buffer, and the finders ring_byte_at and find_byte_between.
// The other operations complete the module's specified interface; no
// program calls them, and the tests hold them to their contracts.
#pragma once

#include <cstdint>
#include <cstring>

struct ring_buffer {
    int32_t size;       // capacity in bytes, a power of two
    int32_t read_idx;   // index of the oldest byte held
    int32_t write_idx;  // index of the next free slot; -1 while full
    int32_t mask;       // size - 1
    uint8_t *data;      // the storage, size bytes
};

// One heap block: the record with its storage directly behind it. Null when
// the allocation fails or the capacity is not a positive power of two.
ring_buffer *create_ring_buffer(int32_t capacity);
// Releases the block made by create_ring_buffer; always 0.
int32_t destroy_ring_buffer(ring_buffer *rb);

int32_t bytes_in_buffer(const ring_buffer *rb);
int32_t buf_write(ring_buffer *rb, const uint8_t *src, int32_t len);
int32_t buf_read(ring_buffer *rb, uint8_t *dst, int32_t len);
int32_t remove_garbage(ring_buffer *rb, int32_t count);

// Specified; unused by the programs (buf_write asks free_cont_space).
int32_t free_cont_space(const ring_buffer *rb);
int32_t putbyte(ring_buffer *rb, uint8_t value);
int32_t getbyte(ring_buffer *rb, uint8_t *out);
int32_t peekbyte(const ring_buffer *rb, uint8_t *out, int32_t offset);
int32_t find_char(const ring_buffer *rb, int32_t position, uint8_t value);
int32_t search_buffer(const ring_buffer *rb, const uint8_t *seq, int32_t len, int32_t start,
                      int32_t *found);

// The byte at an offset from the oldest one; the offset is below the fill.
// For the finders' scans, which have just counted the fill.
inline uint8_t ring_byte_at(const ring_buffer *rb, int32_t offset) {
    return rb->data[(rb->read_idx + offset) & rb->mask];
}

// Offset of the first byte value among offsets from to to - 1 (all below the
// fill), or -1. The held bytes lie in at most two runs of the storage, each
// searched with memchr.
inline int32_t find_byte_between(const ring_buffer *rb, uint8_t value, int32_t from, int32_t to) {
    while (from < to) {
        int32_t index = (rb->read_idx + from) & rb->mask;
        int32_t run = rb->size - index;
        if (run > to - from) {
            run = to - from;
        }
        const void *hit = std::memchr(rb->data + index, value, static_cast<size_t>(run));
        if (hit != nullptr) {
            return from +
                   static_cast<int32_t>(static_cast<const uint8_t *>(hit) - (rb->data + index));
        }
        from += run;
    }
    return -1;
}
