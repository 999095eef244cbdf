// Combining: the frame that was sent, from several damaged copies of it.
//
// When several stations hear one pass, each receives its own bit errors, and
// a frame that failed its check at every station may still be whole between
// them. Given 2 to COMBINE_MAX_COPIES copies of what may be one frame, each
// as received (opening through closing flag), this gives back the frame that
// was sent, or refuses.
//
// Which copies belong together: noise flips bits where they lie on the wire
// and never moves them, so copies of one frame have the same length on the
// wire and line up bit for bit between the flags. Their unstuffed bodies may
// not: a flip that makes or breaks a run of five ones adds or drops a
// stuffed bit and moves every body bit behind it. So copies are compared,
// voted on and searched on the wire, and each candidate wire is unstuffed
// and checked as the decoder would. Copies of other lengths do not belong
// together (a copy cut by a flag that noise made, or run on over a closing
// flag that noise hid, is left to the single-bit repair).
//
// The rule:
// - Two copies: the frame sent lies among the 2^k wires that take each of
//   the k bits where the copies differ from either, when no bit was wrong in
//   both. k is at most COMBINE_MAX_CHOICES; all 2^k are tried. A differing
//   bit that turns one body bit and keeps the stuffing adds a fixed effect
//   to the check, found with one decode, so only the choices whose effects
//   cancel the syndrome are decoded; the other differing bits (those that
//   change the stuffing, or lie near another) are tried in every setting of
//   theirs, COMBINE_MAX_RESTUFFING at most.
// - Three copies or more: the bitwise majority, and when that does not
//   count, the majority with one or two of its doubtful bits (where the
//   copies are not unanimous) turned; at most COMBINE_MAX_DOUBT of them.
// - A candidate counts as a repair does (repair.h): check sequence matching,
//   body length accepted, link header intact. The answer must be unique: when
//   candidates that count give different contents, nothing is combined.
// - A combined frame that looks like a beacon must agree with the beacons
//   of its callsign in the pass given (pass_check.h), as a repaired one
//   must.
//
// False frames are the danger: a wrong candidate passes a 16-bit check
// sequence with a chance of 1 in 65,536, so a search of 2^k candidates finds
// one with a chance near 2^k / 65,536. But the frame sent is among the
// candidates unless both copies erred in the same bit, and when it is, a
// wrong one that counts too makes the answer ambiguous: refused, not false. Copies of two different
// beacons (which differ in a few bits: the clock, the uptime, drifting values) are the hardest
// case: both beacons are among the candidates, both count, and the uniqueness rule refuses them; a
// mix of the two would need a check sequence matching by chance, and the pass check besides.
//
// Cost, whatever the copies hold: for two copies k + 1 decodes to sort the
// differing bits, at most 2^COMBINE_MAX_RESTUFFING x (COMBINE_MAX_CHOICES + 1)
// decodes and 2^k additions of 16 bits, and a decode for each candidate whose
// check matches (one in 65,536 by chance; copies that give more than 16 are
// refused as ambiguous); for more, 1 + d + d (d - 1) / 2 decodes for d
// doubtful bits up to COMBINE_MAX_DOUBT.
#pragma once

#include <cstdint>

#include "ax25.h"
#include "pass_check.h"

inline constexpr int32_t COMBINE_MAX_COPIES = 8;
// Bits where two copies may differ: 2^12 candidates at most, each a wrong
// one passing the check with a chance of 1 in 65,536.
inline constexpr int32_t COMBINE_MAX_CHOICES = 12;
// Differing bits of two copies that change the stuffing, or lie near
// another, at most: each doubles the decodes of the search.
inline constexpr int32_t COMBINE_MAX_RESTUFFING = 6;
// Doubtful bits of a vote of three copies or more that the search turns.
inline constexpr int32_t COMBINE_MAX_DOUBT = 40;

// Results of combine_copies.
inline constexpr int32_t COMBINE_DONE = 0;
// The copies do not belong together: fewer than 2 or more than
// COMBINE_MAX_COPIES, lengths that differ or that no frame has, or more
// differing, doubtful or stuffing-changing bits than the search takes, or
// two copies of which the first has a body length that no frame has.
inline constexpr int32_t COMBINE_APART = -1;
// No candidate counts.
inline constexpr int32_t COMBINE_NO_CANDIDATE = -2;
// Candidates that count give different contents.
inline constexpr int32_t COMBINE_AMBIGUOUS = -3;
// The combined frame is a beacon that the pass rejects.
inline constexpr int32_t COMBINE_REJECTED = -4;
// A copy passes its check as it is: nothing to combine.
inline constexpr int32_t COMBINE_NOT_NEEDED = -5;

// Wire bits where two frames of length bytes differ, between their flags;
// limit + 1 as soon as they differ in more than limit, so that frames far
// apart cost only the bytes that show it.
int32_t wire_distance(const uint8_t *a, const uint8_t *b, int32_t length, int32_t limit);

// Combines the n copies (copies[i], lengths[i] bytes each, opening through
// closing flag). COMBINE_DONE: combined holds the frame sent (lengths[0]
// bytes, with both flags), content what decode_ax25 gives for it; the bits
// taken from each copy are those where combined differs from it.
// COMBINE_REJECTED: *rejected names the pass check's reason. A null pass
// checks nothing. Outputs other than the result are written only on
// COMBINE_DONE, *rejected only on COMBINE_REJECTED.
int32_t combine_copies(uint8_t *combined, frame_content *content, const char **rejected,
                       const uint8_t *const *copies, const int32_t *lengths, int32_t n,
                       const pass_memory *pass);
