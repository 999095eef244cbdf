// The frame check sequence as algebra: tables derived from the polynomial
// that say what a flipped body bit, or a run of bytes, does to the register.
// The repair search judges a flip by these instead of running the check again.
//
// The register is a polynomial over GF(2) of degree below 16, reduced modulo
// P = x^16 + x^12 + x^5 + 1. The check sequence over a body of fixed length
// is affine in the body's bits: flipping the message bit that lies d bits
// before the end of the check's processing order changes the computed value
// by x^(16 + d) mod P, whatever the other bits.
//
// Compile-time tables for the flip search alone (flip_search.cpp), for
// beacon_tool --repair: it reads the tables, effect_of, two_byte_effect and
// crc_step_back; the polynomial steps and the make_* functions build them.
#pragma once

#include <array>
#include <cstdint>

#include "ax25.h"
#include "crc.h"

// Message bits of the longest body's check: everything but the check sequence.
inline constexpr int32_t CRC_BITS_MAX = 8 * (AX25_MAX_BODY - 2);

// a(x) x mod P.
constexpr uint16_t times_x(uint16_t a) {
    return static_cast<uint16_t>((a << 1) ^ ((a & 0x8000) != 0 ? CRC_POLY : 0));
}

// a(x) / x mod P: x is invertible because P has a constant term, and
// 1 / x = x^15 + x^11 + x^4.
inline constexpr uint16_t X_INVERSE = 0x8810;

constexpr uint16_t over_x(uint16_t a) {
    return static_cast<uint16_t>((a >> 1) ^ ((a & 1) != 0 ? X_INVERSE : 0));
}
static_assert(times_x(over_x(1)) == 1 && over_x(times_x(0x8000)) == 0x8000);

// x^e mod P, for e of either sign.
constexpr uint16_t x_power(int32_t e) {
    uint16_t a = 1;
    for (; e > 0; e--) {
        a = times_x(a);
    }
    for (; e < 0; e++) {
        a = over_x(a);
    }
    return a;
}

// a(x) b(x) mod P.
constexpr uint16_t times(uint16_t a, uint16_t b) {
    uint16_t r = 0;
    for (int32_t k = 15; k >= 0; k--) {
        r = times_x(r);
        if (((b >> k) & 1) != 0) {
            r ^= a;
        }
    }
    return r;
}

// Entry d is x^(16 + d) mod P: the change of the register when the message
// bit d places before the last one processed is flipped.
constexpr std::array<uint16_t, CRC_BITS_MAX> make_bit_effects() {
    std::array<uint16_t, CRC_BITS_MAX> effect{};
    uint16_t r = CRC_POLY;  // x^16 mod P
    for (int32_t d = 0; d < CRC_BITS_MAX; d++) {
        effect[d] = r;
        r = times_x(r);
    }
    return effect;
}

inline constexpr auto BIT_EFFECT = make_bit_effects();
// The byte table is the sum of the effects of a byte's bits.
static_assert(BIT_EFFECT[0] == crc_tabccitt[1] &&
              (BIT_EFFECT[7] ^ BIT_EFFECT[0]) == crc_tabccitt[0x81]);

// The distance d whose effect is a syndrome, or -1. The order of x modulo P
// is 32767, far more than CRC_BITS_MAX, so no two distances share a syndrome.
constexpr std::array<int16_t, 65536> make_syndrome_distances() {
    std::array<int16_t, 65536> distance{};
    distance.fill(-1);
    for (int32_t d = 0; d < CRC_BITS_MAX; d++) {
        distance[BIT_EFFECT[d]] = static_cast<int16_t>(d);
    }
    return distance;
}

inline constexpr auto SYNDROME_DISTANCE = make_syndrome_distances();

// What flipping a body bit does to the syndrome (computed check XOR received
// check sequence), by its index k = n - 1 - p for a message bit at processing
// position p of n: EFFECT_AT[EFFECT_ZERO + k]. A message bit (k >= 0) moves
// the computed check by x^(16 + k); bit t of the check sequence, which lies
// at k = -1 - (t ^ 7) because processing goes most significant bit first,
// moves the received one by 2^t; bits behind the body (k < -16) move nothing.
inline constexpr int32_t EFFECT_ZERO = 128;

constexpr std::array<uint16_t, EFFECT_ZERO + CRC_BITS_MAX> make_effects() {
    std::array<uint16_t, EFFECT_ZERO + CRC_BITS_MAX> effect{};
    for (int32_t t = 0; t < 16; t++) {
        effect[EFFECT_ZERO - 1 - (t ^ 7)] = static_cast<uint16_t>(1u << t);
    }
    for (int32_t k = 0; k < CRC_BITS_MAX; k++) {
        effect[EFFECT_ZERO + k] = BIT_EFFECT[k];
    }
    return effect;
}

