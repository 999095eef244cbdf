// The fast search for candidate flips; see flip_search.h.
//
// Trying every flip with a full unstuff and check costs about a thousand
// decodes per frame. The search here costs about ten: each flip is judged
// by what it does to the check, and only the flips whose check matches are
// held to the rule of repair.cpp, most of them without decoding again.
//
// The check sequence is affine in the body's bits (fcs_algebra.h). Most flips
// of the wire leave every stuffing decision as it was and so flip exactly one
// body bit; the one whose effect equals the syndrome (computed XOR received
// value) is looked up in a table.
//
// A flip that makes or breaks a run of five ones changes the stuffing only up
// to the next zero on the wire, where the unstuffer's state is the same again;
// behind that point the body is the received one moved by one bit or not at
// all. What the flip writes up to that zero follows from the twelve wire bits
// around it, through a table. For each body moved by a bit, one register per
// byte is run once per frame, back from the end (prepare_shifts), so that
// nearly every such flip is checked with two table lookups on the two bytes
// its window touches; the five ones of a run of exactly five share all but
// one bit of their check and are checked as one.
#include "flip_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "crc.h"
#include "fcs_algebra.h"

namespace {

// A flip whose stuffing change reaches further than this along a run of ones
// is judged from the shape of its window instead (long_flip_may_count); only
// runs that no stuffed body holds are so long.
constexpr int32_t WINDOW_MAX = 48;

// Whole body bytes of a body moved by shift.
inline int32_t shifted_bytes(const received_frame *f, body_shift shift) {
    return f->nbytes[shift];
}

// The received body moved by -1 and +1 bits (SHIFT_LOST and SHIFT_GAINED:
// bit y takes body bit y - shift + 1), and what a flip that ends in a moved body must give.
// Let S be the moved body's syndrome, n its whole bytes and J = n - 2 - k. A
// flipped body that equals the received one below byte k and the moved one
// from some bit on differs from the moved body in the bits X of the received
// body below byte k (their effect is R_k x^(8 J), R_k the register of X from
// 0) and in some bits D from byte k on. Its check matches when
// S + R_k x^(8 J) equals the effect of D, that is when local[k] =
// R_k + S x^(-8 J) equals the effect of D seen from byte k, x^(-8 J) times
// its own. local runs like a register over X: local[k + 1] is local[k] after
// the byte X_k. Its last entry, local[n - 2] = R_(n-2) + S, is the computed
// check of the received body's first n - 2 bytes XOR the moved body's check
// sequence (the two computed checks differ by R_(n-2)), which the received
// body's own register gives; the chain is run back from there.
void prepare_shifts(received_frame *f) {
    const uint8_t *b = f->scan.body;
    int32_t bytes = f->body_bytes;
    uint8_t *s0 = f->shifted[SHIFT_LOST];
    uint8_t *s2 = f->shifted[SHIFT_GAINED];
    int32_t n0 = shifted_bytes(f, SHIFT_LOST);    // bytes - 1 or bytes
    int32_t n2 = shifted_bytes(f, SHIFT_GAINED);  // bytes or bytes + 1
    // Eight bytes a step; the body has zeros behind it to read.
    uint64_t carry = 0;
    for (int32_t k = 0; k < n2 + 8; k += 8) {
        uint64_t w = load_le64(b + k);
        uint64_t lower = (w >> 1) | (static_cast<uint64_t>(b[k + 8]) << 63);
        uint64_t higher = (w << 1) | carry;
        carry = w >> 63;
        std::memcpy(s0 + k, &lower, sizeof lower);
        std::memcpy(s2 + k, &higher, sizeof higher);
        uint64_t off0 = w ^ lower;
        uint64_t off2 = w ^ higher;
        std::memcpy(f->moved_off[SHIFT_LOST] + k, &off0, sizeof off0);
        std::memcpy(f->moved_off[SHIFT_GAINED] + k, &off2, sizeof off2);
    }
    const uint8_t *x0 = f->moved_off[SHIFT_LOST];
    const uint8_t *x2 = f->moved_off[SHIFT_GAINED];
    // The computed check of the received body's first bytes - 2 bytes, and
    // of one byte fewer or more.
    auto computed = static_cast<uint16_t>(f->syndrome ^ b[bytes - 2] ^ (b[bytes - 1] << 8));
    uint16_t r0 = n0 < bytes ? crc_step_back(computed, b[bytes - 3]) : computed;
    uint16_t r2 = n2 > bytes ? crc_update(computed, b[bytes - 2]) : computed;
    r0 = static_cast<uint16_t>(r0 ^ s0[n0 - 2] ^ (s0[n0 - 1] << 8));
    r2 = static_cast<uint16_t>(r2 ^ s2[n2 - 2] ^ (s2[n2 - 1] << 8));
    uint16_t *local0 = f->local[SHIFT_LOST];
    uint16_t *local2 = f->local[SHIFT_GAINED];
    local0[n0 - 2] = r0;
    local2[n2 - 2] = r2;
    int32_t k = n0 - 2;
    if (n2 > n0) {
        r2 = crc_step_back(r2, x2[k]);
        local2[k] = r2;
    }
    // Two independent chains in one loop, which the processor overlaps, two
    // bytes a step: the register two bytes back is the one after them times
    // x^-16, with the two bytes added; the register between is one step back,
    // off the chain.
    for (; k >= 2; k -= 2) {
        uint16_t pair0;
        uint16_t pair2;
        std::memcpy(&pair0, x0 + k - 2, sizeof pair0);
        std::memcpy(&pair2, x2 + k - 2, sizeof pair2);
        uint32_t d0 = pair0 & 0xFF;
        uint32_t d2 = pair2 & 0xFF;
        auto e0 = static_cast<uint8_t>(pair0 >> 8);
        auto e2 = static_cast<uint8_t>(pair2 >> 8);
        local0[k - 1] = crc_step_back(r0, e0);
        local2[k - 1] = crc_step_back(r2, e2);
        r0 = static_cast<uint16_t>(TWO_STEPS_BACK_HIGH[r0 >> 8] ^ TWO_STEPS_BACK_LOW[r0 & 0xFF] ^
                                   (d0 << 8) ^ e0);
        r2 = static_cast<uint16_t>(TWO_STEPS_BACK_HIGH[r2 >> 8] ^ TWO_STEPS_BACK_LOW[r2 & 0xFF] ^
                                   (d2 << 8) ^ e2);
        local0[k - 2] = r0;
        local2[k - 2] = r2;
    }
    while (k > 0) {
        k--;
        r0 = crc_step_back(r0, x0[k]);
        r2 = crc_step_back(r2, x2[k]);
        local0[k] = r0;
        local2[k] = r2;
    }
}

// What the unstuffer writes for a stretch of wire read from state ones (0 to
// 4): the bit first, then run ones, then a zero if there is one. Every such
// window has one shape: a zero when the bit is a zero, then ones, then the
// closing zero unless it is dropped.
struct window_shape {
    bool lead_zero;
    int32_t ones;
    bool tail_zero;
};

// Reading a one from state c, the bit after every fifth counted one is
// dropped: positions 5 - c, 11 - c, ... of the run, the zero behind it
// included. A zero first resets the count, and the run starts afresh.
constexpr window_shape shape_of_window(int32_t ones, bool first, int32_t run, bool zero) {
    int32_t c = first ? ones : 0;
    int32_t n = first ? run + 1 : run;
    int32_t drop = AX25_STUFF_RUN - c;
    int32_t dropped = n > drop ? (n - 1 - drop) / RUN_CYCLE + 1 : 0;
    bool zero_kept = zero && !(n >= drop && (n - drop) % RUN_CYCLE == 0);
    return {!first, n - dropped, zero_kept};
}

constexpr int32_t window_length(window_shape w) {
    return (w.lead_zero ? 1 : 0) + w.ones + (w.tail_zero ? 1 : 0);
}

// A window of at most WINDOW_MAX + 2 bits in one word: bit k is the k-th written.
struct window_out {
    uint64_t bits;
    int32_t count;
};

constexpr window_out unstuff_window(int32_t ones, bool first, int32_t run, bool zero) {
    window_shape w = shape_of_window(ones, first, run, zero);
    return {low_bits(w.ones) << (w.lead_zero ? 1 : 0), window_length(w)};
}

// The bits of a word standing for positions y to y + 63 that lie in [lo, hi).
inline uint64_t bits_between(int32_t y, int32_t lo, int32_t hi) {
    int32_t from = std::clamp(lo - y, 0, 64);
    int32_t to = std::clamp(hi - y, 0, 64);
    return from >= to ? 0 : low_bits(to) & ~low_bits(from);
}

// The check of a flipped body that ends in a moved body, 64 bits at a time:
// the register of the received body's differences from the moved body below
// the window's byte (or below the check sequence), carried to the end of the
// message, and the effect of every later bit that differs from the moved
// body. The window, from body bit start, is count bits long and holds ones
// exactly in [ones_lo, ones_hi); every window has that shape.
bool moved_flip_matches_by_words(const received_frame *f, int32_t start, int32_t count,
                                 int32_t ones_lo, int32_t ones_hi, body_shift shift) {
    const uint8_t *moved = f->shifted[shift];
    int32_t n = shifted_bytes(f, shift);
    int32_t k = std::min(start / 8, n - 2);
    int32_t end = start + count;
    uint16_t syndrome = f->local[shift][k];
    if (n - 2 - k <= 4) {  // near the check sequence, where most such windows lie
        for (int32_t m = n - 2 - k; m > 0; m--) {
            syndrome = crc_update(syndrome, 0);
        }
    } else {
        syndrome = times(syndrome, BYTE_STEPS[n - 2 - k]);
    }
    for (int32_t y = 8 * k; y < end; y += 64) {
        uint64_t flipped = (load_le64(f->scan.body + y / 8) & bits_between(y, y, start)) |
                           bits_between(y, ones_lo, ones_hi);
        uint64_t diff = (flipped ^ load_le64(moved + y / 8)) & bits_between(y, y, end);
        for (; diff != 0; diff &= diff - 1) {
            syndrome ^= effect_of(n, y + std::countr_zero(diff));
        }
    }
    return syndrome == 0;
}

// What the flip of a bit does to the stretch up to the next zero: the bits
// written after it, those that changed when as many are written as before,
// and how far it moves the body behind it.
struct flip_window {
    window_out now;
    uint64_t changed;
    body_shift shift;
};

constexpr flip_window window_of_flip(int32_t state, bool bit, int32_t run, bool zero) {
    window_out was = unstuff_window(state, bit, run, zero);
    window_out now = unstuff_window(state, !bit, run, zero);
    return {now, was.bits ^ now.bits, static_cast<body_shift>(now.count - was.count + 1)};
}

// The flip windows of the short runs that real frames hold, by state (0 to
// 4), bit, run (below SHORT_RUN) and closing zero.
constexpr int32_t SHORT_RUN = 16;

constexpr int32_t flip_window_index(int32_t state, bool bit, int32_t run, bool zero) {
    return ((state * 2 + (bit ? 1 : 0)) * SHORT_RUN + run) * 2 + (zero ? 1 : 0);
}

constexpr std::array<flip_window, AX25_STUFF_RUN * 2 * SHORT_RUN * 2> make_flip_windows() {
    std::array<flip_window, AX25_STUFF_RUN * 2 * SHORT_RUN * 2> table{};
    for (int32_t state = 0; state < AX25_STUFF_RUN; state++) {
        for (int32_t run = 0; run < SHORT_RUN; run++) {
            for (int32_t k = 0; k < 4; k++) {
                bool bit = (k & 1) != 0;
                bool zero = (k & 2) != 0;
                table[flip_window_index(state, bit, run, zero)] =
                    window_of_flip(state, bit, run, zero);
            }
        }
    }
    return table;
}

constexpr auto FLIP_WINDOWS = make_flip_windows();

// The flip window of a wire bit follows from the wire around it when fewer
// than five ones lie right in front of it and a zero within six bits behind
// it: then the ones in front are the unstuffer's state and the ones behind
// are the run up to that zero. Stuffed bodies hold no longer runs, so the
// twelve bits from five in front of the bit to six behind it settle nearly
// every flip with one lookup.
constexpr int32_t CONTEXT_BEFORE = AX25_STUFF_RUN;
constexpr int32_t CONTEXT_AFTER = AX25_STUFF_RUN + 1;
constexpr int32_t CONTEXT_BITS = CONTEXT_BEFORE + 1 + CONTEXT_AFTER;

// How a flip is judged: from its window in the table (same length, or ending
// in a moved body), or from the wire itself (a context that does not settle
// it, or a window that changes the body's length by more than a bit).
enum : uint8_t { CONTEXT_SLOW, CONTEXT_SAME, CONTEXT_MOVED };

// kind; shift (a body_shift, SHIFT_LOST or SHIFT_GAINED) for CONTEXT_MOVED; bits: the changed body
// bits for CONTEXT_SAME, the window's bits for CONTEXT_MOVED; count: the window's length.
struct context_flip {
    uint8_t kind;
    uint8_t shift;
    uint8_t bits;
    uint8_t count;
};

// Bit k of the context is wire bit i - CONTEXT_BEFORE + k, for a flip of bit i.
constexpr context_flip context_flip_of(int32_t context) {
    int32_t ones = 0;
    while (ones < CONTEXT_BEFORE && ((context >> (CONTEXT_BEFORE - 1 - ones)) & 1) != 0) {
        ones++;
    }
    bool bit = ((context >> CONTEXT_BEFORE) & 1) != 0;
    int32_t run = 0;
    while (run < CONTEXT_AFTER && ((context >> (CONTEXT_BEFORE + 1 + run)) & 1) != 0) {
        run++;
    }
    if (ones == CONTEXT_BEFORE || run == CONTEXT_AFTER) {
        return {CONTEXT_SLOW, 0, 0, 0};
    }
    flip_window w = window_of_flip(ones, bit, run, true);
    if (w.shift == SHIFT_NONE) {
        return {CONTEXT_SAME, SHIFT_NONE, static_cast<uint8_t>(w.changed), 0};
    }
    if (w.shift == SHIFT_LOST || w.shift == SHIFT_GAINED) {
        return {CONTEXT_MOVED, static_cast<uint8_t>(w.shift), static_cast<uint8_t>(w.now.bits),
                static_cast<uint8_t>(w.now.count)};
    }
    return {CONTEXT_SLOW, 0, 0, 0};
}

constexpr std::array<context_flip, 1 << CONTEXT_BITS> make_context_flips() {
    std::array<context_flip, 1 << CONTEXT_BITS> table{};
    for (int32_t c = 0; c < (1 << CONTEXT_BITS); c++) {
        table[c] = context_flip_of(c);
    }
    return table;
}

constexpr auto CONTEXT_FLIPS = make_context_flips();

// Every window the table holds fits the byte it is kept in, so a window and
// the seven body bits in front of it in its first byte fit in two bytes.
constexpr bool context_windows_fit() {
    for (int32_t c = 0; c < (1 << CONTEXT_BITS); c++) {
        flip_window w = {};
        int32_t ones = 0;
        while (ones < CONTEXT_BEFORE && ((c >> (CONTEXT_BEFORE - 1 - ones)) & 1) != 0) {
            ones++;
        }
        int32_t run = 0;
        while (run < CONTEXT_AFTER && ((c >> (CONTEXT_BEFORE + 1 + run)) & 1) != 0) {
            run++;
        }
        if (ones < CONTEXT_BEFORE && run < CONTEXT_AFTER) {
            w = window_of_flip(ones, ((c >> CONTEXT_BEFORE) & 1) != 0, run, true);
            if (w.now.count > 8 || w.changed > 0xFF || CONTEXT_FLIPS[c].kind == CONTEXT_SLOW) {
                return false;
            }
        }
    }
    return true;
}
static_assert(context_windows_fit());

// True when the check matches after a flip whose window, from body bit start
// on, writes the bits now: the received body up to start, the window, then
// the body moved by the shift (see prepare_shifts).
bool shifted_flip_matches(received_frame *f, int32_t start, window_out now, body_shift shift) {
    const uint8_t *moved = f->shifted[shift];
    auto from = static_cast<uint32_t>(start);  // not negative: shifts instead of divisions
    uint32_t byte = from >> 3;
    uint32_t off = from & 7;
    if (((from + static_cast<uint32_t>(now.count) + 7) >> 3) + 2 >
        static_cast<uint32_t>(shifted_bytes(f, shift))) {
        // The window reaches the check sequence.
        int32_t ones_lo = start + std::countr_zero(now.bits | (uint64_t{1} << 63));
        int32_t ones_hi = ones_lo + std::countr_one(now.bits >> (ones_lo - start));
        return moved_flip_matches_by_words(f, start, now.count, ones_lo, ones_hi, shift);
    }
    // Below the window the received body, in it the window's bits, each
    // against the moved body.
    uint64_t moved_word = load_le64(moved + byte);
    uint64_t below = (uint64_t{1} << off) - 1;
    uint64_t in_window = ((uint64_t{1} << now.count) - 1) << off;
    uint64_t diff = ((load_le64(f->scan.body + byte) ^ moved_word) & below) |
                    (((now.bits << off) ^ moved_word) & in_window);
    uint16_t effect = LOCAL_EFFECT[0][diff & 0xFF] ^ LOCAL_EFFECT[1][(diff >> 8) & 0xFF];
    for (int32_t d = 2; (diff >> (8 * d)) != 0; d++) {
        effect ^= LOCAL_EFFECT[d][(diff >> (8 * d)) & 0xFF];
    }
    return effect == f->local[shift][byte];
}

// A flip whose window writes as many bits as before changes only the body
// bits in changed (bit k is body bit start + k): the check matches when their
// effects cancel the syndrome.
bool same_length_flip_matches(const received_frame *f, int32_t start, uint64_t changed) {
    uint16_t syndrome = f->syndrome;
    for (; changed != 0; changed &= changed - 1) {
        syndrome ^= effect_of(f->body_bytes, start + std::countr_zero(changed));
    }
    return syndrome == 0;
}

// The unstuffer's state in front of a bit with k ones right in front of it
// (entry k): the ones counted, 0 to 4; DROPPED_BIT when it drops the bit;
// LONG_RUN for 64, a run that was not counted to its start.
constexpr int32_t DROPPED_BIT = AX25_STUFF_RUN;
constexpr int32_t LONG_RUN = AX25_STUFF_RUN + 1;

constexpr std::array<int8_t, 65> make_states() {
    std::array<int8_t, 65> state{};
    for (int32_t k = 0; k < 64; k++) {
        state[k] = static_cast<int8_t>(k % RUN_CYCLE);
    }
    state[64] = LONG_RUN;
    return state;
}

constexpr auto STATE_AFTER_ONES = make_states();

// A wire bit whose flip may change the stuffing: its position, its value,
// the ones right in front of it (64: so many that they were not counted) and
// right behind it, and the dropped bits in front of it.
struct hot_bit {
    int32_t i;
    bool bit;
    int32_t ones;
    int32_t run;
    int32_t drops_before;
};

// Judges a flip next to a run of ones too long for the window tables and
// words, from the shape of its window, a word of bits at a time: such runs
// are in no stuffed body, only in noise. False when it cannot count.
bool long_flip_may_count(received_frame *f, hot_bit h) {
    int32_t state = ones_before(&f->scan, h.i) % RUN_CYCLE;
    if (state == DROPPED_BIT) {
        return false;
    }
    int32_t run = ones_after(&f->scan, h.i);
    bool zero = h.i + 1 + run < f->scan.nwire;
    window_shape was = shape_of_window(state, h.bit, run, zero);
    window_shape now = shape_of_window(state, !h.bit, run, zero);
    auto shift = static_cast<body_shift>(window_length(now) - window_length(was) + 1);
    int32_t start = h.i - h.drops_before;
    if (shift == SHIFT_NONE) {
        // The ones of the two windows, [a, a + was.ones) and [b, b + now.ones),
        // differ only at their two ends.
        int32_t a = start + (was.lead_zero ? 1 : 0);
        int32_t b = start + (now.lead_zero ? 1 : 0);
        uint16_t syndrome = f->syndrome;
        for (int32_t y = std::min(a, b); y < std::max(a, b); y++) {
            syndrome ^= effect_of(f->body_bytes, y);
        }
        for (int32_t y = std::min(a + was.ones, b + now.ones);
             y < std::max(a + was.ones, b + now.ones); y++) {
            syndrome ^= effect_of(f->body_bytes, y);
        }
        return syndrome == 0;
    }
    if (shift != SHIFT_LOST && shift != SHIFT_GAINED) {
        return true;
    }
    if (!f->shift_accepted[shift]) {
        return false;
    }
    int32_t ones_lo = start + (now.lead_zero ? 1 : 0);
    return moved_flip_matches_by_words(f, start, window_length(now), ones_lo, ones_lo + now.ones,
                                       shift);
}

// Judges the flip of a wire bit that may change the stuffing. True when its
// check may match, or its window is too long to judge here (decode it in
// full); false when it cannot count.
bool restuffed_flip_may_count(received_frame *f, hot_bit h) {
    int32_t state = STATE_AFTER_ONES[h.ones];
    if (state == DROPPED_BIT) {
        return false;  // the unstuffer never reads it
    }
    if (state == LONG_RUN || h.run > WINDOW_MAX) {
        return long_flip_may_count(f, h);
    }
    bool zero = h.i + 1 + h.run < f->scan.nwire;
    flip_window long_window;
    const flip_window *w = &long_window;
    if (h.run < SHORT_RUN) {
        w = &FLIP_WINDOWS[flip_window_index(state, h.bit, h.run, zero)];
    } else {
        long_window = window_of_flip(state, h.bit, h.run, zero);
    }
    int32_t start = h.i - h.drops_before;
    if (w->shift == SHIFT_NONE) {
        return same_length_flip_matches(f, start, w->changed);
    }
    if (w->shift != SHIFT_LOST && w->shift != SHIFT_GAINED) {
        return true;
    }
    if (!f->shift_accepted[w->shift]) {
        return false;
    }
    return shifted_flip_matches(f, start, w->now, w->shift);
}

// Adds the flips that leave the stuffing as it was and flip the one body bit
// that the syndrome asks for: a message bit whose effect is the syndrome, or a
// bit of the received check sequence when the syndrome is a single bit. A
// flip that may change the stuffing is left to add_restuffed_flips.
[[gnu::noinline]] int32_t add_plain_flips(const received_frame *f, flip *flips) {
    int32_t n = 0;
    int32_t crc_bits = 8 * (f->body_bytes - 2);
    int32_t d = SYNDROME_DISTANCE[f->syndrome];
    int32_t body_bits[2];
    int32_t nb = 0;
    if (d >= 0 && d < crc_bits) {
        body_bits[nb++] = (crc_bits - 1 - d) ^ 7;  // processing order is MSB first
    }
    if (std::has_single_bit(f->syndrome)) {
        body_bits[nb++] = crc_bits + std::countr_zero(f->syndrome);
    }
    for (int32_t k = 0; k < nb; k++) {
        int32_t w = wire_of_body_bit(&f->scan, body_bits[k]);
        if (w >= FIRST_WIRE_BIT && w < f->scan.nwire && !may_restuff(&f->scan, w)) {
            flips[n++] = {w, body_bits[k]};
        }
    }
    return n;
}

// The context of the first one of a run of exactly five ones on the wire: a
// zero in front of it, four ones and a zero behind it (bits 4 to 10).
constexpr uint32_t RUN_OF_FIVE_MASK = 0x7F << (CONTEXT_BEFORE - 1);
constexpr uint32_t RUN_OF_FIVE = 0x3E << (CONTEXT_BEFORE - 1);
static_assert(CONTEXT_FLIPS[RUN_OF_FIVE].kind == CONTEXT_MOVED &&
              CONTEXT_FLIPS[RUN_OF_FIVE].shift == SHIFT_GAINED);

// The flip of wire bit i, body bit start, judged from the wire itself: its
// context does not settle it, or it lies too near the end of the wire.
[[gnu::noinline]] bool wire_flip_may_count(received_frame *f, int32_t i, int32_t start) {
    hot_bit h;
    h.i = i;
    h.bit = ((wire_bits(&f->scan, i) & 1) != 0);
    h.ones = std::min(ones_before(&f->scan, i), 64);
    h.run = ones_after(&f->scan, i);
    h.drops_before = i - start;
    return restuffed_flip_may_count(f, h);
}

// Two body bytes from byte k, the first lowest.
inline uint32_t two_bytes(const uint8_t *p, uint32_t k) {
    uint16_t v;
    std::memcpy(&v, p + k, sizeof v);
    return v;
}

// Entry k: the k lowest bits of a word set (k from 0 to 16).
constexpr std::array<uint32_t, 17> make_low_masks() {
    std::array<uint32_t, 17> mask{};
    for (int32_t k = 0; k <= 16; k++) {
        mask[k] = (1u << k) - 1;
    }
    return mask;
}

constexpr auto LOW_MASK = make_low_masks();

// The difference, in the two bytes from body byte start / 8, between the
// received body moved by shift - 1 bits and a flipped body that is the
// received one below bit start and holds the count bits from start on: a
// window, or what the windows of a run have in common.
inline uint32_t window_difference(const received_frame *f, body_shift shift, uint32_t start,
                                  uint32_t bits, uint32_t count) {
    uint32_t byte = start >> 3;
    uint32_t off = start & 7;
    return (two_bytes(f->scan.body, byte) & LOW_MASK[off]) ^
           (two_bytes(f->shifted[shift], byte) & LOW_MASK[off + count]) ^ (bits << off);
}

// The five ones of a run of exactly five, wire bits i to i + 4, the first at
// body bit start, and the stuffed zero behind them. Flipping the j-th writes
// a zero, the 4 - j ones behind it and the stuffed zero, which is read now,
// and the body gains a bit: from start on it reads 1^j 0 1^(4-j) 0 and then
// the body moved by one bit. So the five differ from the moved body in a
// common part, 11111 0 but for bit start + j, and their five checks are the
// common part's against five single-bit effects. Adds the flips whose check
// matches.
int32_t add_run_of_five(const received_frame *f, uint32_t start, int32_t i, flip *flips) {
    int32_t n = 0;
    auto wanted =
        static_cast<uint16_t>(two_byte_effect(window_difference(f, SHIFT_GAINED, start, 0x1F, 6)) ^
                              f->local[SHIFT_GAINED][start >> 3]);
    // The first four effects as the 16-bit lanes of one word: a lane equal to
    // wanted is found without a branch per lane.
    uint32_t off = start & 7;
    uint64_t lanes;
    std::memcpy(&lanes, &SINGLE_BIT_EFFECT[off], sizeof lanes);
    lanes ^= wanted * uint64_t{0x0001000100010001};
    bool some =
        ((lanes - uint64_t{0x0001000100010001}) & ~lanes & uint64_t{0x8000800080008000}) != 0;
    if (some || SINGLE_BIT_EFFECT[off + 4] == wanted) {
        for (uint32_t j = 0; j < 5; j++) {
            if (SINGLE_BIT_EFFECT[off + j] == wanted) {
                flips[n++] = {i + static_cast<int32_t>(j), -1};
            }
        }
    }
    return n;
}

// The first one of a run of five, kept to be checked with its run: its wire
// bit, the body bit its window starts at, and its context.
struct hot_flip {
    int32_t i;
    uint32_t start;
    uint32_t context;
};

// How the flip of a context is checked, in one byte: MOVED_LOST_FLIP and
// MOVED_GAINED_FLIP for a window that ends in a moved body, SAME_FLIP for one
// that keeps the length, RUN_FLIP for the first one of a run of exactly five,
// SLOW_FLIP when the context does not settle it. LATE_MOVED_FLIP is no entry:
// it marks a window ending in a moved body that comes too near the check
// sequence for the two-byte check. The first three are the window's
// body_shift, and index the per-shift arrays as it does.
enum : uint8_t {
    MOVED_LOST_FLIP = SHIFT_LOST,
    SAME_FLIP = SHIFT_NONE,
    MOVED_GAINED_FLIP = SHIFT_GAINED,
    RUN_FLIP,
    SLOW_FLIP,
    LATE_MOVED_FLIP
};

// The check of each context for the search's inner loop, in two bytes (the
// context table's four would take twice the cache): the window's bits (or
// the changed ones) in bits 0 to 7, its length in bits 8 to 11, the check
// from bit 12 on.
constexpr std::array<uint16_t, 1 << CONTEXT_BITS> make_context_checks() {
    std::array<uint16_t, 1 << CONTEXT_BITS> entry{};
    for (uint32_t c = 0; c < (1u << CONTEXT_BITS); c++) {
        context_flip f = CONTEXT_FLIPS[c];
        uint32_t check = f.shift;  // MOVED_LOST_FLIP or MOVED_GAINED_FLIP
        if (f.kind == CONTEXT_SLOW) {
            check = SLOW_FLIP;
        } else if (f.kind == CONTEXT_SAME) {
            check = SAME_FLIP;
        } else if ((c & RUN_OF_FIVE_MASK) == RUN_OF_FIVE) {
            check = RUN_FLIP;
        }
        entry[c] = static_cast<uint16_t>((check << 12) | (f.count << 8) | f.bits);
    }
    return entry;
}

constexpr auto CONTEXT_CHECK = make_context_checks();

// The first ones of the runs of exactly five, which are checked as one after
// the other flips; a wire of n bits holds at most n / 6 + 1 such runs.
struct runs_of_five {
    hot_flip first[WIRE_MAX / RUN_CYCLE + 1];
    int32_t count;
};

// Adds the flips that may change the stuffing and whose check may match, but
// for the runs of exactly five, which go to runs. Each block is read as one
// word, from which each flip's context is taken; the dropped bits in front of
// a flip are counted as it goes. Nearly every window lies within two body
// bytes and ends in the received body moved by a bit: the difference to that
// moved body in the two bytes from the window's byte must have the effect
// that the byte's register asks for. A window that keeps the length is
// checked against the syndrome; the few windows near the check sequence, and
// the flips that the context does not settle (near the end of the wire, next
// to long runs), are checked by words or from the wire.
[[gnu::noinline]] int32_t add_flips_one_by_one(received_frame *f, runs_of_five *runs, flip *flips) {
    int32_t n = 0;
    int32_t nruns = 0;
    int32_t drops_before = 0;  // dropped bits in front of the flip
    int32_t next_drop = f->scan.drops[0];
    int32_t last_settled = f->scan.nwire - 1 - CONTEXT_AFTER;  // the zero behind lies in the wire
    // Per shift: the last byte a window may start at for the two-byte check.
    const int32_t last_byte[3] = {
        f->shift_accepted[SHIFT_LOST] ? shifted_bytes(f, SHIFT_LOST) - 4 : -1, 0,
        f->shift_accepted[SHIFT_GAINED] ? shifted_bytes(f, SHIFT_GAINED) - 4 : -1};
    int32_t blocks = (f->scan.nwire + BLOCK - 1) / BLOCK;
    for (int32_t block = 0; block < blocks; block++) {
        uint64_t hot = f->scan.restuff[block];
        if (hot == 0) {
            continue;
        }
        int32_t q = block * BLOCK;
        uint64_t x = block_word(&f->scan, q) >> (BLOCK_LEAD - CONTEXT_BEFORE);
        for (; hot != 0; hot &= hot - 1) {
            int32_t t = std::countr_zero(hot);
            int32_t i = q + t;
            while (next_drop < i) {
                next_drop = f->scan.drops[++drops_before];
            }
            auto start = static_cast<uint32_t>(i - drops_before);
            auto context = static_cast<uint32_t>(x >> t) & ((1u << CONTEXT_BITS) - 1);
            uint32_t entry = CONTEXT_CHECK[context];
            uint32_t check = entry >> 12;
            if (i > last_settled) {
                check = SLOW_FLIP;
            }
            if (check == RUN_FLIP) {
                if (t + 4 < BLOCK && static_cast<int32_t>(start >> 3) <= last_byte[SHIFT_GAINED]) {
                    runs->first[nruns++] = {i, start, context};
                    hot &= ~(uint64_t{0x1E} << t);  // the loop clears bit t
                    continue;
                }
                check = MOVED_GAINED_FLIP;
            }
            if (check == MOVED_LOST_FLIP || check == MOVED_GAINED_FLIP) {
                uint32_t byte = start >> 3;
                if (static_cast<int32_t>(byte) <= last_byte[check]) {
                    // The difference to the moved body in the two bytes from
                    // the window's byte must have the effect that byte's
                    // register asks for.
                    uint32_t diff = window_difference(f, static_cast<body_shift>(check), start,
                                                      entry & 0xFF, (entry >> 8) & 15);
                    if (two_byte_effect(diff) == f->local[check][byte]) {
                        flips[n++] = {i, -1};
                    }
                    continue;
                }
                check = LATE_MOVED_FLIP;
            }
            bool may_count;
            if (check == SAME_FLIP) {
                may_count = same_length_flip_matches(f, static_cast<int32_t>(start), entry & 0xFF);
            } else if (check == LATE_MOVED_FLIP) {
                context_flip c = CONTEXT_FLIPS[context];
                auto shift = static_cast<body_shift>(c.shift);
                may_count =
                    f->shift_accepted[shift] &&
                    shifted_flip_matches(f, static_cast<int32_t>(start), {c.bits, c.count}, shift);
            } else {
                may_count = wire_flip_may_count(f, i, static_cast<int32_t>(start));
            }
            if (may_count) {
                flips[n++] = {i, -1};
            }
        }
    }
    runs->count = nruns;
    return n;
}

// Adds the flips among the five ones of each run of exactly five whose check
// matches (see add_run_of_five).
[[gnu::noinline]] int32_t add_runs_of_five(const received_frame *f, const hot_flip *hot,
                                           int32_t count, flip *flips) {
    int32_t n = 0;
    for (int32_t k = 0; k < count; k++) {
        n += add_run_of_five(f, hot[k].start, hot[k].i, flips + n);
    }
    return n;
}

// Adds every flip that may change the stuffing and whose check may match.
int32_t add_restuffed_flips(received_frame *f, flip *flips) {
    prepare_shifts(f);
    runs_of_five runs;
    int32_t n = add_flips_one_by_one(f, &runs, flips);
    n += add_runs_of_five(f, runs.first, runs.count, flips + n);
    return n;
}

}  // namespace

// The flips that keep the stuffing come from the syndrome alone; the others
// are judged on the few bytes their windows touch.
int32_t find_candidate_flips(received_frame *f, flip *flips) {
    for (body_shift shift : {SHIFT_LOST, SHIFT_NONE, SHIFT_GAINED}) {
        f->nbytes[shift] = (f->scan.body_bits + shift - 1) / 8;
        f->shift_accepted[shift] =
            f->nbytes[shift] >= AX25_MIN_BODY && f->nbytes[shift] <= AX25_MAX_BODY;
    }
    int32_t n = add_plain_flips(f, flips);
    n += add_restuffed_flips(f, flips + n);
    return n;
}
