// The fast search for the flips that may repair a frame: every single-bit
// flip of the wire after the start pattern whose check sequence then
// matches, found without decoding the frame once per flip. Which of them
// count as a repair is the rule's to judge (repair.cpp).
//
// Only the repair (repair.cpp) calls find_candidate_flips, for beacon_tool
// --repair through the repairing finder.
#pragma once

#include <cstdint>

#include "ax25.h"
#include "wire_scan.h"

// How far a flip moves the body behind its window: it loses a bit, keeps its
// length or gains one. The values are the change of the body's length plus
// one, and index the per-shift arrays of received_frame.
enum body_shift : int32_t { SHIFT_LOST = 0, SHIFT_NONE = 1, SHIFT_GAINED = 2 };

// The received frame as the search sees it: the scanned wire, the verdict on
// its body, and per body_shift the tables the search reads.
struct received_frame {
    scanned_wire scan;
    int32_t body_bytes;  // whole body bytes, as decode_ax25 counts them
    uint16_t syndrome;   // computed check XOR received check sequence
    // Per shift: whole bytes of the moved body, and whether decode_ax25
    // accepts that length.
    int32_t nbytes[3];
    bool shift_accepted[3];
    // Per shift: the body moved by shift - 1 bits, the body XOR it, and for
    // each byte the register that the bytes from it on must match (see
    // prepare_shifts). Only SHIFT_LOST and SHIFT_GAINED are filled.
    uint8_t shifted[3][AX25_WORK_AREA + 16];
    uint8_t moved_off[3][AX25_WORK_AREA + 16];
    uint16_t local[3][AX25_MAX_BODY + 1];
};

// A flip that may repair the frame: its wire position, and the one body bit it
// flips when it surely leaves the stuffing as it was (-1: decode it again).
struct flip {
    int32_t wire;
    int32_t body_bit;
};

// Most flips the search gives for one frame.
inline constexpr int32_t FLIPS_MAX = WIRE_MAX + 2;

// Writes to flips (room for FLIPS_MAX) every flip of the wire from
// FIRST_WIRE_BIT on whose check sequence may match, in no particular order,
// and returns their number: each flip whose check does match is among them.
// Plain reference: reference_repair (tests/support/reference_kernels.h),
// which decodes every flip in full.
// f holds a scanned wire whose body is body_bytes long (an accepted length)
// and has the syndrome given; the rest of f is the search's work area.
int32_t find_candidate_flips(received_frame *f, flip *flips);
