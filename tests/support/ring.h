// Ring buffers owned by a test: made with create_ring_buffer and destroyed
// with their pointer, so that no ring leaks whichever assertion ends a test.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "buffers.h"

struct ring_deleter {
    void operator()(ring_buffer *rb) const { destroy_ring_buffer(rb); }
};
using ring_ptr = std::unique_ptr<ring_buffer, ring_deleter>;

// An empty ring of capacity bytes; null for a capacity the module refuses.
inline ring_ptr make_ring(int32_t capacity) {
    return ring_ptr(create_ring_buffer(capacity));
}

// A ring of capacity bytes holding bytes, oldest first.
inline ring_ptr filled_ring(int32_t capacity, const std::vector<uint8_t> &bytes) {
    ring_ptr rb = make_ring(capacity);
    buf_write(rb.get(), bytes.data(), static_cast<int32_t>(bytes.size()));
    return rb;
}
