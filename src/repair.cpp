// Single-bit repair of received frames; see repair.h.
//
// Trying every flip with a full unstuff and check costs about a thousand
// decodes per frame. The search here costs about ten: each flip is judged
// by what it does to the check, and only the flips whose check matches are
// held to the rules of repair.h, most of them without decoding again.
//
// The check sequence over a body of fixed length is affine in the body's bits:
// flipping the message bit that lies d bits before the end of the check's
// processing order changes the computed value by x^(16 + d) mod P, whatever
// the other bits. Most flips of the wire leave every stuffing decision as it
// was and so flip exactly one body bit; the one whose effect equals the
// syndrome (computed XOR received value) is looked up in a table.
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
#include "repair.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "ax25.h"
#include "crc.h"

namespace {

// decode_ax25 unstuffs at most this many bytes between the flags, and
// accepts bodies of BODY_MIN to BODY_MAX bytes, check sequence included.
constexpr int32_t STUFFED_MAX = 600;
constexpr int32_t BODY_MIN = AX25_HEADER_LEN + 4;
constexpr int32_t BODY_MAX = AX25_HEADER_LEN + AX25_MAX_PAYLOAD + 4;

// Wire bits are those between the flags; wire bit w is frame bit w + 8.
constexpr int32_t WIRE_MAX = 8 * STUFFED_MAX;
constexpr int32_t FIRST_WIRE_BIT = REPAIR_FIRST_BIT - 8;
// The wire is kept in words behind one leading word of zeros, so that the 64
// bits before any wire bit can be read.
constexpr int32_t WIRE_LEAD = 64;
constexpr int32_t WIRE_WORDS = (WIRE_LEAD + WIRE_MAX) / 64 + 3;

// Five ones are followed by a bit that the unstuffer drops.
constexpr int32_t STUFF_RUN = 5;
constexpr int32_t RUN_CYCLE = STUFF_RUN + 1;
constexpr int32_t DROPS_MAX = WIRE_MAX / RUN_CYCLE + 1;

// Wire positions are scanned in blocks of 48, each read as one word with
// eight bits of context on either side.
constexpr int32_t BLOCK = 48;
constexpr int32_t BLOCK_LEAD = 8;
constexpr int32_t BLOCKS_MAX = WIRE_MAX / BLOCK + 1;
constexpr uint64_t BLOCK_MASK = (uint64_t{1} << BLOCK) - 1;
// A flip whose stuffing change reaches further than this along a run of ones
// is judged from the shape of its window instead (long_flip_may_count); only
// runs that no stuffed body holds are so long.
constexpr int32_t WINDOW_MAX = 48;

constexpr uint16_t CRC_POLY = 0x1021;
// Message bits of the longest body's check: everything but the check sequence.
constexpr int32_t CRC_BITS_MAX = 8 * (BODY_MAX - 2);

// a(x) x mod P, and a(x) / x mod P: x is invertible because P has a constant
// term, and 1 / x = x^15 + x^11 + x^4.
constexpr uint16_t X_INVERSE = 0x8810;

constexpr uint16_t times_x(uint16_t a) {
    return static_cast<uint16_t>((a << 1) ^ ((a & 0x8000) != 0 ? CRC_POLY : 0));
}

constexpr uint16_t over_x(uint16_t a) {
    return static_cast<uint16_t>((a >> 1) ^ ((a & 1) != 0 ? X_INVERSE : 0));
}
static_assert(times_x(over_x(1)) == 1 && over_x(times_x(0x8000)) == 0x8000);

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

constexpr auto BIT_EFFECT = make_bit_effects();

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

constexpr auto SYNDROME_DISTANCE = make_syndrome_distances();

// What flipping a body bit does to the syndrome (computed check XOR received
// check sequence), by its index k = n - 1 - p for a message bit at processing
// position p of n: EFFECT_AT[EFFECT_ZERO + k]. A message bit (k >= 0) moves
// the computed check by x^(16 + k); bit t of the check sequence, which lies
// at k = -1 - (t ^ 7) because processing goes most significant bit first,
// moves the received one by 2^t; bits behind the body (k < -16) move nothing.
constexpr int32_t EFFECT_ZERO = 128;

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

constexpr auto EFFECT_AT = make_effects();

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

// Entry m is x^(8 m) mod P: what m zero bytes do to the register.
constexpr std::array<uint16_t, BODY_MAX + 1> make_byte_steps() {
    std::array<uint16_t, BODY_MAX + 1> power{};
    power[0] = 1;
    for (int32_t m = 1; m <= BODY_MAX; m++) {
        power[m] = times(power[m - 1], x_power(8));
    }
    return power;
}

constexpr auto BYTE_STEPS = make_byte_steps();

// The most-significant-bit-first byte table: byte k entering the register
// changes it by k(x) x^16 mod P.
constexpr std::array<uint16_t, 256> make_byte_effects() {
    std::array<uint16_t, 256> table{};
    for (int32_t k = 0; k < 256; k++) {
        for (int32_t t = 0; t < 8; t++) {
            if (((k >> t) & 1) != 0) {
                table[k] = static_cast<uint16_t>(table[k] ^ BIT_EFFECT[t]);
            }
        }
    }
    return table;
}

constexpr auto CRC_BYTE = make_byte_effects();
static_assert(CRC_BYTE[1] == 0x1021 && CRC_BYTE[255] == 0x1EF0);

// The register after one more byte.
constexpr uint16_t crc_step(uint16_t reg, uint8_t byte) {
    return static_cast<uint16_t>((reg << 8) ^ CRC_BYTE[(reg >> 8) ^ byte]);
}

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

constexpr auto LOCAL_EFFECT = make_local_effects();

// Eight bytes as one word, first byte lowest.
inline uint64_t load_word(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The k lowest bits of a word set (k from 0 to 64).
constexpr uint64_t low_bits(int32_t k) {
    return k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1;
}

// The received frame as the search sees it. Shift index 0, 1, 2 stands for a
// body that lost a bit, kept its length or gained one behind a flip.
struct received_frame {
    uint64_t wire[WIRE_WORDS];  // wire bit w at bit WIRE_LEAD + w, zeros around
    int32_t nwire;
    // Wire positions of the dropped bits, ascending, then INT32_MAX; room
    // for the scan to write one past the last.
    int32_t drops[DROPS_MAX + 2];
    int32_t ndrops;
    uint64_t restuff[BLOCKS_MAX];    // per block: flips that may change the stuffing
    uint64_t dropped[BLOCKS_MAX];    // per block: the dropped bits
    uint8_t body[STUFFED_MAX + 16];  // the unstuffed bits, zeros behind them
    int32_t body_bits;
    int32_t u;               // whole body bytes, as decode_ax25 counts them
    int32_t nbytes[3];       // whole bytes of a body that lost, kept or gained a bit
    bool shift_accepted[3];  // ... and whether decode_ax25 accepts that length
    uint16_t syndrome;       // computed check XOR received check sequence
    // Per shift: the body moved by shift - 1 bits, and for each byte the
    // register that the bytes from it on must match (see prepare_shifts).
    uint8_t shifted[3][STUFFED_MAX + 16];
    uint8_t moved_off[3][STUFFED_MAX + 16];  // the body XOR the body moved by shift - 1
    uint16_t local[3][BODY_MAX + 1];
};

// 64 wire bits from position pos on (pos may lie up to 64 before the wire).
inline uint64_t wire_bits(const received_frame *f, int32_t pos) {
    auto at = static_cast<uint32_t>(pos + WIRE_LEAD);  // not negative: shifts instead of divisions
    uint32_t word = at / 64;
    uint32_t bit = at % 64;
    return (f->wire[word] >> bit) | ((f->wire[word + 1] << 1) << (63 - bit));
}

// The word of a block: its wire bits with BLOCK_LEAD bits of context on
// either side. Blocks start on byte boundaries, so it is one load.
inline uint64_t block_word(const received_frame *f, int32_t q) {
    static_assert(BLOCK % 8 == 0 && BLOCK_LEAD % 8 == 0 && WIRE_LEAD % 8 == 0);
    return load_word(reinterpret_cast<const uint8_t *>(f->wire) + (WIRE_LEAD + q - BLOCK_LEAD) / 8);
}

// Copies the bits between the flags into the word array.
[[gnu::noinline]] void load_wire(received_frame *f, const uint8_t *frame, int32_t length) {
    static_assert(std::endian::native == std::endian::little);
    std::memset(f->wire, 0, sizeof f->wire);
    std::memcpy(reinterpret_cast<uint8_t *>(f->wire) + WIRE_LEAD / 8, frame + 1,
                static_cast<size_t>(length - 2));
    f->nwire = 8 * (length - 2);
}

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

// Records the dropped bits of the run of ones that starts at wire position s:
// the sixth bit of every six, the zero behind the run included.
void record_drops(received_frame *f, int32_t s) {
    int32_t run = 0;
    for (int32_t ones = 64; ones == 64; run += ones) {
        ones = std::countr_one(wire_bits(f, s + run));
    }
    for (int32_t p = s + STUFF_RUN; p <= s + run && p < f->nwire; p += RUN_CYCLE) {
        f->drops[f->ndrops++] = p;
    }
}

// The flips of a block that may change the stuffing (x holds the block's
// wire bits with BLOCK_LEAD bits of context on either side), but for the
// dropped bits, whose flip changes nothing, and the start pattern's bits.
uint64_t block_restuff(const received_frame *f, int32_t q, uint64_t x, uint64_t dropped) {
    uint64_t hot = restuff_candidates(x) & ~dropped;
    int32_t first = FIRST_WIRE_BIT - q;
    if (first > 0) {
        hot &= first >= 64 ? 0 : ~uint64_t{0} << first;
    }
    int32_t end = f->nwire - q;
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
void unstuff_from_drops(received_frame *f) {
    static_assert(std::endian::native == std::endian::little);
    std::memset(f->body, 0, sizeof f->body);
    int32_t words = (f->nwire - f->ndrops + 63) / 64;
    const int32_t *drop = f->drops;  // ends in INT32_MAX
    int32_t w = 0;                   // the wire bit that the word starts at
    for (int32_t k = 0; k < words; k++) {
        uint64_t bits = wire_bits(f, w);
        int32_t end = w + 64;  // the wire bit behind the word's last one
        for (; *drop < end; drop++, end++) {
            uint64_t below = low_bits(*drop - (end - 64));
            bits = (bits & below) | ((bits >> 1) & ~below) | (wire_bits(f, end) << 63);
        }
        std::memcpy(f->body + 8 * k, &bits, sizeof bits);
        w = end;
    }
}

// The scan for wires that hold a run of eleven or more ones, which only noise
// makes: the dropped bits are counted along each run of five or more ones.
void scan_wire_with_long_runs(received_frame *f) {
    f->ndrops = 0;
    for (int32_t q = 0; q < f->nwire; q += BLOCK) {
        uint64_t x = block_word(f, q);
        uint64_t five = x & (x >> 1) & (x >> 2) & (x >> 3) & (x >> 4);
        uint64_t starts = ((five & ~(x << 1)) >> BLOCK_LEAD) & BLOCK_MASK;
        for (; starts != 0; starts &= starts - 1) {
            record_drops(f, q + std::countr_zero(starts));
        }
    }
    f->drops[f->ndrops] = INT32_MAX;
    int32_t blocks = (f->nwire + BLOCK - 1) / BLOCK;
    std::fill(f->dropped, f->dropped + blocks, 0);
    for (int32_t k = 0; k < f->ndrops; k++) {
        f->dropped[f->drops[k] / BLOCK] |= uint64_t{1} << (f->drops[k] % BLOCK);
    }
    for (int32_t block = 0; block < blocks; block++) {
        int32_t q = block * BLOCK;
        f->restuff[block] = block_restuff(f, q, block_word(f, q), f->dropped[block]);
    }
}

// One pass over the wire: the dropped bits, the body (the wire without them,
// as the unstuffer writes it, zeros behind it) and the flips that may change
// the stuffing. Where no run reaches eleven ones, a bit is dropped exactly
// when five ones lie right in front of it and a zero in front of them (a zero
// read or dropped: the count starts again either way), which a block's word
// shows for all its bits at once.
void scan_wire(received_frame *f) {
    static_assert(std::endian::native == std::endian::little);
    std::memset(f->body, 0, sizeof f->body);
    int32_t blocks = (f->nwire + BLOCK - 1) / BLOCK;
    int32_t ndrops = 0;
    int32_t out = 0;  // body bits written
    uint64_t eleven = 0;
    for (int32_t block = 0; block < blocks; block++) {
        int32_t q = block * BLOCK;
        uint64_t x = block_word(f, q);
        uint64_t five = x & (x >> 1) & (x >> 2) & (x >> 3) & (x >> 4);
        eleven |= five & (five >> 5) & (x >> 10);
        uint64_t dropped = (((five << STUFF_RUN) & ~(x << RUN_CYCLE)) >> BLOCK_LEAD) & BLOCK_MASK;
        // Only the last block reaches beyond the wire, and only the first
        // holds the start pattern.
        int32_t end = BLOCK;
        uint64_t hot = restuff_candidates(x);
        if (block == blocks - 1 || block == 0) [[unlikely]] {
            end = std::min(f->nwire - q, BLOCK);
            dropped &= low_bits(end);
            hot &= low_bits(end);
            int32_t first = FIRST_WIRE_BIT - q;
            hot &= first > 0 ? ~low_bits(first) : ~uint64_t{0};
        }
        f->dropped[block] = dropped;
        f->restuff[block] = hot & ~dropped;
        // The block's body bits: its wire bits without the dropped ones. The
        // first is taken out without a branch, since whether a block holds
        // one is hard to predict: a missing one stands at bit 63, above the
        // block, where taking it out changes nothing.
        uint64_t bits = (x >> BLOCK_LEAD) & low_bits(end);
        constexpr uint64_t NONE = uint64_t{1} << 63;
        int32_t t0 = std::countr_zero(dropped | NONE);
        dropped &= dropped - 1;
        int32_t gone = static_cast<int32_t>(t0 < 63);
        f->drops[ndrops] = q + t0;
        ndrops += gone;
        uint64_t below = (uint64_t{1} << t0) - 1;
        bits = (bits & below) | ((bits >> 1) & ~below);
        for (; dropped != 0; dropped &= dropped - 1, gone++) {
            int32_t t = std::countr_zero(dropped);
            f->drops[ndrops++] = q + t;
            below = (uint64_t{1} << (t - gone)) - 1;
            bits = (bits & below) | ((bits >> 1) & ~below);
        }
        int32_t kept = end - gone;
        uint64_t word = load_word(f->body + out / 8) | (bits << (out % 8));
        std::memcpy(f->body + out / 8, &word, sizeof word);
        out += kept;
    }
    f->ndrops = ndrops;
    f->drops[ndrops] = INT32_MAX;
    if (eleven != 0) {
        scan_wire_with_long_runs(f);
        unstuff_from_drops(f);
    }
    f->body_bits = f->nwire - f->ndrops;
    for (int32_t shift = 0; shift < 3; shift++) {
        f->nbytes[shift] = (f->body_bits + shift - 1) / 8;
        f->shift_accepted[shift] = f->nbytes[shift] >= BODY_MIN && f->nbytes[shift] <= BODY_MAX;
    }
}

// Whole body bytes of a body that lost (shift 0), kept (1) or gained (2) a bit.
inline int32_t shifted_bytes(const received_frame *f, int32_t shift) {
    return f->nbytes[shift];
}

// The effect on the syndrome of a body of n bytes of flipping its bit y.
inline uint16_t effect_of(int32_t n, int32_t y) {
    return EFFECT_AT[EFFECT_ZERO + 8 * (n - 2) - 1 - (y ^ 7)];
}

// The register before a byte, from the register after it: the low byte of
// CRC_BYTE[k] names k, so entry v holds that k in its high byte and the high
// byte of CRC_BYTE[k] in its low one, and the register before the byte d is
// STEP_BACK[low byte after] ^ (high byte after) ^ (d << 8).
constexpr std::array<uint16_t, 256> make_steps_back() {
    std::array<uint16_t, 256> back{};
    for (int32_t k = 0; k < 256; k++) {
        back[CRC_BYTE[k] & 0xFF] = static_cast<uint16_t>((k << 8) | (CRC_BYTE[k] >> 8));
    }
    return back;
}

constexpr auto STEP_BACK = make_steps_back();

constexpr uint16_t crc_step_back(uint16_t reg, uint8_t byte) {
    return static_cast<uint16_t>(STEP_BACK[reg & 0xFF] ^ (reg >> 8) ^ (byte << 8));
}
static_assert(crc_step_back(crc_step(0x1234, 0x56), 0x56) == 0x1234 &&
              crc_step_back(crc_step(0xFFFF, 0xA5), 0xA5) == 0xFFFF);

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

constexpr auto TWO_STEPS_BACK_LOW = make_two_steps_back(0);
constexpr auto TWO_STEPS_BACK_HIGH = make_two_steps_back(1);
static_assert((TWO_STEPS_BACK_HIGH[0x12] ^ TWO_STEPS_BACK_LOW[0x34] ^ 0xA55A) ==
              crc_step_back(crc_step_back(0x1234, 0x5A), 0xA5));

// The received body moved by -1 and +1 bits (shift 0 and 2: bit y takes body
// bit y - shift + 1), and what a flip that ends in a moved body must give.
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
    const uint8_t *b = f->body;
    uint8_t *s0 = f->shifted[0];
    uint8_t *s2 = f->shifted[2];
    int32_t n0 = shifted_bytes(f, 0);  // u - 1 or u
    int32_t n2 = shifted_bytes(f, 2);  // u or u + 1
    // Eight bytes a step; the body has zeros behind it to read.
    uint64_t carry = 0;
    for (int32_t k = 0; k < n2 + 8; k += 8) {
        uint64_t w = load_word(b + k);
        uint64_t lower = (w >> 1) | (static_cast<uint64_t>(b[k + 8]) << 63);
        uint64_t higher = (w << 1) | carry;
        carry = w >> 63;
        std::memcpy(s0 + k, &lower, sizeof lower);
        std::memcpy(s2 + k, &higher, sizeof higher);
        uint64_t off0 = w ^ lower;
        uint64_t off2 = w ^ higher;
        std::memcpy(f->moved_off[0] + k, &off0, sizeof off0);
        std::memcpy(f->moved_off[2] + k, &off2, sizeof off2);
    }
    const uint8_t *x0 = f->moved_off[0];
    const uint8_t *x2 = f->moved_off[2];
    // The computed check of the received body's first u - 2 bytes, and of
    // one byte fewer or more.
    int32_t u = f->u;
    auto computed = static_cast<uint16_t>(f->syndrome ^ b[u - 2] ^ (b[u - 1] << 8));
    uint16_t r0 = n0 < u ? crc_step_back(computed, b[u - 3]) : computed;
    uint16_t r2 = n2 > u ? crc_step(computed, b[u - 2]) : computed;
    r0 = static_cast<uint16_t>(r0 ^ s0[n0 - 2] ^ (s0[n0 - 1] << 8));
    r2 = static_cast<uint16_t>(r2 ^ s2[n2 - 2] ^ (s2[n2 - 1] << 8));
    uint16_t *local0 = f->local[0];
    uint16_t *local2 = f->local[2];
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
    int32_t drop = STUFF_RUN - c;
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
                                 int32_t ones_lo, int32_t ones_hi, int32_t shift) {
    const uint8_t *moved = f->shifted[shift];
    int32_t n = shifted_bytes(f, shift);
    int32_t k = std::min(start / 8, n - 2);
    int32_t end = start + count;
    uint16_t syndrome = f->local[shift][k];
    if (n - 2 - k <= 4) {  // near the check sequence, where most such windows lie
        for (int32_t m = n - 2 - k; m > 0; m--) {
            syndrome = crc_step(syndrome, 0);
        }
    } else {
        syndrome = times(syndrome, BYTE_STEPS[n - 2 - k]);
    }
    for (int32_t y = 8 * k; y < end; y += 64) {
        uint64_t flipped = (load_word(f->body + y / 8) & bits_between(y, y, start)) |
                           bits_between(y, ones_lo, ones_hi);
        uint64_t diff = (flipped ^ load_word(moved + y / 8)) & bits_between(y, y, end);
        for (; diff != 0; diff &= diff - 1) {
            syndrome ^= effect_of(n, y + std::countr_zero(diff));
        }
    }
    return syndrome == 0;
}

// What the flip of a bit does to the stretch up to the next zero: the bits
// written after it, those that changed when as many are written as before,
// and the shift index (0, 1, 2: the body lost, kept or gained a bit).
struct flip_window {
    window_out now;
    uint64_t changed;
    int32_t shift;
};

constexpr flip_window window_of_flip(int32_t state, bool bit, int32_t run, bool zero) {
    window_out was = unstuff_window(state, bit, run, zero);
    window_out now = unstuff_window(state, !bit, run, zero);
    return {now, was.bits ^ now.bits, now.count - was.count + 1};
}

// The flip windows of the short runs that real frames hold, by state (0 to
// 4), bit, run (below SHORT_RUN) and closing zero.
constexpr int32_t SHORT_RUN = 16;

constexpr int32_t flip_window_index(int32_t state, bool bit, int32_t run, bool zero) {
    return ((state * 2 + (bit ? 1 : 0)) * SHORT_RUN + run) * 2 + (zero ? 1 : 0);
}

constexpr std::array<flip_window, STUFF_RUN * 2 * SHORT_RUN * 2> make_flip_windows() {
    std::array<flip_window, STUFF_RUN * 2 * SHORT_RUN * 2> table{};
    for (int32_t state = 0; state < STUFF_RUN; state++) {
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
constexpr int32_t CONTEXT_BEFORE = STUFF_RUN;
constexpr int32_t CONTEXT_AFTER = STUFF_RUN + 1;
constexpr int32_t CONTEXT_BITS = CONTEXT_BEFORE + 1 + CONTEXT_AFTER;

// How a flip is judged: from its window in the table (same length, or ending
// in a moved body), or from the wire itself (a context that does not settle
// it, or a window that changes the body's length by more than a bit).
enum : uint8_t { CONTEXT_SLOW, CONTEXT_SAME, CONTEXT_MOVED };

// kind; shift (0 or 2) for CONTEXT_MOVED; bits: the changed body bits for
// CONTEXT_SAME, the window's bits for CONTEXT_MOVED; count: the window's length.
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
    if (w.shift == 1) {
        return {CONTEXT_SAME, 1, static_cast<uint8_t>(w.changed), 0};
    }
    if (w.shift == 0 || w.shift == 2) {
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
// the body moved by the shift (see prepare_shift).
bool shifted_flip_matches(received_frame *f, int32_t start, window_out now, int32_t shift) {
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
    uint64_t moved_word = load_word(moved + byte);
    uint64_t below = (uint64_t{1} << off) - 1;
    uint64_t in_window = ((uint64_t{1} << now.count) - 1) << off;
    uint64_t diff = ((load_word(f->body + byte) ^ moved_word) & below) |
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
        syndrome ^= effect_of(f->u, start + std::countr_zero(changed));
    }
    return syndrome == 0;
}

// The unstuffer's state in front of a bit with k ones right in front of it
// (entry k): the ones counted, 0 to 4; DROPPED_BIT when it drops the bit;
// LONG_RUN for 64, a run that was not counted to its start.
constexpr int32_t DROPPED_BIT = STUFF_RUN;
constexpr int32_t LONG_RUN = STUFF_RUN + 1;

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

// Ones right in front of wire bit i, and right behind it, however many.
int32_t ones_before(const received_frame *f, int32_t i) {
    int32_t k = 0;
    for (int32_t c = 64; c == 64; k += c) {
        c = std::countl_one(wire_bits(f, i - k - 64));
    }
    return k;
}

int32_t ones_after(const received_frame *f, int32_t i) {
    int32_t k = 0;
    for (int32_t c = 64; c == 64; k += c) {
        c = std::countr_one(wire_bits(f, i + 1 + k));
    }
    return k;
}

// Judges a flip next to a run of ones too long for the window tables and
// words, from the shape of its window, a word of bits at a time: such runs
// are in no stuffed body, only in noise. 1: its check may match; 0: it cannot
// count.
int32_t long_flip_may_count(received_frame *f, hot_bit h) {
    int32_t state = ones_before(f, h.i) % RUN_CYCLE;
    if (state == DROPPED_BIT) {
        return 0;
    }
    int32_t run = ones_after(f, h.i);
    bool zero = h.i + 1 + run < f->nwire;
    window_shape was = shape_of_window(state, h.bit, run, zero);
    window_shape now = shape_of_window(state, !h.bit, run, zero);
    int32_t shift = window_length(now) - window_length(was) + 1;
    int32_t start = h.i - h.drops_before;
    if (shift == 1) {
        // The ones of the two windows, [a, a + was.ones) and [b, b + now.ones),
        // differ only at their two ends.
        int32_t a = start + (was.lead_zero ? 1 : 0);
        int32_t b = start + (now.lead_zero ? 1 : 0);
        uint16_t syndrome = f->syndrome;
        for (int32_t y = std::min(a, b); y < std::max(a, b); y++) {
            syndrome ^= effect_of(f->u, y);
        }
        for (int32_t y = std::min(a + was.ones, b + now.ones);
             y < std::max(a + was.ones, b + now.ones); y++) {
            syndrome ^= effect_of(f->u, y);
        }
        return syndrome == 0 ? 1 : 0;
    }
    if (shift != 0 && shift != 2) {
        return 1;
    }
    if (!f->shift_accepted[shift]) {
        return 0;
    }
    int32_t ones_lo = start + (now.lead_zero ? 1 : 0);
    return moved_flip_matches_by_words(f, start, window_length(now), ones_lo, ones_lo + now.ones,
                                       shift)
               ? 1
               : 0;
}

// Judges the flip of a wire bit that may change the stuffing. 1: its check
// may match, or its window is too long to judge here (decode it in full); 0:
// it cannot count.
int32_t restuffed_flip_may_count(received_frame *f, hot_bit h) {
    int32_t state = STATE_AFTER_ONES[h.ones];
    if (state == DROPPED_BIT) {
        return 0;  // the unstuffer never reads it
    }
    if (state == LONG_RUN || h.run > WINDOW_MAX) {
        return long_flip_may_count(f, h);
    }
    bool zero = h.i + 1 + h.run < f->nwire;
    flip_window long_window;
    const flip_window *w = &long_window;
    if (h.run < SHORT_RUN) {
        w = &FLIP_WINDOWS[flip_window_index(state, h.bit, h.run, zero)];
    } else {
        long_window = window_of_flip(state, h.bit, h.run, zero);
    }
    int32_t start = h.i - h.drops_before;
    if (w->shift == 1) {
        return same_length_flip_matches(f, start, w->changed) ? 1 : 0;
    }
    if (w->shift != 0 && w->shift != 2) {
        return 1;
    }
    if (!f->shift_accepted[w->shift]) {
        return 0;
    }
    return shifted_flip_matches(f, start, w->now, w->shift) ? 1 : 0;
}

// The wire position of body bit j: every dropped bit up to it moves it on.
int32_t wire_of_body_bit(const received_frame *f, int32_t j) {
    int32_t w = j;
    for (int32_t k = 0; k < f->ndrops && f->drops[k] <= w; k++) {
        w++;
    }
    return w;
}

// A flip to judge in full: its wire position, and the one body bit it flips
// when it surely leaves the stuffing as it was (-1: decode it again).
struct flip {
    int32_t wire;
    int32_t body_bit;
};

// True when a flip of wire bit w may change the stuffing (see scan_wire).
bool may_restuff(const received_frame *f, int32_t w) {
    return ((f->restuff[w / BLOCK] >> (w % BLOCK)) & 1) != 0;
}

// Adds the flips that leave the stuffing as it was and flip the one body bit
// that the syndrome asks for: a message bit whose effect is the syndrome, or a
// bit of the received check sequence when the syndrome is a single bit. A
// flip that may change the stuffing is left to add_restuffed_flips.
[[gnu::noinline]] int32_t add_plain_flips(const received_frame *f, flip *flips) {
    int32_t n = 0;
    int32_t crc_bits = 8 * (f->u - 2);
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
        int32_t w = wire_of_body_bit(f, body_bits[k]);
        if (w >= FIRST_WIRE_BIT && w < f->nwire && !may_restuff(f, w)) {
            flips[n++] = {w, body_bits[k]};
        }
    }
    return n;
}

// The effect of body bit p (below 16) of two bytes, seen from the first.
constexpr std::array<uint16_t, 16> make_single_bit_effects() {
    std::array<uint16_t, 16> effect{};
    for (int32_t p = 0; p < 16; p++) {
        effect[p] = LOCAL_EFFECT[p >> 3][1 << (p & 7)];
    }
    return effect;
}

constexpr auto SINGLE_BIT_EFFECT = make_single_bit_effects();

// The context of the first one of a run of exactly five ones on the wire: a
// zero in front of it, four ones and a zero behind it (bits 4 to 10).
constexpr uint32_t RUN_OF_FIVE_MASK = 0x7F << (CONTEXT_BEFORE - 1);
constexpr uint32_t RUN_OF_FIVE = 0x3E << (CONTEXT_BEFORE - 1);
static_assert(CONTEXT_FLIPS[RUN_OF_FIVE].kind == CONTEXT_MOVED &&
              CONTEXT_FLIPS[RUN_OF_FIVE].shift == 2);

// The flip of wire bit i, body bit start, judged from the wire itself: its
// context does not settle it, or it lies too near the end of the wire.
[[gnu::noinline]] int32_t judge_from_wire(received_frame *f, int32_t i, int32_t start) {
    hot_bit h;
    h.i = i;
    h.bit = ((wire_bits(f, i) & 1) != 0);
    h.ones = std::min(ones_before(f, i), 64);
    h.run = ones_after(f, i);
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
inline uint32_t window_difference(const received_frame *f, uint32_t shift, uint32_t start,
                                  uint32_t bits, uint32_t count) {
    uint32_t byte = start >> 3;
    uint32_t off = start & 7;
    return (two_bytes(f->body, byte) & LOW_MASK[off]) ^
           (two_bytes(f->shifted[shift], byte) & LOW_MASK[off + count]) ^ (bits << off);
}

// The effect of two bytes of differences, seen from the first.
inline uint16_t two_byte_effect(uint32_t diff) {
    return static_cast<uint16_t>(LOCAL_EFFECT[0][diff & 0xFF] ^ LOCAL_EFFECT[1][diff >> 8]);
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
    auto wanted = static_cast<uint16_t>(two_byte_effect(window_difference(f, 2, start, 0x1F, 6)) ^
                                        f->local[2][start >> 3]);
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

// How the flip of a context is checked, in one byte: MOVED_FLIP + shift for
// a window that ends in a moved body, SAME_FLIP for one that keeps the
// length, RUN_FLIP for the first one of a run of exactly five, SLOW_FLIP
// when the context does not settle it. LATE_MOVED_FLIP is no entry: it marks
// a window ending in a moved body that comes too near the check sequence for
// the two-byte check.
enum : uint8_t {
    MOVED_FLIP,
    SAME_FLIP = 1,
    MOVED_GAINED_FLIP = 2,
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
        uint32_t check = static_cast<uint32_t>(MOVED_FLIP) + f.shift;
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
    int32_t next_drop = f->drops[0];
    int32_t last_settled = f->nwire - 1 - CONTEXT_AFTER;  // the zero behind lies in the wire
    const int32_t last_byte[3] = {f->shift_accepted[0] ? shifted_bytes(f, 0) - 4 : -1, 0,
                                  f->shift_accepted[2] ? shifted_bytes(f, 2) - 4 : -1};
    int32_t blocks = (f->nwire + BLOCK - 1) / BLOCK;
    for (int32_t block = 0; block < blocks; block++) {
        uint64_t hot = f->restuff[block];
        if (hot == 0) {
            continue;
        }
        int32_t q = block * BLOCK;
        uint64_t x = block_word(f, q) >> (BLOCK_LEAD - CONTEXT_BEFORE);
        for (; hot != 0; hot &= hot - 1) {
            int32_t t = std::countr_zero(hot);
            int32_t i = q + t;
            while (next_drop < i) {
                next_drop = f->drops[++drops_before];
            }
            auto start = static_cast<uint32_t>(i - drops_before);
            auto context = static_cast<uint32_t>(x >> t) & ((1u << CONTEXT_BITS) - 1);
            uint32_t entry = CONTEXT_CHECK[context];
            uint32_t check = entry >> 12;
            if (i > last_settled) {
                check = SLOW_FLIP;
            }
            if (check == RUN_FLIP) {
                if (t + 4 < BLOCK && static_cast<int32_t>(start >> 3) <= last_byte[2]) {
                    runs->first[nruns++] = {i, start, context};
                    hot &= ~(uint64_t{0x1E} << t);  // the loop clears bit t
                    continue;
                }
                check = MOVED_GAINED_FLIP;
            }
            if (check == MOVED_FLIP || check == MOVED_GAINED_FLIP) {
                uint32_t byte = start >> 3;
                if (static_cast<int32_t>(byte) <= last_byte[check]) {
                    // The difference to the moved body in the two bytes from
                    // the window's byte must have the effect that byte's
                    // register asks for.
                    uint32_t diff =
                        window_difference(f, check, start, entry & 0xFF, (entry >> 8) & 15);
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
                may_count = f->shift_accepted[c.shift] &&
                            shifted_flip_matches(f, static_cast<int32_t>(start), {c.bits, c.count},
                                                 c.shift);
            } else {
                may_count = judge_from_wire(f, i, static_cast<int32_t>(start)) != 0;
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

// What a repaired frame delivers: body length, source callsign characters,
// payload and trailer bytes.
struct frame_content {
    int32_t u;
    uint8_t callsign[6];
    uint8_t rest[BODY_MAX];
};

bool same_content(const frame_content *a, const frame_content *b) {
    return a->u == b->u && std::memcmp(a->callsign, b->callsign, 6) == 0 &&
           std::memcmp(a->rest, b->rest, static_cast<size_t>(a->u - AX25_HEADER_LEN - 2)) == 0;
}

// True when the header fields that every frame of the link carries are
// intact: destination callsign, control 0x03 and protocol identifier 0xF0.
bool link_header_intact(const uint8_t *body) {
    return std::memcmp(body, AX25_FRAME_HEADER, 6) == 0 && body[14] == AX25_FRAME_HEADER[14] &&
           body[15] == AX25_FRAME_HEADER[15];
}

// What a body of u bytes that counts delivers: its length, source callsign
// characters, and everything behind the header but the check sequence.
void take_content(frame_content *c, const uint8_t *body, int32_t u) {
    c->u = u;
    for (int32_t k = 0; k < 6; k++) {
        c->callsign[k] = static_cast<uint8_t>(body[7 + k] >> 1);
    }
    std::memcpy(c->rest, body + AX25_HEADER_LEN, static_cast<size_t>(u - AX25_HEADER_LEN - 2));
}

// Decodes the frame in work (length bytes) as decode_ax25 would and says
// whether it counts as a repair: check sequence matching, body length
// accepted, link header intact. Its content goes to c.
bool frame_counts(const uint8_t *work, int32_t length, frame_content *c) {
    uint8_t body[STUFFED_MAX];
    int32_t u = 0;
    bit_unstuff(body, work + 1, std::min(length - 2, STUFFED_MAX), &u);
    if (u < BODY_MIN || u > BODY_MAX) {
        return false;
    }
    uint16_t received = static_cast<uint16_t>(body[u - 2] | (body[u - 1] << 8));
    if (crc(body, u - 2) != received || !link_header_intact(body)) {
        return false;
    }
    take_content(c, body, u);
    return true;
}

// frame_counts for the frame in work with wire bit w flipped; work is left
// as it was.
bool flip_counts(uint8_t *work, int32_t length, int32_t w, frame_content *c) {
    uint8_t mask = static_cast<uint8_t>(1u << (w % 8));
    work[1 + w / 8] ^= mask;
    bool counts = frame_counts(work, length, c);
    work[1 + w / 8] ^= mask;
    return counts;
}

// A flip of body bit j that leaves the stuffing as it was: the body is the
// received one with that bit flipped, and its check matches by choice of j.
// The received body is read where it lies, the one flipped bit applied.
bool plain_flip_counts(const received_frame *f, int32_t j, frame_content *c) {
    uint8_t header[AX25_HEADER_LEN];
    std::memcpy(header, f->body, sizeof header);
    auto mask = static_cast<uint8_t>(1u << (j % 8));
    if (j / 8 < AX25_HEADER_LEN) {
        header[j / 8] ^= mask;
    }
    if (!link_header_intact(header)) {
        return false;
    }
    c->u = f->u;
    for (int32_t k = 0; k < 6; k++) {
        c->callsign[k] = static_cast<uint8_t>(header[7 + k] >> 1);
    }
    std::memcpy(c->rest, f->body + AX25_HEADER_LEN,
                static_cast<size_t>(f->u - AX25_HEADER_LEN - 2));
    if (j / 8 >= AX25_HEADER_LEN && j / 8 < f->u - 2) {
        c->rest[j / 8 - AX25_HEADER_LEN] ^= mask;
    }
    return true;
}

// Judges each flip in ascending order and applies the uniqueness rule; content
// holds what the first flip that counts gives.
[[gnu::noinline]] int32_t settle(const received_frame *f, const uint8_t *frame, int32_t length,
                                 flip *flips, int32_t n, uint8_t *repaired, int32_t *bit,
                                 frame_content *content) {
    if (n > 1) {
        std::sort(flips, flips + n, [](const flip &a, const flip &b) { return a.wire < b.wire; });
    }
    // A copy of the frame to flip bits in, for the flips decoded in full.
    uint8_t work[STUFFED_MAX + 2];
    if (std::any_of(flips, flips + n, [](const flip &a) { return a.body_bit < 0; })) {
        std::memcpy(work, frame, static_cast<size_t>(length));
    }
    frame_content other;
    int32_t found = -1;
    for (int32_t k = 0; k < n; k++) {
        frame_content *c = found < 0 ? content : &other;
        bool counts = flips[k].body_bit >= 0 ? plain_flip_counts(f, flips[k].body_bit, c)
                                             : flip_counts(work, length, flips[k].wire, c);
        if (!counts) {
            continue;
        }
        if (found < 0) {
            found = flips[k].wire;
        } else if (!same_content(content, &other)) {
            return REPAIR_AMBIGUOUS;
        }
    }
    if (found < 0) {
        return REPAIR_NO_CANDIDATE;
    }
    std::memcpy(repaired, frame, static_cast<size_t>(length));
    repaired[1 + found / 8] ^= static_cast<uint8_t>(1u << (found % 8));
    *bit = found + 8;
    return REPAIR_DONE;
}

// The content that counted is the repaired frame's body without its header
// and check sequence, which is what decode_ax25 takes apart.
void deliver_content(repaired_content *content, const frame_content *c) {
    int32_t n = c->u - AX25_HEADER_LEN - AX25_TAIL_LEN;
    std::memcpy(content->payload, c->rest, static_cast<size_t>(n));
    content->payload_len = n;
    content->rssi = c->rest[n];
    content->hferr = c->rest[n + 1];
    std::memcpy(content->callsign, c->callsign, sizeof content->callsign);
}

// True when byte k of a frame may be a closing flag that one flipped bit
// hid: it is one bit away from a flag. The bytes between it and the flag the
// finder took are then the gap in front of the next frame.
inline bool may_hide_flag(const uint8_t *frame, int32_t k) {
    uint32_t diff = frame[k] ^ AX25_FLAG;
    return diff != 0 && (diff & (diff - 1)) == 0;
}

// The body a frame cut at byte k gives, as decode_ax25 takes it: the
// received body's bits from the wire in front of the cut, so its whole bytes.
// drops_before counts the dropped bits in front of the cut, the cuts coming
// in ascending order.
int32_t cut_body_bytes(const received_frame *f, int32_t k, int32_t *drops_before) {
    int32_t wire = 8 * (k - 1);
    while (f->drops[*drops_before] < wire) {
        ++*drops_before;
    }
    return (wire - *drops_before) / 8;
}

// The frame cut at each byte that may hide its closing flag, judged as a
// flip is, with the uniqueness rule across the cuts. A cut frame's body is
// the start of the received one, so each cut is judged from the received
// body's register after each byte, run once as far as the cuts need.
// Results and outputs as repair_ax25_frame's, with c for the content.
int32_t cut_at_hidden_flag(const received_frame *f, uint8_t *repaired, int32_t *bit,
                           int32_t *repaired_length, frame_content *c, const uint8_t *frame,
                           int32_t length) {
    uint16_t reg[BODY_MAX];  // reg[m]: the register after m body bytes
    reg[0] = 0xFFFF;
    int32_t known = 0;
    int32_t drops_before = 0;
    frame_content other;
    int32_t found = -1;
    for (int32_t k = 3; k < length - 1; k++) {  // behind the start pattern
        if (!may_hide_flag(frame, k)) {
            continue;
        }
        int32_t u = cut_body_bytes(f, k, &drops_before);
        if (u < BODY_MIN || u > BODY_MAX) {
            continue;
        }
        for (; known < u - 2; known++) {
            reg[known + 1] = crc_step(reg[known], f->body[known]);
        }
        const uint8_t *b = f->body;
        if (reg[u - 2] != (b[u - 2] | (b[u - 1] << 8)) || !link_header_intact(b)) {
            continue;
        }
        take_content(found < 0 ? c : &other, b, u);
        if (found < 0) {
            found = k;
        } else if (!same_content(c, &other)) {
            return REPAIR_AMBIGUOUS;
        }
    }
    if (found < 0) {
        return REPAIR_NO_CANDIDATE;
    }
    std::memcpy(repaired, frame, static_cast<size_t>(found));
    repaired[found] = AX25_FLAG;
    *bit = 8 * found + std::countr_zero(static_cast<uint32_t>(frame[found] ^ AX25_FLAG));
    *repaired_length = found + 1;
    return REPAIR_DONE;
}

// The search proper: repair_ax25's results, and on REPAIR_DONE the content
// of the flip that counted first. With repaired_length, the cuts at a hidden
// closing flag are tried when no flip counts, and *repaired_length is the
// length of the repaired frame.
int32_t search_repair(uint8_t *repaired, int32_t *bit, frame_content *content, const uint8_t *frame,
                      int32_t length, int32_t *repaired_length) {
    if (length - 2 < 1 || length - 2 > STUFFED_MAX) {
        return REPAIR_NOT_NEEDED;
    }
    received_frame f;
    load_wire(&f, frame, length);
    scan_wire(&f);
    f.u = f.body_bits / 8;  // whole bytes, as decode_ax25 counts them
    if (f.u < BODY_MIN || f.u > BODY_MAX) {
        return REPAIR_NOT_NEEDED;
    }
    uint16_t received = static_cast<uint16_t>(f.body[f.u - 2] | (f.body[f.u - 1] << 8));
    f.syndrome = static_cast<uint16_t>(crc(f.body, f.u - 2) ^ received);
    if (f.syndrome == 0) {
        return REPAIR_NOT_NEEDED;
    }
    flip flips[WIRE_MAX + 2];
    int32_t n = add_plain_flips(&f, flips);
    n += add_restuffed_flips(&f, flips + n);
    int32_t r = settle(&f, frame, length, flips, n, repaired, bit, content);
    if (repaired_length != nullptr) {
        *repaired_length = length;
        if (r == REPAIR_NO_CANDIDATE) {
            r = cut_at_hidden_flag(&f, repaired, bit, repaired_length, content, frame, length);
        }
    }
    return r;
}

// search_repair, and on REPAIR_DONE the content as decode_ax25 gives it.
int32_t search_and_deliver(uint8_t *repaired, int32_t *bit, repaired_content *content,
                           const uint8_t *frame, int32_t length, int32_t *repaired_length) {
    frame_content c;
    int32_t r = search_repair(repaired, bit, &c, frame, length, repaired_length);
    if (r == REPAIR_DONE) {
        deliver_content(content, &c);
    }
    return r;
}

}  // namespace

// The received body is unstuffed once; its syndrome names the flips that keep
// the stuffing, and the flips that may change it are judged on the few bytes
// they touch. Only the flips that survive are decoded in full.
int32_t repair_ax25(uint8_t *repaired, int32_t *bit, const uint8_t *frame, int32_t length) {
    frame_content content;
    return search_repair(repaired, bit, &content, frame, length, nullptr);
}

int32_t repair_ax25_content(uint8_t *repaired, int32_t *bit, repaired_content *content,
                            const uint8_t *frame, int32_t length) {
    return search_and_deliver(repaired, bit, content, frame, length, nullptr);
}

// The cuts are tried only when no flip inside the frame counts: a frame that
// a flip repairs is nearly always one whose closing flag arrived.
int32_t repair_ax25_frame(uint8_t *repaired, int32_t *repaired_length, int32_t *bit,
                          repaired_content *content, const uint8_t *frame, int32_t length) {
    return search_and_deliver(repaired, bit, content, frame, length, repaired_length);
}

// The frame decoded with its start pattern restored must match as it is:
// a second flipped bit would be a repair of two.
int32_t repair_ax25_start(uint8_t *repaired, repaired_content *content, const uint8_t *frame,
                          int32_t length, int32_t start_bit) {
    if (length < 4 || length > AX25_FRAME_BUFFER_SIZE || start_bit < 0 ||
        start_bit >= REPAIR_FIRST_BIT) {
        return REPAIR_NO_CANDIDATE;
    }
    std::memcpy(repaired, frame, static_cast<size_t>(length));
    repaired[start_bit / 8] ^= static_cast<uint8_t>(1u << (start_bit % 8));
    frame_content c;
    if (!frame_counts(repaired, length, &c)) {
        return REPAIR_NO_CANDIDATE;
    }
    deliver_content(content, &c);
    return REPAIR_DONE;
}
