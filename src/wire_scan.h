// The received wire as the repair search reads it: the bits between a frame's
// flags, kept in words so that any 64 of them are one load away; where the
// unstuffer drops a bit; the body it writes; and which flips may change the
// stuffing. One pass over the wire gives all of them.
//
// Wire bits are those between the flags; wire bit w is frame bit w + 8.
//
// Only the repair and its flip search call these, for beacon_tool --repair:
// the repair load_wire, scan_wire and stuffed_within_reach, the flip search
// the rest.
#pragma once

#include <cstdint>

#include "ax25.h"
#include "repair.h"

// Wire bits of the longest stretch between the flags that decode_ax25 reads.
inline constexpr int32_t WIRE_MAX = 8 * AX25_WORK_AREA;
// The first wire bit a repair flips: the one after the start pattern.
inline constexpr int32_t FIRST_WIRE_BIT = REPAIR_FIRST_BIT - 8;
// The wire is kept in words behind one leading word of zeros, so that the 64
// bits before any wire bit can be read.
inline constexpr int32_t WIRE_LEAD = 64;
inline constexpr int32_t WIRE_WORDS = (WIRE_LEAD + WIRE_MAX) / 64 + 3;

// Five ones and the bit behind them, which the unstuffer drops.
inline constexpr int32_t RUN_CYCLE = AX25_STUFF_RUN + 1;
inline constexpr int32_t DROPS_MAX = WIRE_MAX / RUN_CYCLE + 1;

// Wire positions are scanned in blocks of 48, each read as one word with
// eight bits of context on either side.
inline constexpr int32_t BLOCK = 48;
inline constexpr int32_t BLOCK_LEAD = 8;
inline constexpr int32_t BLOCKS_MAX = WIRE_MAX / BLOCK + 1;
inline constexpr uint64_t BLOCK_MASK = (uint64_t{1} << BLOCK) - 1;

// The received wire and what one pass over it gives.
struct scanned_wire {
    uint64_t wire[WIRE_WORDS];  // wire bit w at bit WIRE_LEAD + w, zeros around
    int32_t nwire;
    // Wire positions of the dropped bits, ascending, then INT32_MAX; room
    // for the scan to write one past the last.
    int32_t drops[DROPS_MAX + 2];
    int32_t ndrops;
    // Per block, on a wire that stuffed_within_reach admits: the flips that
    // may change the stuffing, and the dropped bits.
    uint64_t restuff[BLOCKS_MAX];
    uint64_t dropped[BLOCKS_MAX];
    uint8_t body[AX25_WORK_AREA + 16];  // the unstuffed bits, zeros behind them
    int32_t body_bits;
    // Flips that bring the wire, its last byte aside, back to a sender's
    // stuffing: ceil((L - 5) / 6) for each run of L >= 6 ones; counted
    // exactly up to three.
    int32_t flips_to_stuffed;
};

// The k lowest bits of a word set (k from 0 to 64).
constexpr uint64_t low_bits(int32_t k) {
    return k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1;
}

// 64 wire bits from position pos on (pos may lie up to 64 before the wire).
inline uint64_t wire_bits(const scanned_wire *s, int32_t pos) {
    auto at = static_cast<uint32_t>(pos + WIRE_LEAD);  // not negative: shifts instead of divisions
    uint32_t word = at / 64;
    uint32_t bit = at % 64;
    return (s->wire[word] >> bit) | ((s->wire[word + 1] << 1) << (63 - bit));
}

// The word of a block: its wire bits with BLOCK_LEAD bits of context on
// either side. Blocks start on byte boundaries, so it is one load.
inline uint64_t block_word(const scanned_wire *s, int32_t q) {
    static_assert(BLOCK % 8 == 0 && BLOCK_LEAD % 8 == 0 && WIRE_LEAD % 8 == 0);
    return load_le64(reinterpret_cast<const uint8_t *>(s->wire) + (WIRE_LEAD + q - BLOCK_LEAD) / 8);
}

// True when a flip of wire bit w may change the stuffing (see scan_wire).
inline bool may_restuff(const scanned_wire *s, int32_t w) {
    return ((s->restuff[w / BLOCK] >> (w % BLOCK)) & 1) != 0;
}

// Flips that may lie between a received wire that a repair gives back and the
// sender's: the one the repair undoes, and one of a stuffed zero, which the
// unstuffer drops whatever its value.
inline constexpr int32_t FLIPS_FROM_SENDER = 2;

// True when at most FLIPS_FROM_SENDER flips leave the wire without six ones
// in a row, as a sender's stuffing always leaves it (but for its last byte,
// whose pad bits behind the body the unstuffer never delivers). One flip
// splits one run of ones into two with a bit fewer, so a run of L ones needs
// ceil((L - 5) / 6) of them.
inline bool stuffed_within_reach(const scanned_wire *s) {
    return s->flips_to_stuffed <= FLIPS_FROM_SENDER;
}

// Copies the bits between the flags of a frame of length bytes (3 to
// AX25_WORK_AREA + 2) into the word array.
void load_wire(scanned_wire *s, const uint8_t *frame, int32_t length);

// One pass over the loaded wire: the dropped bits, the body (the wire
// without them, as the unstuffer writes it, zeros behind it), the flips that
// may change the stuffing, and the runs of six ones or more.
void scan_wire(scanned_wire *s);

// Ones right in front of wire bit i, and right behind it, however many.
int32_t ones_before(const scanned_wire *s, int32_t i);
int32_t ones_after(const scanned_wire *s, int32_t i);

// The wire position of body bit j: every dropped bit up to it moves it on.
int32_t wire_of_body_bit(const scanned_wire *s, int32_t j);
