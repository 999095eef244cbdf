// The wire scan for the repair search; see wire_scan.h.
#include "wire_scan.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

namespace {

// x holds the bits of positions q - 8 to q + 55. Bit t of the result stands
// for position q + t (t below 48): a flip there may change the stuffing,
// because five neighbouring bits around it are ones but for itself.
inline uint64_t restuff_candidates(uint64_t x) {
    // Bit t of before_k (after_k): the k bits in front of (behind) t are ones.
    uint64_t before1 = x << 1;
    uint64_t before2 = before1 & (x << 2);
    uint64_t before3 = before2 & (x << 3);
    uint64_t before4 = before3 & (x << 4);
    uint64_t after1 = x >> 1;
    uint64_t after2 = after1 & (x >> 2);
    uint64_t after3 = after2 & (x >> 3);
    uint64_t after4 = after3 & (x >> 4);
    uint64_t hot = before4 | (before3 & after1) | (before2 & after2) | (before1 & after3) | after4;
    return (hot >> BLOCK_LEAD) & BLOCK_MASK;
}

// Flips that split a run of ones of the given length into runs of five or
// fewer.
constexpr int32_t flips_to_split(int32_t run) {
    return run <= AX25_STUFF_RUN ? 0 : (run - AX25_STUFF_RUN + RUN_CYCLE - 1) / RUN_CYCLE;
}
static_assert(flips_to_split(6) == 1 && flips_to_split(11) == 1 && flips_to_split(12) == 2 &&
              flips_to_split(17) == 2 && flips_to_split(18) == 3);

// Records the dropped bits of the run of ones that starts at wire position
// first (the sixth bit of every six, the zero behind the run included), and
// the flips that split the run as far as it lies before the wire's last byte.
void record_drops(scanned_wire *s, int32_t first) {
    int32_t run = 0;
    for (int32_t ones = 64; ones == 64; run += ones) {
        ones = std::countr_one(wire_bits(s, first + run));
    }
    s->flips_to_stuffed += flips_to_split(std::min(first + run, s->nwire - 8) - first);
    for (int32_t p = first + AX25_STUFF_RUN; p <= first + run && p < s->nwire; p += RUN_CYCLE) {
        s->drops[s->ndrops++] = p;
    }
}

// The flips of a block that may change the stuffing (x holds the block's
// wire bits with BLOCK_LEAD bits of context on either side), but for the
// dropped bits, whose flip changes nothing, and the start pattern's bits.
uint64_t block_restuff(const scanned_wire *s, int32_t q, uint64_t x, uint64_t dropped) {
    uint64_t hot = restuff_candidates(x) & ~dropped;
    int32_t first = FIRST_WIRE_BIT - q;
    if (first > 0) {
        hot &= first >= 64 ? 0 : ~uint64_t{0} << first;
    }
    int32_t end = s->nwire - q;
    if (end < BLOCK) {
        hot &= (uint64_t{1} << end) - 1;
    }
    return hot;
}

// The body: the wire without its dropped bits, zeros behind it, as the
// unstuffer writes it (whole bytes and the bits of a partial last one). Body
// word k is read from the wire where its first bit lies, 64 k plus the bits
// dropped in front of it; each dropped bit among its 64 is taken out and the
// next wire bit taken in at the top.
void unstuff_from_drops(scanned_wire *s) {
    static_assert(std::endian::native == std::endian::little);
    std::memset(s->body, 0, sizeof s->body);
    int32_t words = (s->nwire - s->ndrops + 63) / 64;
    const int32_t *drop = s->drops;  // ends in INT32_MAX
    int32_t w = 0;                   // the wire bit that the word starts at
    for (int32_t k = 0; k < words; k++) {
        uint64_t bits = wire_bits(s, w);
        int32_t end = w + 64;  // the wire bit behind the word's last one
        for (; *drop < end; drop++, end++) {
            uint64_t below = low_bits(*drop - (end - 64));
            bits = (bits & below) | ((bits >> 1) & ~below) | (wire_bits(s, end) << 63);
        }
        std::memcpy(s->body + 8 * k, &bits, sizeof bits);
        w = end;
    }
}

// The scan for wires that hold a run of twelve or more ones, which only noise
// makes: the dropped bits and the flips to a sender's stuffing are counted
// along each run of five or more ones.
// The per-block maps are made only for a wire that the flip search, their
// one reader, will see.
void scan_wire_with_long_runs(scanned_wire *s) {
    s->ndrops = 0;
    s->flips_to_stuffed = 0;
    for (int32_t q = 0; q < s->nwire; q += BLOCK) {
        uint64_t x = block_word(s, q);
        uint64_t five = x & (x >> 1) & (x >> 2) & (x >> 3) & (x >> 4);
        uint64_t starts = ((five & ~(x << 1)) >> BLOCK_LEAD) & BLOCK_MASK;
        for (; starts != 0; starts &= starts - 1) {
            record_drops(s, q + std::countr_zero(starts));
        }
    }
    s->drops[s->ndrops] = INT32_MAX;
    if (!stuffed_within_reach(s)) {
        return;
    }
    int32_t blocks = (s->nwire + BLOCK - 1) / BLOCK;
    std::fill(s->dropped, s->dropped + blocks, 0);
    for (int32_t k = 0; k < s->ndrops; k++) {
        s->dropped[s->drops[k] / BLOCK] |= uint64_t{1} << (s->drops[k] % BLOCK);
    }
    for (int32_t block = 0; block < blocks; block++) {
        int32_t q = block * BLOCK;
        s->restuff[block] = block_restuff(s, q, block_word(s, q), s->dropped[block]);
    }
}

}  // namespace

