/*
 * Checks one hex dump layout by three ways of producing it: printed to standard output, formatted
 * into memory, and read out of a ring buffer. A single table of inputs and expected texts drives
 * all three, so they have to agree character for character. Further ring tests start the dump
 * where reading wraps, ask for offsets that hold no byte, and check that a length of zero or less
 * leaves an empty string.
 */
#include "memdump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ring.h"

namespace {

// Column pieces of one dump line, named after what they hold.
const std::string HEX8_EMPTY(24, ' ');
// One character a byte, against three in the hex column: two digits and a space.
const std::string CHR8_EMPTY(8, ' ');

// The length is handed on apart from the vector's size, so a case can ask for fewer bytes than it
// holds, or for a negative count.
std::string dump_of(const std::vector<uint8_t> &bytes, int32_t len) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(memdump(bytes.data(), len), 0);
    return testing::internal::GetCapturedStdout();
}

// Counting from 0x30 keeps up to 80 bytes within 0x30..0x7F, which the dump shows as characters;
// 20 bytes end at 0x43, a C.
std::vector<uint8_t> counting_bytes(int32_t n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) {
        v[static_cast<size_t>(i)] = static_cast<uint8_t>(0x30 + i);
    }
    return v;
}

struct dump_case {
    const char *rule;
    std::vector<uint8_t> bytes;
    int32_t len;
    std::string expected;
};

// Of the three spaces before the characters one belongs to 3f and two separate the columns: 24 + 1
// + 24 + 2 + 8 + 1 + 8 = 68 characters, then the newline.
const std::string LINE_0_TO_15 =
    "30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f   01234567 89:;<=>?\n";

// Must stay below the strings it is built from: objects of one file are initialised in the order
// of their definitions.
const std::vector<dump_case> DUMP_CASES = {
    {"three bytes pad the rest of the line",
     {0x41, 0x00, 0xFF},
     3,
     "41 00 ff " + std::string(15, ' ') + " " + HEX8_EMPTY + "  " + "A.." + "     " + " " +
         CHR8_EMPTY + "\n"},
    {"twenty bytes give a full line and a padded one", counting_bytes(20), 20,
     LINE_0_TO_15 + "40 41 42 43 " + std::string(12, ' ') + " " + HEX8_EMPTY + "  " + "@ABC" +
         "    " + " " + CHR8_EMPTY + "\n"},
    {"16 bytes end after one line", counting_bytes(16), 16, LINE_0_TO_15},
    {"32 bytes end after two lines", counting_bytes(32), 32,
     LINE_0_TO_15 + "40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f   @ABCDEFG HIJKLMNO\n"},
    {"only 0x21..0x7F show as characters",
     {0x20, 0x21, 0x7E, 0x7F, 0x80, 0xFF, 0x0A, 0x09},
     8,
     "20 21 7e 7f 80 ff 0a 09  " + HEX8_EMPTY + "  " + ".!~\x7f...." + " " + CHR8_EMPTY + "\n"},
    {"length 0 shows nothing", {0x41}, 0, ""},
    {"a negative length shows nothing", {0x41}, -5, ""},
};

TEST(MemdumpTest, PrintsWholeLines) {
    for (const dump_case &c : DUMP_CASES) {
        std::string out = dump_of(c.bytes, c.len);
        EXPECT_EQ(out, c.expected) << c.rule;
        // A padded line is as wide as a full one, so each newline sits 68 characters behind its
        // line's start. Empty output skips the loop.
        for (size_t pos = 0; pos < out.size(); pos += MEMDUMP_LINE_CHARS) {
            EXPECT_EQ(out.find('\n', pos), pos + 68) << c.rule << ": line at " << pos;
        }
    }
}

