// ring_ptr buffer: the worked cases that pin each rule, and a model-based test
// that runs long random sequences of every operation against a plain queue.
#include "buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "ring.h"

namespace {

// A ring of the given capacity whose indices are set as given and whose
// storage holds 0xEE except where the test puts bytes.
ring_ptr ring_at(int32_t capacity, int32_t read_idx, int32_t write_idx) {
    // The returned ring_ptr keeps the ring alive until the test lets go of it. The indices set
    // below are not checked, so a caller must pass a legal state: equal indices mean empty,
    // write_idx -1 means full, and otherwise the fill is (write_idx - read_idx) & (capacity - 1),
    // so 6 and 3 at capacity 8 hold 5 bytes.
    ring_ptr rb = make_ring(capacity);
    std::memset(rb->data, 0xEE, static_cast<size_t>(capacity));
    rb->read_idx = read_idx;
    rb->write_idx = write_idx;
    return rb;
}

// Snapshot of everything a call could change, to show a refusal changed nothing.
struct Snapshot {
    int32_t size, read_idx, write_idx, mask;
    // A copy of the whole storage, free slots included, so that a refused append which had already
    // put bytes into free space would still show up as a difference.
    std::vector<uint8_t> storage;
    // Compares member by member, which for the vector means its bytes and not its address.
    bool operator==(const Snapshot &) const = default;
};

Snapshot snap(const ring_buffer *rb) {
    // The order must follow the declaration in Snapshot: the first four members share one type, so
    // swapped values would still compile.
    return {rb->size, rb->read_idx, rb->write_idx, rb->mask,
            std::vector<uint8_t>(rb->data, rb->data + rb->size)};
}

std::vector<uint8_t> iota_bytes(int n, uint8_t first = 1) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        // The cast wraps modulo 256, so a block longer than 255 bytes repeats: with first = 1,
        // index 255 holds 0 and index 256 holds 1 again.
        v[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
    }
    return v;
}

TEST(RingBuffer, NewRingIsEmpty) {
    ring_ptr rb = make_ring(2048);
    // A marker value that refused reads must leave in place; it is checked after getbyte and
    // peekbyte have both failed.
    uint8_t out = 0x5A;
    uint8_t byte = 1;
    EXPECT_EQ(rb->size, 2048);
    EXPECT_EQ(rb->mask, 2047);
    EXPECT_EQ(bytes_in_buffer(rb.get()), 0);
    EXPECT_EQ(free_cont_space(rb.get()), 2048);
    EXPECT_EQ(getbyte(rb.get(), &out), -1);
    EXPECT_EQ(peekbyte(rb.get(), &out, 0), -1);
    EXPECT_EQ(out, 0x5A);
    // Length zero is treated differently by the two block calls: reading nothing succeeds even on
    // an empty ring, while writing nothing is refused.
    EXPECT_EQ(buf_read(rb.get(), &out, 0), 0);
    EXPECT_EQ(buf_read(rb.get(), &out, 1), -1);
    EXPECT_EQ(buf_write(rb.get(), &byte, 0), -1);
}

TEST(RingBuffer, CreateRefusesCapacitiesThatAreNotPowersOfTwo) {
    // Indices wrap by masking with capacity - 1, which works only for powers of two. 0 needs its
    // own refusal because it passes the usual n & (n - 1) test, and 2047 and 2049 are the
    // neighbours of a valid size.
    for (int32_t capacity : {0, -8, 3, 6, 2047, 2049}) {
        EXPECT_EQ(create_ring_buffer(capacity), nullptr) << capacity;
    }
    // 1 is a power of two and therefore the smallest valid capacity; with mask 0 every index
    // becomes 0.
    ring_ptr one = make_ring(1);
    EXPECT_EQ(one->mask, 0);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(one.get()) + sizeof(ring_buffer), one->data)
        << "storage lies directly behind the record";
}

