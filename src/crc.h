// Frame check sequence: CRC-16/CCITT-FALSE (polynomial 0x1021, initial value
// 0xFFFF, most significant bit first, no final XOR). "123456789" gives 0x29B1.
#pragma once

#include <cstdint>

#include "buffers.h"

// The FCS of count bytes from data; a count of 0 or less gives 0xFFFF.
uint16_t crc(const uint8_t *data, int32_t count);

// The same FCS over count bytes waiting in a ring, starting at offset start
// from the oldest byte; offsets wrap with the ring's mask (at the capacity, not
// at the fill), so the bytes are taken in queue order. The ring is only read.
// A masked offset at or beyond the fill holds no byte: it is skipped and adds
// nothing to the FCS, so nothing outside the held bytes is ever read. On a full
// ring every offset is held.
uint16_t ring_crc(const ring_buffer *rb, int32_t start, int32_t count);
