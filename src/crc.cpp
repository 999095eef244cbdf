#include "crc.h"

#include <array>
#include <cstddef>

namespace {

// Slicing tables: entry x of table k is the register change that byte x
// causes when k zero bytes follow it. Sixteen bytes then take sixteen lookups
// of which only the first two wait for the register, so the chain of
// dependent lookups is paid once per sixteen bytes; table 0 is crc_tabccitt
// itself. The tables take 8 KiB.
constexpr std::size_t CRC_SLICE_BYTES = 16;

constexpr std::array<std::array<uint16_t, 256>, CRC_SLICE_BYTES> make_slicing_tables() {
    std::array<std::array<uint16_t, 256>, CRC_SLICE_BYTES> t{};
    t[0] = crc_tabccitt;
    for (std::size_t k = 1; k < CRC_SLICE_BYTES; k++) {
        for (std::size_t x = 0; x < 256; x++) {
            uint16_t prev = t[k - 1][x];
            t[k][x] = static_cast<uint16_t>((prev << 8) ^ crc_tabccitt[prev >> 8]);
        }
    }
    return t;
}

constexpr auto CRC_SLICES = make_slicing_tables();

// The register after the N bytes from b (N from 2 to 16): the register's two
// bytes meet the first two data bytes, and each byte's change is looked up
// for the number of bytes that follow it.
template <std::size_t N>
uint16_t crc_block(uint16_t reg, const uint8_t *b) {
    static_assert(N >= 2 && N <= CRC_SLICE_BYTES);
    uint16_t r = static_cast<uint16_t>(CRC_SLICES[N - 1][(reg >> 8) ^ b[0]] ^
                                       CRC_SLICES[N - 2][(reg & 0xFF) ^ b[1]]);
#pragma GCC unroll 16
    for (std::size_t k = 2; k < N; k++) {
        r = static_cast<uint16_t>(r ^ CRC_SLICES[N - 1 - k][b[k]]);
    }
    return r;
}

}  // namespace

// Runs the register over the first count bytes; nothing for a count of 0 or
// less. Sixteen bytes a step through the slicing tables, then eight, then the
// rest one by one; the result is the byte-at-a-time register's. Plain
// reference: reference_crc (tests/support/reference_kernels.h), bit by bit.
uint16_t crc(const uint8_t *data, int32_t count) {
    uint16_t reg = CRC_INIT;
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        reg = crc_block<16>(reg, data + i);
    }
    if (i + 8 <= count) {
        reg = crc_block<8>(reg, data + i);
        i += 8;
    }
    for (; i < count; i++) {
        reg = crc_update(reg, data[i]);
    }
    return reg;
}

// Runs the register over the ring bytes at the masked offsets in queue order.
// Offsets at or beyond the fill are skipped, so only held bytes are ever read.
uint16_t ring_crc(const ring_buffer *rb, int32_t start, int32_t count) {
    uint16_t reg = CRC_INIT;
    const uint32_t mask = static_cast<uint32_t>(rb->mask);
    for (int32_t i = 0; i < count; i++) {
        // Unsigned so that start + i wraps instead of overflowing.
        uint32_t offset = (static_cast<uint32_t>(start) + static_cast<uint32_t>(i)) & mask;
        uint8_t byte = 0;
        if (peekbyte(rb, &byte, static_cast<int32_t>(offset)) == 0) {
            reg = crc_update(reg, byte);
        }
    }
    return reg;
}