TEST(RingBuffer, WholeCapacityBlockFillsTheRing) {
    ring_ptr rb = make_ring(2048);
    // One byte more than the capacity, so the oversized write below has real source bytes behind
    // its whole length.
    std::vector<uint8_t> block = iota_bytes(2049);
    EXPECT_EQ(buf_write(rb.get(), block.data(), 2049), -1);
    // An oversized block is refused as a whole, not cut down to the 2048 bytes that would fit.
    EXPECT_EQ(bytes_in_buffer(rb.get()), 0);

    ASSERT_EQ(buf_write(rb.get(), block.data(), 2048), 0);
    // After 2048 bytes the write position is back at 0, equal to read_idx, which would read as
    // empty. The value -1 keeps full apart from empty.
    EXPECT_EQ(rb->write_idx, -1);
    EXPECT_EQ(bytes_in_buffer(rb.get()), 2048);
    EXPECT_EQ(free_cont_space(rb.get()), 0);
    EXPECT_EQ(putbyte(rb.get(), 9), -1);
    EXPECT_EQ(buf_write(rb.get(), block.data(), 1), -1);
}

TEST(RingBuffer, FullStateIsEnteredByAppendsAndLeftByEveryRemoval) {
    // putbyte into the last free slot makes the ring full.
    ring_ptr rb = ring_at(8, 3, 2);
    // The ring holds (2 - 3) & 7 = 7 bytes. The new byte goes to index 2, the next position 3
    // equals read_idx, and so write_idx becomes -1.
    EXPECT_EQ(putbyte(rb.get(), 0x42), 0);
    EXPECT_EQ(rb->write_idx, -1);

    // getbyte from a full ring gives the oldest byte; write_idx takes the old read index.
    rb->data[3] = 0x33;
    uint8_t out = 0;
    EXPECT_EQ(getbyte(rb.get(), &out), 0);
    EXPECT_EQ(out, 0x33);
    EXPECT_EQ(bytes_in_buffer(rb.get()), 7);
    EXPECT_EQ(rb->write_idx, 3);
    EXPECT_EQ(rb->read_idx, 4);

    // buf_read of k bytes from a full ring, then buf_write of k bytes refills it.
    ring_ptr full = ring_at(8, 5, -1);
    uint8_t three[3];
    // Bytes are taken from indices 5, 6 and 7, so read_idx becomes (5 + 3) & 7 = 0 and the free
    // run starts at the old read index 5.
    EXPECT_EQ(buf_read(full.get(), three, 3), 0);
    EXPECT_EQ(bytes_in_buffer(full.get()), 5);
    EXPECT_EQ(full->write_idx, 5);
    // Refilling 5, 6 and 7 moves the write position to 8 & 7 = 0, which meets read_idx and makes
    // the ring full again.
    EXPECT_EQ(buf_write(full.get(), three, 3), 0);
    EXPECT_EQ(full->write_idx, -1);

    // remove_garbage leaves the full state the same way.
    ring_ptr g = ring_at(8, 0, -1);
    // Three bytes are dropped from index 0 on, leaving 3 to 7 held. write_idx has to leave -1
    // here, or the ring would still count as full after the removal.
    EXPECT_EQ(remove_garbage(g.get(), 3), 0);
    EXPECT_EQ(bytes_in_buffer(g.get()), 5);
    EXPECT_EQ(g->write_idx, 0);
    EXPECT_EQ(g->read_idx, 3);
    EXPECT_EQ(buf_write(g.get(), three, 3), 0);
    EXPECT_EQ(g->write_idx, -1);
}

