// Frame check sequence: published check values, agreement with a plain
// bit-by-bit division, and the ring form reading held bytes in queue order.
#include "crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "reference_kernels.h"

namespace {

// A ring over caller-owned storage of exactly `storage.size()` bytes (so the
// sanitizer sees any read outside it) holding `bytes` from read_idx on,
// wrapping at the end of the storage.
ring_buffer ring_holding(std::vector<uint8_t> &storage, int32_t read_idx,
                         const std::vector<uint8_t> &bytes) {
    const auto size = static_cast<int32_t>(storage.size());
    const auto n = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < n; i++) {
        storage[static_cast<size_t>((read_idx + i) % size)] = bytes[static_cast<size_t>(i)];
    }
    // With n == size the modulo would land on read_idx again, which is how an empty ring looks, so
    // a full ring is marked by -1 instead. Ten bytes from slot 12 of 16 give (12 + 10) % 16 = 6.
    int32_t write_idx = n == size ? -1 : (read_idx + n) % size;
    // size - 1 works as an index mask only for powers of two, so storage passed in here must have
    // such a length, as the 8 and 16 below do.
    return ring_buffer{.size = size,
                       .read_idx = read_idx,
                       .write_idx = write_idx,
                       .mask = size - 1,
                       .data = storage.data()};
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, int32_t n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

struct CheckCase {
    const char *name;
    const char *text;
    // Given apart from the text because a terminator search would see no bytes in "\0" and could
    // not express a negative count.
    int32_t count;
    uint16_t expected;
};

TEST(Crc, KnownValues) {
    const CheckCase cases[] = {
        {"published check value", "123456789", 9, 0x29B1},
        {"three letters", "abc", 3, 0x514A},
        {"single zero byte", "\0", 1, 0xE1F0},
        {"no bytes leave the initial register", "abc", 0, 0xFFFF},
        {"negative count processes nothing", "abc", -4, 0xFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crc(reinterpret_cast<const uint8_t *>(c.text), c.count), c.expected);
    }
}

TEST(Crc, AgreesWithBitwiseDivision) {
    std::mt19937 rng(7);
    for (int32_t n = 1; n <= 64; n++) {
        std::vector<uint8_t> bytes = random_bytes(rng, n);
        EXPECT_EQ(crc(bytes.data(), n), reference_crc(bytes.data(), bytes.size()))
            << "length " << n;
    }
}

TEST(RingCrc, WrappedContentsReadInQueueOrderAndLeftUnchanged) {
    std::mt19937 rng(11);
    // The filler makes the six slots outside the held bytes recognizable, and the snapshot below
    // covers them too.
    std::vector<uint8_t> storage(16, 0xEE);
    const std::vector<uint8_t> held = random_bytes(rng, 10);
    ring_buffer rb = ring_holding(storage, 12, held);
    const std::vector<uint8_t> before = storage;

    EXPECT_EQ(ring_crc(&rb, 0, 10), crc(held.data(), 10));
    // Offsets 3 to 7 are slots 15, 0, 1, 2 and 3, so this shorter range crosses the end of the
    // storage as well.
    EXPECT_EQ(ring_crc(&rb, 3, 5), crc(held.data() + 3, 5));

    EXPECT_EQ(rb.read_idx, 12);
    EXPECT_EQ(rb.write_idx, 6);
    EXPECT_EQ(bytes_in_buffer(&rb), 10);
    EXPECT_EQ(storage, before);
}

TEST(RingCrc, FullRingOffsetsContinueAtTheOldestByte) {
    std::vector<uint8_t> storage(8);
    const std::vector<uint8_t> held = {10, 11, 12, 13, 14, 15, 16, 17};
    ring_buffer rb = ring_holding(storage, 5, held);

    // Offset 6 is slot (5 + 6) % 8 = 3, holding 16; after 17 in slot 4 the range comes back to the
    // oldest byte in slot 5.
    const std::vector<uint8_t> wrapped = {16, 17, 10, 11, 12};
    EXPECT_EQ(ring_crc(&rb, 6, 5), crc(wrapped.data(), 5));
    const std::vector<uint8_t> from_minus_one = {17, 10};
    EXPECT_EQ(ring_crc(&rb, -1, 2), crc(from_minus_one.data(), 2));
}

TEST(RingCrc, OffsetsBeyondTheFillAreSkipped) {
    std::vector<uint8_t> storage(8, 0xEE);
    const std::vector<uint8_t> held = {0x31, 0x32, 0x33};
    ring_buffer rb = ring_holding(storage, 6, held);

    EXPECT_EQ(ring_crc(&rb, 0, 8), crc(held.data(), 3));
    EXPECT_EQ(ring_crc(&rb, 2, 4), crc(held.data() + 2, 1));
    // The count runs over slots, not held bytes: offsets 1 and 2 are held, 3 to 7 are skipped, and
    // offset 8 wraps to the oldest byte.
    const std::vector<uint8_t> across_the_gap = {0x32, 0x33, 0x31};
    EXPECT_EQ(ring_crc(&rb, 1, 8), crc(across_the_gap.data(), 3));

    // The storage still has the three earlier bytes in it, so reading any slot despite the zero
    // fill would move the result off the initial register.
    ring_buffer empty = ring_holding(storage, 3, {});
    EXPECT_EQ(ring_crc(&empty, 0, 8), 0xFFFF);
}

}  // namespace