// The driver gathers the dump into its console text: the same text, its
// length known beforehand, and not a byte written past it.
TEST(MemdumpTest, FormatsTheSameTextIntoMemory) {
    for (const dump_case &c : DUMP_CASES) {
        // Eight spare bytes stand behind the text. They must all stay x, the first one too, so
        // format_memdump may not add a terminating null.
        std::string dst(static_cast<size_t>(memdump_chars(c.len)) + 8, 'x');
        int32_t n = format_memdump(dst.data(), c.bytes.data(), c.len);
        EXPECT_EQ(n, memdump_chars(c.len)) << c.rule;
        EXPECT_EQ(dst.substr(0, static_cast<size_t>(n)), c.expected) << c.rule;
        EXPECT_EQ(dst.substr(static_cast<size_t>(n)), std::string(8, 'x')) << c.rule;
    }
}

TEST(MemdumpRingTest, SameTextAsTheLinearDump) {
    for (const dump_case &c : DUMP_CASES) {
        ring_ptr ring = make_ring(64);
        if (!c.bytes.empty()) {
            ASSERT_EQ(buf_write(ring.get(), c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
                      0);
        }
        // The extra byte is for the terminating null that memdump_ring, unlike format_memdump,
        // puts behind its text. Its return value is a status, not a length.
        std::string dst(64 * MEMDUMP_LINE_CHARS + 1, 'x');
        EXPECT_EQ(memdump_ring(dst.data(), ring.get(), 0, c.len), 0);
        EXPECT_EQ(std::string(dst.c_str()), c.expected) << c.rule;
    }
}

// A full ring of 2048 whose read index is not 0: offsets 2044..2047 lie
// just before the read index in the storage, and offsets 2048..2051 wrap
// back to offsets 0..3.
TEST(MemdumpRingTest, ReadsAcrossTheEndOfAFullRing) {
    ring_ptr ring = make_ring(2048);
    std::vector<uint8_t> block(2048);
    for (size_t i = 0; i < block.size(); i++) {
        block[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(buf_write(ring.get(), block.data(), 2048), 0);
    std::vector<uint8_t> sink(100);
    ASSERT_EQ(buf_read(ring.get(), sink.data(), 100), 0);
    ASSERT_EQ(buf_write(ring.get(), block.data(), 100), 0);  // indices 0..99 hold 00..63
    ASSERT_EQ(bytes_in_buffer(ring.get()), 2048);
    ASSERT_EQ(ring.get()->read_idx, 100);

    char dst[2 * MEMDUMP_LINE_CHARS + 1];
    // Offset 2044 is index (100 + 2044) % 2048 = 96, which holds 0x60. Offset 2048 counts as
    // offset 0, index 100, which still holds 0x64 from the first write.
    memdump_ring(dst, ring.get(), 2044, 8);
    EXPECT_STREQ(dst, ("60 61 62 63 64 65 66 67  " + HEX8_EMPTY + "  " + "`abcdefg" + " " +
                       CHR8_EMPTY + "\n")
                          .c_str());
    EXPECT_EQ(ring.get()->read_idx, 100) << "the ring is only read";
    // With the ring full, write_idx is -1, and the dump must leave that as it is.
    EXPECT_EQ(ring.get()->write_idx, -1);
}

TEST(MemdumpRingTest, OffsetsBeyondTheFillShowAsUnknown) {
    ring_ptr ring = make_ring(16);
    const uint8_t held[] = {0x41, 0x42};
    ASSERT_EQ(buf_write(ring.get(), held, 2), 0);
    char dst[2 * MEMDUMP_LINE_CHARS + 1];
    memdump_ring(dst, ring.get(), 15, 4);  // offsets 15, 0, 1, 2
    EXPECT_STREQ(dst, ("?? 41 42 ?? " + std::string(12, ' ') + " " + HEX8_EMPTY + "  " + "?AB?" +
                       "    " + " " + CHR8_EMPTY + "\n")
                          .c_str());
}

TEST(MemdumpRingTest, NothingToShowEmptiesTheString) {
    ring_ptr ring = make_ring(16);
    for (int32_t len : {0, -1}) {
        // The old text proves that the call itself writes the terminating null.
        char dst[] = "left over";
        EXPECT_EQ(memdump_ring(dst, ring.get(), 0, len), 0);
        EXPECT_STREQ(dst, "");
    }
}

}  // namespace