TEST(RingBuffer, PeekbyteReadsByOffsetFromTheOldestByte) {
    ring_ptr rb = ring_at(8, 6, 3);  // wrapped: indices 6, 7, 0, 1, 2
    const uint8_t held[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
    // The indices are written out instead of computed with the mask, so the test does not lean on
    // the same arithmetic it checks.
    const int32_t at[] = {6, 7, 0, 1, 2};
    for (int i = 0; i < 5; i++) {
        rb->data[at[i]] = held[i];
    }
    for (int32_t offset = 0; offset < 5; offset++) {
        uint8_t out = 0;
        EXPECT_EQ(peekbyte(rb.get(), &out, offset), 0);
        EXPECT_EQ(out, held[offset]) << "offset " << offset;
    }
    uint8_t out = 0x5A;
    // Result 2 means the ring holds bytes but not that many; -1 is kept for an empty ring or a
    // negative offset.
    EXPECT_EQ(peekbyte(rb.get(), &out, 5), 2) << "offset equal to the fill";
    // The fill has to be checked before masking: (6 + 100) & 7 = 2 is a held index, and without
    // the check the call would hand out 0xA4.
    EXPECT_EQ(peekbyte(rb.get(), &out, 100), 2);
    EXPECT_EQ(out, 0x5A);

    ring_ptr full = ring_at(8, 3, -1);
    full->data[0] = 0x77;
    EXPECT_EQ(peekbyte(full.get(), &out, 8 - 3), 0) << "offset size - read_idx is index 0";
    EXPECT_EQ(out, 0x77);
}

TEST(RingBuffer, BlockTransfersSplitAtTheEndOfTheStorage) {
    struct Case {
        const char *rule;
        int32_t read_idx, write_idx, len;
        // The reads table further down uses this same field for the expected read_idx.
        int32_t expect_write_idx;
    };
    // The new write_idx is (write_idx + len) & 7, or -1 if that meets read_idx. 6 + 5 gives 3; 5 +
    // 3 gives 0, which is plain 0 while read_idx is 2 but becomes -1 when read_idx is 0.
    const Case writes[] = {
        {"straddling append wraps to index 0", 6, 6, 5, 3},
        {"append ending at the end leaves write_idx at 0", 2, 5, 3, 0},
        {"append ending at the end with read_idx 0 fills the ring", 0, 5, 3, -1},
        {"append into the gap of a wrapped ring", 6, 1, 4, 5},
    };
    for (const Case &c : writes) {
        ring_ptr rb = ring_at(8, c.read_idx, c.write_idx);
        // The fill before the append is also the offset of the first new byte. In the last case it
        // is (1 - 6) & 7 = 3, so the block must appear at offsets 3 to 6.
        int32_t before = bytes_in_buffer(rb.get());
        std::vector<uint8_t> block = iota_bytes(c.len, 0x10);
        ASSERT_EQ(buf_write(rb.get(), block.data(), c.len), 0) << c.rule;
        EXPECT_EQ(rb->write_idx, c.expect_write_idx) << c.rule;
        EXPECT_EQ(bytes_in_buffer(rb.get()), before + c.len) << c.rule;
        for (int32_t i = 0; i < c.len; i++) {
            uint8_t out = 0;
            // The result is not checked separately: out starts at 0 and the block's bytes start at
            // 0x10, so a refused peek fails the comparison.
            peekbyte(rb.get(), &out, before + i);
            EXPECT_EQ(out, block[static_cast<size_t>(i)]) << c.rule << " byte " << i;
        }
    }

    // Repeats the straddling append but looks at the storage directly, because a write and a peek
    // that shared the same wrong index would agree with each other above.
    ring_ptr rb = ring_at(8, 6, 6);
    std::vector<uint8_t> block = iota_bytes(5, 0x10);
    buf_write(rb.get(), block.data(), 5);
    EXPECT_EQ(rb->data[6], 0x10);
    EXPECT_EQ(rb->data[7], 0x11);
    EXPECT_EQ(rb->data[0], 0x12);
    EXPECT_EQ(rb->data[2], 0x14);

    // The new read_idx is (read_idx + len) & 7: 6 + 4 gives 2, and 5 + 3 gives 0. Both rings hold
    // 5 bytes, so neither read empties its ring.
    const Case reads[] = {
        {"straddling removal leaves read_idx at the bytes taken from index 0", 6, 3, 4, 2},
        {"removal ending at the end leaves read_idx at 0", 5, 2, 3, 0},
    };
    for (const Case &c : reads) {
        ring_ptr r = ring_at(8, c.read_idx, c.write_idx);
        uint8_t dst[8];
        ASSERT_EQ(buf_read(r.get(), dst, c.len), 0) << c.rule;
        EXPECT_EQ(r->read_idx, c.expect_write_idx) << c.rule;
    }
}

TEST(RingBuffer, RefusedArgumentsLeaveTheRingUnchanged) {
    // Fill is (2 - 6) & 7 = 4, so 5 is one too many both for appending and for removing.
    ring_ptr rb = ring_at(8, 6, 2);
    for (int i = 0; i < 8; i++) {
        // Each slot gets its own value. The free slots 2 to 5 hold nonzero bytes, so a write of
        // the zeros in bytes would be noticed.
        rb->data[i] = static_cast<uint8_t>(i);
    }
    const Snapshot before = snap(rb.get());
    uint8_t bytes[16] = {};
    int32_t found = -7;
    EXPECT_EQ(buf_write(rb.get(), bytes, -1), -1);
    EXPECT_EQ(buf_write(rb.get(), bytes, 5), -1) << "4 free, 5 asked: nothing is written";
    EXPECT_EQ(buf_read(rb.get(), bytes, -1), -1);
    EXPECT_EQ(buf_read(rb.get(), bytes, 5), -1);
    EXPECT_EQ(peekbyte(rb.get(), bytes, -1), -1);
    EXPECT_EQ(remove_garbage(rb.get(), 5), -1);
    // A count of zero or less is accepted and removes nothing, unlike buf_read and buf_write,
    // which refuse a negative length.
    EXPECT_EQ(remove_garbage(rb.get(), -5), 0);
    EXPECT_EQ(remove_garbage(rb.get(), 0), 0);
    EXPECT_EQ(find_char(rb.get(), -1, 0), -2);
    EXPECT_EQ(find_char(rb.get(), 8, 0), -2);
    // An empty sequence is refused instead of matching at start, and found keeps its marker value
    // on this path and the next.
    EXPECT_EQ(search_buffer(rb.get(), bytes, 0, 0, &found), -1);
    EXPECT_EQ(search_buffer(rb.get(), bytes, 1, -1, &found), -1);
    EXPECT_EQ(found, -7);
    EXPECT_TRUE(snap(rb.get()) == before);

    ring_ptr full = ring_at(4, 1, -1);
    const Snapshot full_before = snap(full.get());
    EXPECT_EQ(putbyte(full.get(), 1), -1);
    EXPECT_TRUE(snap(full.get()) == full_before);
}

// find_char takes and returns storage indices.
TEST(RingBuffer, FindCharSearchesForwardFromAStorageIndex) {
    // Expected is a storage index on a hit. Otherwise -1 means empty, -2 a position outside the
    // storage or outside an unwrapped run, -3 a position in the gap of a wrapped ring, and -4 a
    // valid position with no match from there on.
    struct Case {
        const char *rule;
        int32_t position;
        uint8_t value;
        int32_t expected;
    };

    // Indices 10 to 19 are held; write_idx 20 is the first free slot and so already outside.
    ring_ptr contiguous = ring_at(32, 10, 20);
    contiguous->data[12] = 0x55;
    contiguous->data[17] = 0x66;
    const Case contiguous_cases[] = {
        {"below the held bytes", 9, 0x55, -2},         {"at write_idx", 20, 0x55, -2},
        {"the search does not go back", 15, 0x55, -4}, {"forward hit", 15, 0x66, 17},
        {"hit at the position itself", 12, 0x55, 12},
    };
    for (const Case &c : contiguous_cases) {
        EXPECT_EQ(find_char(contiguous.get(), c.position, c.value), c.expected) << c.rule;
    }

    // Held are 28 to 31 and then 0 to 3, with the gap from 4 to 27. A search from 30 visits 30,
    // 31, 0, 1; one from 2 stops after index 3 and never reaches the 0x55 at 30.
    ring_ptr wrapped = ring_at(32, 28, 4);
    wrapped->data[30] = 0x55;
    wrapped->data[1] = 0x66;
    const Case wrapped_cases[] = {
        {"at write_idx, in the gap", 4, 0x55, -3},
        {"inside the gap", 10, 0x55, -3},
        {"across the end of the storage", 30, 0x66, 1},
        {"in the run before the end", 28, 0x55, 30},
        {"in the run from index 0, not going back", 2, 0x55, -4},
    };
    for (const Case &c : wrapped_cases) {
        EXPECT_EQ(find_char(wrapped.get(), c.position, c.value), c.expected) << c.rule;
    }

    // Queue order is 2 to 7, then 0 and 1. Every position is held, so the -1 in write_idx must not
    // be used as a bound for a gap.
    ring_ptr full = ring_at(8, 2, -1);
    std::memset(full->data, 1, 8);
    full->data[0] = 7;
    full->data[5] = 4;
    for (int32_t position = 0; position < 8; position++) {
        EXPECT_NE(find_char(full.get(), position, 0x99), -3) << "a full ring has no gap";
    }
    for (int32_t position = 2; position < 8; position++) {
        EXPECT_EQ(find_char(full.get(), position, 7), 0) << position;
    }
    EXPECT_EQ(find_char(full.get(), 5, 4), 5);
    EXPECT_EQ(find_char(full.get(), 0, 4), -4) << "indices 0 and 1 hold the newest bytes";
    EXPECT_EQ(find_char(full.get(), 1, 7), -4);

    ring_ptr empty = ring_at(8, 3, 3);
    // The storage does contain 0xEE at index 3, so the -1 comes from the ring being empty and not
    // from a failed comparison.
    EXPECT_EQ(find_char(empty.get(), 3, 0xEE), -1);
    EXPECT_EQ(find_char(empty.get(), 99, 0xEE), -1) << "empty is reported first";
}

// search_buffer takes and reports offsets from the oldest byte.
TEST(RingBuffer, SearchBufferFindsTheLowestMatchingOffset) {
    struct Case {
        const char *rule;
        std::vector<uint8_t> seq;
        int32_t start;
        // The found value is compared only when result is 0; the -1 entries for failures are
        // placeholders.
        int32_t result, found;
    };
    const uint8_t A = 0xA, B = 0xB, C = 0xC, D = 0xD, E = 0xE;

    ring_ptr rb = ring_at(8, 6, 3);
    const int32_t at[] = {6, 7, 0, 1, 2};
    const uint8_t held[] = {A, B, C, D, E};
    for (int i = 0; i < 5; i++) {
        rb->data[at[i]] = held[i];
    }
    // The fill is 5. B, C, D lie at indices 7, 0, 1 but are reported as offset 1, since read_idx 6
    // counts as offset 0.
    const Case wrapped_cases[] = {
        {"a sequence straddling the end of the storage", {B, C, D}, 0, 0, 1},
        {"the whole content", {A, B, C, D, E}, 0, 0, 0},
        {"longer than the fill", {A, B, C, D, E, A}, 0, -1, -1},
        {"start past the last candidate", {E}, 5, -1, -1},
        {"the newest byte", {E}, 0, 0, 4},
    };
    for (const Case &c : wrapped_cases) {
        int32_t found = -1;
        int32_t result = search_buffer(rb.get(), c.seq.data(), static_cast<int32_t>(c.seq.size()),
                                       c.start, &found);
        EXPECT_EQ(result, c.result) << c.rule;
        if (c.result == 0) {
            EXPECT_EQ(found, c.found) << c.rule;
        }
    }

    ring_ptr flags = make_ring(8);
    const uint8_t three_flags[] = {0x7E, 0x7E, 0x7E};
    buf_write(flags.get(), three_flags, 3);
    // The three bytes give two candidates, offsets 0 and 1. From offset 2 a pair would need offset
    // 3, which is past the fill.
    const Case overlap_cases[] = {
        {"overlapping candidates, from 0", {0x7E, 0x7E}, 0, 0, 0},
        {"overlapping candidates, from 1", {0x7E, 0x7E}, 1, 0, 1},
        {"no room from 2", {0x7E, 0x7E}, 2, -1, -1},
    };
    for (const Case &c : overlap_cases) {
        int32_t found = -1;
        EXPECT_EQ(search_buffer(flags.get(), c.seq.data(), 2, c.start, &found), c.result) << c.rule;
        if (c.result == 0) {
            EXPECT_EQ(found, c.found) << c.rule;
        }
    }

    ring_ptr retry = make_ring(4);
    const uint8_t one_one_two[] = {1, 1, 2};
    const uint8_t one_two[] = {1, 2};
    buf_write(retry.get(), one_one_two, 3);
    int32_t found = -1;
    // Offset 0 matches 1 but then finds 1 where 2 is wanted. The search must go on at offset 1;
    // skipping the bytes already compared would miss the match.
    EXPECT_EQ(search_buffer(retry.get(), one_two, 2, 0, &found), 0);
    EXPECT_EQ(found, 1) << "a failed candidate is followed by the next offset";
}

TEST(RingBuffer, RemoveGarbageEqualToTheFillEmptiesWithoutResettingIndices) {
    ring_ptr rb = ring_at(8, 5, 2);
    EXPECT_EQ(remove_garbage(rb.get(), 6), -1);
    // read_idx moves to (5 + 5) & 7 = 2 and meets write_idx, which is the empty state. Both
    // indices stay at 2 instead of returning to 0.
    EXPECT_EQ(remove_garbage(rb.get(), 5), 0);
    EXPECT_EQ(bytes_in_buffer(rb.get()), 0);
    EXPECT_EQ(rb->read_idx, 2);
    EXPECT_EQ(rb->write_idx, 2);
    // All 8 slots are free, but only indices 2 to 7 lie in one piece before the end of the
    // storage.
    EXPECT_EQ(free_cont_space(rb.get()), 6);
}

// Every operation, in long seeded random sequences, against a plain queue:
// contents, fill and every result must agree after each step.
void run_model(int32_t capacity, uint32_t seed, int steps) {
    ring_ptr rb = make_ring(capacity);
    // A failed ASSERT returns from run_model at once, since ring and queue may no longer match;
    // the calling test then goes on with its next seed.
    std::deque<uint8_t> model;
    std::mt19937 rng(seed);
    auto rand_len = [&](int32_t max) {
        // Gives -1 to max inclusive: with max 8, rng() % 10 is 0 to 9, minus 1. This brings in the
        // negative, zero and whole-capacity lengths. Plain modulo on mt19937 also repeats the same
        // sequence for a seed on every platform.
        return static_cast<int32_t>(rng() % static_cast<uint32_t>(max + 2)) - 1;
    };
    // Advances only when the ring accepts a byte, so neighbouring bytes in the queue differ and a
    // lost or swapped one is seen.
    uint8_t next = 0;
    std::vector<uint8_t> buf(static_cast<size_t>(capacity) + 2);

    for (int step = 0; step < steps; step++) {
        const int32_t fill = static_cast<int32_t>(model.size());
        SCOPED_TRACE(testing::Message()
                     << "capacity " << capacity << " seed " << seed << " step " << step);
        // Cases 3 and 4 share one body, which gives block appends two chances in nine against the
        // removals by getbyte, buf_read and remove_garbage.
        switch (rng() % 9) {
            case 0: {
                int32_t r = putbyte(rb.get(), next);
                if (fill < capacity) {
                    ASSERT_EQ(r, 0);
                    model.push_back(next++);
                } else {
                    ASSERT_EQ(r, -1);
                }
                break;
            }
            case 1: {
                uint8_t out = 0;
                int32_t r = getbyte(rb.get(), &out);
                if (fill > 0) {
                    ASSERT_EQ(r, 0);
                    ASSERT_EQ(out, model.front());
                    model.pop_front();
                } else {
                    ASSERT_EQ(r, -1);
                }
                break;
            }
            case 2: {
                int32_t offset = rand_len(capacity);
                uint8_t out = 0;
                int32_t r = peekbyte(rb.get(), &out, offset);
                // This test must come first: on an empty ring offset 0 also satisfies offset >=
                // fill, yet the expected result is -1 and not 2.
                if (fill == 0 || offset < 0) {
                    ASSERT_EQ(r, -1);
                } else if (offset >= fill) {
                    ASSERT_EQ(r, 2);
                } else {
                    ASSERT_EQ(r, 0);
                    ASSERT_EQ(out, model[static_cast<size_t>(offset)]);
                }
                break;
            }
            case 3:
            case 4: {
                int32_t len = rand_len(capacity);
                for (int32_t i = 0; i < len; i++) {
                    // The bytes are prepared from next without advancing it, because the write may
                    // be refused. A length of -1 skips the loop and is passed on as it is.
                    buf[static_cast<size_t>(i)] = static_cast<uint8_t>(next + i);
                }
                int32_t r = buf_write(rb.get(), buf.data(), len);
                if (len > 0 && len <= capacity - fill) {
                    ASSERT_EQ(r, 0);
                    for (int32_t i = 0; i < len; i++) {
                        model.push_back(next++);
                    }
                } else {
                    ASSERT_EQ(r, -1);
                }
                break;
            }
            case 5: {
                int32_t len = rand_len(capacity);
                int32_t r = buf_read(rb.get(), buf.data(), len);
                // Zero is within the accepted range here, even at fill 0, whereas the append above
                // expects it to be refused.
                if (len >= 0 && len <= fill) {
                    ASSERT_EQ(r, 0);
                    for (int32_t i = 0; i < len; i++) {
                        ASSERT_EQ(buf[static_cast<size_t>(i)], model.front());
                        model.pop_front();
                    }
                } else {
                    ASSERT_EQ(r, -1);
                }
                break;
            }
            case 6: {
                int32_t count = rand_len(capacity);
                int32_t r = remove_garbage(rb.get(), count);
                // Only too large a count is refused. For -1 and 0 the call returns 0 and the loop
                // below leaves the model alone.
                if (count > fill) {
                    ASSERT_EQ(r, -1);
                } else {
                    ASSERT_EQ(r, 0);
                    for (int32_t i = 0; i < count; i++) {
                        model.pop_front();
                    }
                }
                break;
            }
            case 7: {
                // A sequence taken from the model (or a random one) must be
                // found at its lowest offset at or after start.
                int32_t len = 1 + static_cast<int32_t>(rng() % 3);
                // Ranges from 0 to capacity inclusive, so start can lie at or beyond the fill,
                // where no match is possible.
                int32_t start = static_cast<int32_t>(rng() % static_cast<uint32_t>(capacity + 1));
                std::vector<uint8_t> seq(static_cast<size_t>(len));
                for (auto &b : seq) {
                    // Each byte is drawn on its own, so the sequence may or may not occur in the
                    // queue. The fill check also keeps the modulo from dividing by zero.
                    b = fill > 0 ? model[rng() % model.size()] : 0;
                }
                int32_t expected = -1;
                // A plain scan over all candidates that ends at the first match, which makes
                // expected the lowest offset; it stays -1 if the sequence does not fit or does not
                // occur.
                for (int32_t a = start; a + len <= fill && expected < 0; a++) {
                    if (std::equal(seq.begin(), seq.end(), model.begin() + a)) {
                        expected = a;
                    }
                }
                int32_t found = -1;
                int32_t r = search_buffer(rb.get(), seq.data(), len, start, &found);
                ASSERT_EQ(r, expected < 0 ? -1 : 0);
                if (expected >= 0) {
                    ASSERT_EQ(found, expected);
                }
                break;
            }
            case 8: {
                // find_char from the index of a held byte returns the index of
                // the first equal byte at or after it in queue order.
                if (fill == 0) {
                    ASSERT_EQ(find_char(rb.get(), 0, 0), -1);
                    // Leaves before the modulo by model.size() below, which would be a division by
                    // zero on an empty queue.
                    break;
                }
                int32_t from = static_cast<int32_t>(rng() % model.size());
                uint8_t value = model[rng() % model.size()];
                // The value is always held somewhere, but perhaps only before from; then the
                // forward search must report -4.
                int32_t expected = -4;
                for (int32_t a = from; a < fill; a++) {
                    if (model[static_cast<size_t>(a)] == value) {
                        // Turns a queue offset into the storage index find_char returns: read_idx
                        // 6, offset 3 and mask 7 give 9 & 7 = 1.
                        expected = (rb->read_idx + a) & rb->mask;
                        break;
                    }
                }
                ASSERT_EQ(find_char(rb.get(), (rb->read_idx + from) & rb->mask, value), expected);
                break;
            }
        }
        const int32_t now = static_cast<int32_t>(model.size());
        ASSERT_EQ(bytes_in_buffer(rb.get()), now);
        // Checked in both directions: write_idx is -1 when the ring is full and at no other time.
        // At capacity 1 a single byte already makes it -1.
        ASSERT_EQ(rb->write_idx == -1, now == capacity);
        ASSERT_GE(rb->read_idx, 0);
        ASSERT_LT(rb->read_idx, capacity);
        // Comparing the whole content after each step ties a misplaced byte to the step that
        // caused it, not to a later read.
        for (int32_t i = 0; i < now; i++) {
            uint8_t out = 0;
            ASSERT_EQ(peekbyte(rb.get(), &out, i), 0);
            ASSERT_EQ(out, model[static_cast<size_t>(i)]);
        }
    }
}

TEST(RingBuffer, BehavesAsABoundedQueueUnderRandomOperations) {
    // Small rings wrap, fill and empty within a few steps, and capacity 1 has no state between
    // empty and full.
    for (int32_t capacity : {1, 2, 4, 8}) {
        for (uint32_t seed = 1; seed <= 20; seed++) {
            run_model(capacity, seed, 2000);
        }
    }
    // A single run at a large size, where block lengths go up to 2048 and each step compares the
    // whole content again.
    run_model(2048, 7, 4000);
}

}  // namespace