inline constexpr auto EFFECT_AT = make_effects();

// The effect on the syndrome of a body of n bytes of flipping its bit y.
inline uint16_t effect_of(int32_t n, int32_t y) {
    return EFFECT_AT[EFFECT_ZERO + 8 * (n - 2) - 1 - (y ^ 7)];
}

// Entry m is x^(8 m) mod P: what m zero bytes do to the register.
constexpr std::array<uint16_t, AX25_MAX_BODY + 1> make_byte_steps() {
    std::array<uint16_t, AX25_MAX_BODY + 1> power{};
    power[0] = 1;
    for (int32_t m = 1; m <= AX25_MAX_BODY; m++) {
        power[m] = times(power[m - 1], x_power(8));
    }
    return power;
}

inline constexpr auto BYTE_STEPS = make_byte_steps();

// Effects of the message bits of bytes k to k + 7, seen from byte k: bit t of
// byte k + d counts x^(8 + t - 8 d). Entry [d][v] sums them over the bits of v.
constexpr std::array<std::array<uint16_t, 256>, 8> make_local_effects() {
    std::array<std::array<uint16_t, 256>, 8> table{};
    for (int32_t d = 0; d < 8; d++) {
        for (int32_t t = 0; t < 8; t++) {
            uint16_t effect = x_power(8 + t - 8 * d);
            for (int32_t v = 0; v < 256; v++) {
                if (((v >> t) & 1) != 0) {
                    table[d][v] = static_cast<uint16_t>(table[d][v] ^ effect);
                }
            }
        }
    }
    return table;
}

inline constexpr auto LOCAL_EFFECT = make_local_effects();

// The effect of body bit p (below 16) of two bytes, seen from the first.
constexpr std::array<uint16_t, 16> make_single_bit_effects() {
    std::array<uint16_t, 16> effect{};
    for (int32_t p = 0; p < 16; p++) {
        effect[p] = LOCAL_EFFECT[p >> 3][1 << (p & 7)];
    }
    return effect;
}

inline constexpr auto SINGLE_BIT_EFFECT = make_single_bit_effects();

// The effect of two bytes of differences, seen from the first.
inline uint16_t two_byte_effect(uint32_t diff) {
    return static_cast<uint16_t>(LOCAL_EFFECT[0][diff & 0xFF] ^ LOCAL_EFFECT[1][diff >> 8]);
}

// The register before a byte, from the register after it: the low byte of
// crc_tabccitt[k] names k, so entry v holds that k in its high byte and the
// high byte of crc_tabccitt[k] in its low one, and the register before the
// byte d is STEP_BACK[low byte after] ^ (high byte after) ^ (d << 8).
constexpr std::array<uint16_t, 256> make_steps_back() {
    std::array<uint16_t, 256> back{};
    for (int32_t k = 0; k < 256; k++) {
        back[crc_tabccitt[k] & 0xFF] = static_cast<uint16_t>((k << 8) | (crc_tabccitt[k] >> 8));
    }
    return back;
}

inline constexpr auto STEP_BACK = make_steps_back();

constexpr uint16_t crc_step_back(uint16_t reg, uint8_t byte) {
    return static_cast<uint16_t>(STEP_BACK[reg & 0xFF] ^ (reg >> 8) ^ (byte << 8));
}
static_assert(crc_step_back(crc_update(0x1234, 0x56), 0x56) == 0x1234 &&
              crc_step_back(crc_update(0xFFFF, 0xA5), 0xA5) == 0xFFFF);

// Two steps back at once: after the bytes d1 d2 the register is (r + d1 x^8
// + d2) x^16, so r is the register after them times x^-16, which is linear
// and so the sum of a table for its high byte and one for its low byte, with
// d1 x^8 + d2 added.
constexpr std::array<uint16_t, 256> make_two_steps_back(int32_t byte) {
    std::array<uint16_t, 256> table{};
    for (int32_t v = 0; v < 256; v++) {
        table[v] = times(static_cast<uint16_t>(v << (8 * byte)), x_power(-16));
    }
    return table;
}

inline constexpr auto TWO_STEPS_BACK_LOW = make_two_steps_back(0);
inline constexpr auto TWO_STEPS_BACK_HIGH = make_two_steps_back(1);
static_assert((TWO_STEPS_BACK_HIGH[0x12] ^ TWO_STEPS_BACK_LOW[0x34] ^ 0xA55A) ==
              crc_step_back(crc_step_back(0x1234, 0x5A), 0xA5));