// Copies the bits between the flags into the word array.
void load_wire(scanned_wire *s, const uint8_t *frame, int32_t length) {
    static_assert(std::endian::native == std::endian::little);
    std::memset(s->wire, 0, sizeof s->wire);
    std::memcpy(reinterpret_cast<uint8_t *>(s->wire) + WIRE_LEAD / 8, frame + 1,
                static_cast<size_t>(length - 2));
    s->nwire = 8 * (length - 2);
}

// One pass over the wire: the dropped bits, the body (the wire without them,
// as the unstuffer writes it, zeros behind it) and the flips that may change
// the stuffing. Where no run reaches twelve ones, a bit is dropped exactly
// when five ones lie right in front of it and in front of them a zero (read
// or dropped: the count starts again either way) or the first dropped one of
// a run, which a block's word shows for all its bits at once. Plain
// reference for the body: reference_unstuff (tests/support/reference_kernels.h).
void scan_wire(scanned_wire *s) {
    static_assert(std::endian::native == std::endian::little);
    std::memset(s->body, 0, sizeof s->body);
    int32_t blocks = (s->nwire + BLOCK - 1) / BLOCK;
    int32_t ndrops = 0;
    int32_t out = 0;      // body bits written
    uint64_t rescan = 0;  // twelve ones in a row, the last byte's included
    uint64_t before = 0;  // the previous block's dropped bits
    int32_t flips_to_stuffed = 0;
    for (int32_t block = 0; block < blocks; block++) {
        int32_t q = block * BLOCK;
        uint64_t x = block_word(s, q);
        uint64_t five = x & (x >> 1) & (x >> 2) & (x >> 3) & (x >> 4);
        // Where no run reaches twelve ones, each run of six or more needs one
        // flip; it is counted at its first one, which lies in exactly one
        // block, but not in the wire's last byte, where the pad bits lie.
        uint64_t six = five & (x >> 5);
        rescan |= six & (six >> 6);
        if (s->nwire - q < 64) [[unlikely]] {
            uint64_t c = x & low_bits(s->nwire - q);
            six = c & (c >> 1) & (c >> 2) & (c >> 3) & (c >> 4) & (c >> 5);
        }
        uint64_t starts = ((six & ~(x << 1)) >> BLOCK_LEAD) & BLOCK_MASK;
        uint64_t starts2 = starts & (starts - 1);
        flips_to_stuffed += static_cast<int32_t>(starts != 0) + static_cast<int32_t>(starts2 != 0) +
                            static_cast<int32_t>((starts2 & (starts2 - 1)) != 0);
        // Drops behind a zero, then behind a drop; in front of the block the
        // previous block's drops, as its eight bits of context do not show
        // where a run began.
        uint64_t first_drops = (five << AX25_STUFF_RUN) & ~(x << RUN_CYCLE);
        uint64_t drops_known =
            (first_drops & ~low_bits(BLOCK_LEAD)) | (before >> (BLOCK - BLOCK_LEAD));
        uint64_t second_drops = (five << AX25_STUFF_RUN) & (drops_known << RUN_CYCLE);
        uint64_t dropped = ((first_drops | second_drops) >> BLOCK_LEAD) & BLOCK_MASK;
        // Only the last block reaches beyond the wire, and only the first
        // holds the start pattern.
        int32_t end = BLOCK;
        uint64_t hot = restuff_candidates(x);
        if (block == blocks - 1 || block == 0) [[unlikely]] {
            end = std::min(s->nwire - q, BLOCK);
            dropped &= low_bits(end);
            hot &= low_bits(end);
            int32_t first = FIRST_WIRE_BIT - q;
            hot &= first > 0 ? ~low_bits(first) : ~uint64_t{0};
        }
        s->dropped[block] = dropped;
        s->restuff[block] = hot & ~dropped;
        before = dropped;
        // The block's body bits: its wire bits without the dropped ones. The
        // first is taken out without a branch, since whether a block holds
        // one is hard to predict: a missing one stands at bit 63, above the
        // block, where taking it out changes nothing.
        uint64_t bits = (x >> BLOCK_LEAD) & low_bits(end);
        constexpr uint64_t NONE = uint64_t{1} << 63;
        int32_t t0 = std::countr_zero(dropped | NONE);
        dropped &= dropped - 1;
        int32_t gone = static_cast<int32_t>(t0 < 63);
        s->drops[ndrops] = q + t0;
        ndrops += gone;
        uint64_t below = (uint64_t{1} << t0) - 1;
        bits = (bits & below) | ((bits >> 1) & ~below);
        for (; dropped != 0; dropped &= dropped - 1, gone++) {
            int32_t t = std::countr_zero(dropped);
            s->drops[ndrops++] = q + t;
            below = (uint64_t{1} << (t - gone)) - 1;
            bits = (bits & below) | ((bits >> 1) & ~below);
        }
        int32_t kept = end - gone;
        uint64_t word = load_le64(s->body + out / 8) | (bits << (out % 8));
        std::memcpy(s->body + out / 8, &word, sizeof word);
        out += kept;
        if (rescan != 0) [[unlikely]] {
            break;  // the slow scan does it all again
        }
    }
    s->ndrops = ndrops;
    s->drops[ndrops] = INT32_MAX;
    s->flips_to_stuffed = flips_to_stuffed;
    if (rescan != 0) {
        scan_wire_with_long_runs(s);
        unstuff_from_drops(s);
    }
    s->body_bits = s->nwire - s->ndrops;
}

// Ones right in front of wire bit i, and right behind it, however many.
int32_t ones_before(const scanned_wire *s, int32_t i) {
    int32_t k = 0;
    for (int32_t c = 64; c == 64; k += c) {
        c = std::countl_one(wire_bits(s, i - k - 64));
    }
    return k;
}

int32_t ones_after(const scanned_wire *s, int32_t i) {
    int32_t k = 0;
    for (int32_t c = 64; c == 64; k += c) {
        c = std::countr_one(wire_bits(s, i + 1 + k));
    }
    return k;
}

// The wire position of body bit j: every dropped bit up to it moves it on.
int32_t wire_of_body_bit(const scanned_wire *s, int32_t j) {
    int32_t w = j;
    for (int32_t k = 0; k < s->ndrops && s->drops[k] <= w; k++) {
        w++;
    }
    return w;
}
