// The link layer's kernels in their straightforward, bit-at-a-time form: the
// reference that the fast forms are compared with, in the tests and in the
// fuzz harnesses.
#pragma once

#include <cstddef>
#include <cstdint>

// Unstuffing bit by bit, as the rule reads: the bit after five ones is
// dropped unread; only whole output bytes count; the bits of a partial last
// byte are written and the bits above them keep their content.
inline int32_t reference_unstuff(uint8_t *out, const uint8_t *in, int32_t count,
                                 int32_t *out_count) {
    int32_t j = 0, ones = 0;
    for (int32_t i = 0; i < 8 * count; i++) {
        bool bit = ((in[i / 8] >> (i % 8)) & 1) != 0;
        ones = bit ? ones + 1 : 0;
        if (ones == 5) {
            i++;
            ones = 0;
        }
        uint8_t mask = static_cast<uint8_t>(1u << (j % 8));
        out[j / 8] = static_cast<uint8_t>(bit ? out[j / 8] | mask : out[j / 8] & ~mask);
        j++;
    }
    *out_count = j / 8;
    return 0;
}

// The check sequence one bit at a time, straight from the polynomial 0x1021.
inline uint16_t reference_crc(const uint8_t *data, size_t n) {
    uint16_t reg = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        reg = static_cast<uint16_t>(reg ^ (data[i] << 8));
        for (int k = 0; k < 8; k++) {
            reg = static_cast<uint16_t>(reg & 0x8000 ? (reg << 1) ^ 0x1021 : reg << 1);
        }
    }
    return reg;
}
