// Frame check sequence: CRC-16/CCITT-FALSE (polynomial 0x1021, initial value
// 0xFFFF, most significant bit first, no final XOR). "123456789" gives 0x29B1.
//
// The programs use crc and crc_update (the codec and the repair); ring_crc
// belongs to the specified interface and no program calls it.
#pragma once

#include <array>
#include <cstdint>

#include "buffers.h"

// The generator polynomial: x^16 + x^12 + x^5 + 1, its x^16 term implied.
inline constexpr uint16_t CRC_POLY = 0x1021;
// The register before the first byte.
inline constexpr uint16_t CRC_INIT = 0xFFFF;

// Entry i of the most-significant-bit-first table: the register change that
// byte i causes when it is shifted through eight times.
constexpr uint16_t crc_table_entry(uint16_t i) {
    uint16_t r = 0;
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; bit++) {
        if (((c ^ r) & 0x8000) != 0) {
            r = static_cast<uint16_t>((r << 1) ^ CRC_POLY);
        } else {
            r = static_cast<uint16_t>(r << 1);
        }
        c = static_cast<uint16_t>(c << 1);
    }
    return r;
}

constexpr std::array<uint16_t, 256> make_crc_tabccitt() {
    std::array<uint16_t, 256> table{};
    for (uint16_t i = 0; i < 256; i++) {
        table[i] = crc_table_entry(i);
    }
    return table;
}

// The 256-entry table, built at compile time so that no call shares or
// rewrites any state with another.
inline constexpr std::array<uint16_t, 256> crc_tabccitt = make_crc_tabccitt();
static_assert(crc_tabccitt[0] == 0x0000 && crc_tabccitt[1] == 0x1021);
static_assert(crc_tabccitt[255] == 0x1EF0);

// The register after one more byte has passed through it.
constexpr uint16_t crc_update(uint16_t reg, uint8_t byte) {
    auto k = static_cast<uint8_t>((reg >> 8) ^ byte);
    return static_cast<uint16_t>((reg << 8) ^ crc_tabccitt[k]);
}

// The FCS of count bytes from data; a count of 0 or less gives 0xFFFF.
uint16_t crc(const uint8_t *data, int32_t count);

// Specified; unused by the programs.
//
// The same FCS over count bytes waiting in a ring, starting at offset start
// from the oldest byte; offsets wrap with the ring's mask (at the capacity, not
// at the fill), so the bytes are taken in queue order. The ring is only read.
// A masked offset at or beyond the fill holds no byte: it is skipped and adds
// nothing to the FCS, so nothing outside the held bytes is ever read. On a full
// ring every offset is held.
uint16_t ring_crc(const ring_buffer *rb, int32_t start, int32_t count);
