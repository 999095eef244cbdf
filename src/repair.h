// Bit-error repair: gives back a received frame that one flipped bit ruined.
//
// A frame whose check sequence fails is tried with every single bit flipped,
// from the bit after the start pattern (0x7E 0xAA 0x92) to the last bit
// before the closing flag, unstuffed and checked again. A flip counts when the
// check sequence then matches, the body length is one decode_ax25 accepts and
// the header fields that every frame of the link carries are intact: the
// destination callsign bytes, the control byte 0x03 and the protocol
// identifier 0xF0. The frame is repaired only when every flip that counts
// gives the same content (source callsign, payload, trailer bytes).
//
// A sender's stuffing never leaves six ones in a row between the flags (the
// last byte before the closing flag aside: its pad bits behind the body are
// never decoded, so noise there harms nothing). A frame that two flips cannot
// bring back to that, the one a repair undoes and one of a stuffed zero
// (which the unstuffer drops whatever its value, so that it harms nothing
// either), is not searched for a flip: no flip counts. A run of L ones takes
// ceil((L - 5) / 6) flips, so such a frame holds a run of eighteen ones or
// more, three runs of six or more, or a run of twelve and another of six.
// Such runs are what noise and hostile senders make, and they would cost the
// search far more than a decode.
//
// Bit positions count 8 x the byte index from the opening flag + the bit index,
// least significant bit first: the order the bits went over the air.
#pragma once

#include <cstdint>

#include "ax25.h"

// The first bit tried: the one after the start pattern.
inline constexpr int32_t REPAIR_FIRST_BIT = 24;

// Results of the repairs: 0 for a repair, a negative value for none.
inline constexpr int32_t REPAIR_DONE = 0;
inline constexpr int32_t REPAIR_NO_CANDIDATE = -1;
inline constexpr int32_t REPAIR_AMBIGUOUS = -2;
inline constexpr int32_t REPAIR_NOT_NEEDED = -3;

// Used by beacon_tool --repair, through the repairing finder.
//
// Searches the single flipped bit of a frame of length bytes, opening through
// closing flag, whose check sequence fails. REPAIR_DONE: repaired holds the
// frame with the bit at *bit flipped, which decode_ax25 accepts with a
// matching check sequence, and *content what decode_ax25 gives for it (the
// search has that frame's body at hand, so the caller need not decode it
// again); when several flips give the same content, the lowest.
// REPAIR_NO_CANDIDATE: no flip counts. REPAIR_AMBIGUOUS: flips that count give
// different contents. REPAIR_NOT_NEEDED: decode_ax25 does not answer
// AX25_FCS_MISMATCH for the frame (its check matches, or its length is
// refused).
//
// When no flip counts, one more kind of candidate is tried: a closing flag
// that a flipped bit hid, so that the finder ran on over the gap to the next
// flag. Every byte after the start pattern that is one bit away from 0x7E is
// tried as that flag: the frame cut there, closed with 0x7E, counts as a flip
// does, and the uniqueness rule holds across the cuts. On REPAIR_DONE
// repaired holds *repaired_length bytes: length after a flip, or the cut
// frame's length with *bit in its closing flag. A null repaired_length tries
// the flips alone, and repaired then holds length bytes.
//
// Outputs other than the result are written only on REPAIR_DONE; frame bytes
// at or beyond length are never read.
int32_t repair_ax25_frame(uint8_t *repaired, int32_t *repaired_length, int32_t *bit,
                          frame_content *content, const uint8_t *frame, int32_t length);

// Used by beacon_tool --repair, through the repairing finder.
//
// For a frame that the repairing finder found behind a start pattern
// with a flipped bit: REPAIR_DONE when the frame with start_bit flipped back
// counts as a repair (check sequence matching as it stands, body length
// accepted, link header intact); repaired then holds it (length bytes) and
// content its content. Else REPAIR_NO_CANDIDATE, and nothing is written but
// repaired.
int32_t repair_ax25_start(uint8_t *repaired, frame_content *content, const uint8_t *frame,
                          int32_t length, int32_t start_bit);

// Decodes a candidate frame of length bytes as decode_ax25 would and says
// whether it counts as a repair: check sequence matching, body length
// accepted, link header intact. Its content goes to c.
bool frame_counts(const uint8_t *frame, int32_t length, frame_content *c);

// True when two frames that count deliver the same: source callsign,
// payload and trailer bytes.
bool same_content(const frame_content *a, const frame_content *b);
