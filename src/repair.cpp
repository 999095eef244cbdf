// Single-bit repair of received frames; see repair.h.
//
// Trying every flip with a full unstuff and check costs about a thousand
// decodes per frame. The search here costs a few: each flip is first judged by
// what it does to the check, and only the flips whose check can match are
// decoded in full and held to the rules of repair.h.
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
// behind that point the body is the received one shifted by one bit or not at
// all. For each of the three shifts the register that the rest of the message
// must meet is worked backwards once per frame, so such a flip costs a few
// register steps over the bytes that it changes.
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

// Wire positions are scanned in blocks of 56, each read as one word with four
// bits of context on either side.
constexpr int32_t BLOCK = 56;
constexpr int32_t BLOCKS_MAX = WIRE_MAX / BLOCK + 1;
constexpr uint64_t BLOCK_MASK = (uint64_t{1} << BLOCK) - 1;
// A flip whose stuffing change reaches further than this along a run of ones
// is decoded in full instead; only runs that no stuffed body holds are so long.
constexpr int32_t WINDOW_MAX = 48;

constexpr uint16_t CRC_POLY = 0x1021;
constexpr uint16_t CRC_INIT = 0xFFFF;
// Message bits of the longest body's check: everything but the check sequence.
constexpr int32_t CRC_BITS_MAX = 8 * (BODY_MAX - 2);

// Entry d is x^(16 + d) mod P: the change of the register when the message
// bit d places before the last one processed is flipped.
constexpr std::array<uint16_t, CRC_BITS_MAX> make_bit_effects() {
    std::array<uint16_t, CRC_BITS_MAX> effect{};
    uint16_t r = CRC_POLY;  // x^16 mod P
    for (int32_t d = 0; d < CRC_BITS_MAX; d++) {
        effect[d] = r;
        r = static_cast<uint16_t>((r << 1) ^ ((r & 0x8000) != 0 ? CRC_POLY : 0));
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

// The most-significant-bit-first byte table, built from the bit effects:
// byte k entering the register changes it by k(x) x^16 mod P.
constexpr std::array<uint16_t, 256> make_byte_effects() {
    std::array<uint16_t, 256> table{};
    for (int32_t k = 0; k < 256; k++) {
        for (int32_t m = 0; m < 8; m++) {
            if (((k >> m) & 1) != 0) {
                table[k] = static_cast<uint16_t>(table[k] ^ BIT_EFFECT[m]);
            }
        }
    }
    return table;
}

constexpr auto CRC_BYTE = make_byte_effects();
static_assert(CRC_BYTE[1] == 0x1021 && CRC_BYTE[255] == 0x1EF0);

// The low byte of a table entry names its index, so a register step can be
// undone: entry k is the one whose low byte the register shows.
constexpr std::array<uint8_t, 256> make_step_inverse() {
    std::array<uint8_t, 256> inverse{};
    for (int32_t k = 0; k < 256; k++) {
        inverse[CRC_BYTE[k] & 0xFF] = static_cast<uint8_t>(k);
    }
    return inverse;
}

constexpr auto CRC_UNSTEP = make_step_inverse();

constexpr bool low_bytes_distinct() {
    for (int32_t k = 0; k < 256; k++) {
        if (CRC_UNSTEP[CRC_BYTE[k] & 0xFF] != k) {
            return false;
        }
    }
    return true;
}
static_assert(low_bytes_distinct());

// The register after one more byte.
inline uint16_t crc_step(uint16_t reg, uint8_t byte) {
    return static_cast<uint16_t>((reg << 8) ^ CRC_BYTE[(reg >> 8) ^ byte]);
}

// The register before byte, given the register after it.
inline uint16_t crc_unstep(uint16_t after, uint8_t byte) {
    uint8_t k = CRC_UNSTEP[after & 0xFF];
    return static_cast<uint16_t>(((k ^ byte) << 8) | ((after >> 8) ^ (CRC_BYTE[k] >> 8)));
}

// The received frame as the search sees it. Shift index 0, 1, 2 stands for a
// body that lost a bit, kept its length or gained one behind a flip.
struct received_frame {
    uint64_t wire[WIRE_WORDS];  // wire bit w at bit WIRE_LEAD + w, zeros around
    int32_t nwire;
    int32_t drops[DROPS_MAX];  // wire positions of the dropped bits, ascending
    int32_t ndrops;
    uint64_t restuff[BLOCKS_MAX];   // per block: flips that may change the stuffing
    uint8_t body[STUFFED_MAX + 8];  // the unstuffed bits, zeros behind them
    int32_t body_bits;
    int32_t u;                            // whole body bytes, as decode_ax25 counts them
    uint16_t fwd[BODY_MAX + 1];           // register before each body byte
    uint8_t shifted[3][STUFFED_MAX + 8];  // the body moved by shift - 1 bits
    uint16_t back[3][BODY_MAX + 1];       // register that the shifted rest must meet
    bool shift_ready[3];
};

// 64 wire bits from position pos on (pos may lie up to 64 before the wire).
inline uint64_t wire_bits(const received_frame *f, int32_t pos) {
    int32_t at = pos + WIRE_LEAD;
    int32_t word = at / 64;
    int32_t bit = at % 64;
    uint64_t lo = f->wire[word] >> bit;
    return bit == 0 ? lo : lo | (f->wire[word + 1] << (64 - bit));
}

// Copies the bits between the flags into the word array.
void load_wire(received_frame *f, const uint8_t *frame, int32_t length) {
    static_assert(std::endian::native == std::endian::little);
    std::memset(f->wire, 0, sizeof f->wire);
    std::memcpy(reinterpret_cast<uint8_t *>(f->wire) + WIRE_LEAD / 8, frame + 1,
                static_cast<size_t>(length - 2));
    f->nwire = 8 * (length - 2);
}

// x holds the bits of positions q - 4 to q + 59. Bit t of the result stands
// for position q + t (t below 56): a flip there may change the stuffing,
// because five neighbouring bits around it are ones but for itself.
uint64_t restuff_candidates(uint64_t x) {
    uint64_t five = x & (x >> 1) & (x >> 2) & (x >> 3) & (x >> 4);
    uint64_t hot = five | (five << 1) | (five << 2) | (five << 3) | (five << 4);
    for (int32_t z = 0; z < STUFF_RUN; z++) {
        uint64_t others = ~(x >> z);
        for (int32_t m = 0; m < STUFF_RUN; m++) {
            if (m != z) {
                others &= x >> m;
            }
        }
        hot |= others << z;
    }
    return (hot >> 4) & BLOCK_MASK;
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

// One pass over the wire: the dropped bits (they follow from the runs of five
// or more ones alone) and the flips that may change the stuffing.
void scan_wire(received_frame *f) {
    f->ndrops = 0;
    for (int32_t q = 0, block = 0; q < f->nwire; q += BLOCK, block++) {
        uint64_t x = wire_bits(f, q - 4);
        uint64_t five = x & (x >> 1) & (x >> 2) & (x >> 3) & (x >> 4);
        uint64_t starts = ((five & ~(x << 1)) >> 4) & BLOCK_MASK;
        for (; starts != 0; starts &= starts - 1) {
            record_drops(f, q + std::countr_zero(starts));
        }
        uint64_t hot = restuff_candidates(x);
        int32_t first = FIRST_WIRE_BIT - q;
        if (first > 0) {
            hot &= first >= 64 ? 0 : ~uint64_t{0} << first;
        }
        int32_t end = f->nwire - q;
        if (end < BLOCK) {
            hot &= (uint64_t{1} << end) - 1;
        }
        f->restuff[block] = hot;
    }
    f->body_bits = f->nwire - f->ndrops;
}

// The register before every body byte, from the initial value on.
void run_forward(received_frame *f) {
    uint16_t reg = CRC_INIT;
    f->fwd[0] = reg;
    for (int32_t b = 0; b < f->u; b++) {
        reg = crc_step(reg, f->body[b]);
        f->fwd[b + 1] = reg;
    }
}

// Whole body bytes of a body that lost (shift 0), kept (1) or gained (2) a bit.
int32_t shifted_bytes(const received_frame *f, int32_t shift) {
    return (f->body_bits + shift - 1) / 8;
}

// The body bytes moved by shift - 1 bits (bit y takes body bit y - shift + 1)
// and, worked backwards from their check sequence, the register that must
// stand before each byte for the rest to match.
void prepare_shift(received_frame *f, int32_t shift) {
    uint8_t *s = f->shifted[shift];
    int32_t n = shifted_bytes(f, shift);
    const uint8_t *b = f->body;
    for (int32_t k = 0; k < n; k++) {
        if (shift == 0) {
            s[k] = static_cast<uint8_t>((b[k] >> 1) | (b[k + 1] << 7));
        } else if (shift == 1) {
            s[k] = b[k];
        } else {
            s[k] = static_cast<uint8_t>((b[k] << 1) | (k > 0 ? b[k - 1] >> 7 : 0));
        }
    }
    uint16_t *back = f->back[shift];
    back[n - 2] = static_cast<uint16_t>(s[n - 2] | (s[n - 1] << 8));
    for (int32_t k = n - 3; k >= 0; k--) {
        back[k] = crc_unstep(back[k + 1], s[k]);
    }
    f->shift_ready[shift] = true;
}

// The bits that the unstuffer writes for a stretch of wire read from state
// ones (0 to 4): the bit first, then run ones, then a zero if there is one.
struct window_out {
    uint64_t bits;
    int32_t count;
};

window_out unstuff_window(int32_t ones, bool first, int32_t run, bool zero) {
    window_out w = {0, 0};
    bool skip = false;
    for (int32_t k = 0; k < run + 2; k++) {
        if (k == run + 1 && !zero) {
            break;
        }
        bool bit = k == 0 ? first : k <= run;
        if (skip) {
            skip = false;
            ones = 0;
            continue;
        }
        ones = bit ? ones + 1 : 0;
        w.bits |= static_cast<uint64_t>(bit) << w.count;
        w.count++;
        if (ones == STUFF_RUN) {
            skip = true;
            ones = 0;
        }
    }
    return w;
}

// A flipped body: the received body up to bit start, the window's bits, then
// the received body moved by the shift.
struct flipped_body {
    int32_t start;
    int32_t end;      // first bit taken from the moved body
    uint64_t window;  // the window's bits, placed from bit start % 8 on
    const uint8_t *moved;
};

// Byte b of a flipped body.
uint8_t flipped_byte(const received_frame *f, const flipped_body *fb, int32_t b) {
    int32_t first = fb->start / 8;
    if (b < first) {
        return f->body[b];
    }
    uint32_t kept = b == first ? f->body[b] & ((1u << (fb->start % 8)) - 1) : 0;
    int32_t over = 8 * (b - first);
    uint32_t window = over < 64 ? static_cast<uint32_t>(fb->window >> over) & 0xFF : 0;
    int32_t from = fb->end - 8 * b;
    uint32_t moved = from <= 0 ? fb->moved[b] : from >= 8 ? 0 : (fb->moved[b] >> from) << from;
    return static_cast<uint8_t>(kept | window | moved);
}

// True when the flipped body's check sequence may match: the register is
// carried over the changed bytes from the received prefix and then held to the
// one that the moved rest needs, or to the flipped check sequence itself.
bool flipped_check_matches(received_frame *f, const flipped_body *fb, int32_t shift) {
    int32_t n = shifted_bytes(f, shift);
    int32_t crc_end = n - 2;
    int32_t first = fb->start / 8;
    int32_t last = (fb->end + 7) / 8;
    uint16_t reg = f->fwd[std::min(first, crc_end)];
    for (int32_t b = first; b < last && b < crc_end; b++) {
        reg = crc_step(reg, flipped_byte(f, fb, b));
    }
    if (last <= crc_end) {
        return reg == f->back[shift][last];
    }
    uint16_t fcs = static_cast<uint16_t>(flipped_byte(f, fb, crc_end) |
                                         (flipped_byte(f, fb, crc_end + 1) << 8));
    return reg == fcs;
}

// Judges the flip of wire bit i that may change the stuffing, with
// drops_before dropped bits in front of it. 1: its check may match, or its
// window is too long to judge here (decode it in full); 0: it cannot count.
int32_t restuffed_flip_may_count(received_frame *f, int32_t i, int32_t drops_before) {
    int32_t ones = std::countl_one(wire_bits(f, i - 64));
    int32_t run = std::countr_one(wire_bits(f, i + 1));
    if (ones == 64 || run > WINDOW_MAX) {
        return 1;
    }
    if (ones % RUN_CYCLE == STUFF_RUN) {
        return 0;  // a dropped bit: the unstuffer never reads it
    }
    bool bit = (wire_bits(f, i) & 1) != 0;
    bool zero = i + 1 + run < f->nwire;
    window_out was = unstuff_window(ones % RUN_CYCLE, bit, run, zero);
    window_out now = unstuff_window(ones % RUN_CYCLE, !bit, run, zero);
    int32_t shift = now.count - was.count + 1;
    if (shift < 0 || shift > 2) {
        return 1;
    }
    int32_t n = shifted_bytes(f, shift);
    if (n < BODY_MIN || n > BODY_MAX) {
        return 0;
    }
    if (!f->shift_ready[shift]) {
        prepare_shift(f, shift);
    }
    int32_t start = i - drops_before;
    flipped_body fb = {start, start + now.count, now.bits << (start % 8), f->shifted[shift]};
    return flipped_check_matches(f, &fb, shift) ? 1 : 0;
}

// The wire position of body bit j: every dropped bit up to it moves it on.
int32_t wire_of_body_bit(const received_frame *f, int32_t j) {
    int32_t w = j;
    for (int32_t k = 0; k < f->ndrops && f->drops[k] <= w; k++) {
        w++;
    }
    return w;
}

// Adds the flips that leave the stuffing as it was and flip the one body bit
// that the syndrome asks for: a message bit whose effect is the syndrome, or a
// bit of the received check sequence when the syndrome is a single bit.
int32_t add_plain_flips(const received_frame *f, uint16_t syndrome, int32_t *flips) {
    int32_t n = 0;
    int32_t crc_bits = 8 * (f->u - 2);
    int32_t d = SYNDROME_DISTANCE[syndrome];
    int32_t body_bits[2];
    int32_t nb = 0;
    if (d >= 0 && d < crc_bits) {
        body_bits[nb++] = (crc_bits - 1 - d) ^ 7;  // processing order is MSB first
    }
    if (std::has_single_bit(syndrome)) {
        body_bits[nb++] = crc_bits + std::countr_zero(syndrome);
    }
    for (int32_t k = 0; k < nb; k++) {
        int32_t w = wire_of_body_bit(f, body_bits[k]);
        if (w >= FIRST_WIRE_BIT && w < f->nwire) {
            flips[n++] = w;
        }
    }
    return n;
}

// Adds every flip that may change the stuffing and whose check may match.
int32_t add_restuffed_flips(received_frame *f, int32_t *flips) {
    int32_t n = 0;
    int32_t next_drop = 0;
    for (int32_t q = 0, block = 0; q < f->nwire; q += BLOCK, block++) {
        for (uint64_t hot = f->restuff[block]; hot != 0; hot &= hot - 1) {
            int32_t i = q + std::countr_zero(hot);
            while (next_drop < f->ndrops && f->drops[next_drop] < i) {
                next_drop++;
            }
            if (restuffed_flip_may_count(f, i, next_drop) != 0) {
                flips[n++] = i;
            }
        }
    }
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

// Decodes the frame in work (length bytes) with wire bit w flipped, as
// decode_ax25 would, and says whether the flip counts; its content goes to c.
// work is left as it was.
bool flip_counts(uint8_t *work, int32_t length, int32_t w, frame_content *c) {
    uint8_t body[STUFFED_MAX];
    uint8_t mask = static_cast<uint8_t>(1u << (w % 8));
    work[1 + w / 8] ^= mask;
    int32_t u = 0;
    bit_unstuff(body, work + 1, length - 2, &u);
    work[1 + w / 8] ^= mask;
    if (u < BODY_MIN || u > BODY_MAX) {
        return false;
    }
    uint16_t received = static_cast<uint16_t>(body[u - 2] | (body[u - 1] << 8));
    if (crc(body, u - 2) != received || !link_header_intact(body)) {
        return false;
    }
    c->u = u;
    for (int32_t k = 0; k < 6; k++) {
        c->callsign[k] = static_cast<uint8_t>(body[7 + k] >> 1);
    }
    std::memcpy(c->rest, body + AX25_HEADER_LEN, static_cast<size_t>(u - AX25_HEADER_LEN - 2));
    return true;
}

// Decodes each flip in ascending order and applies the uniqueness rule.
int32_t settle(const uint8_t *frame, int32_t length, int32_t *flips, int32_t n, uint8_t *repaired,
               int32_t *bit) {
    std::sort(flips, flips + n);
    n = static_cast<int32_t>(std::unique(flips, flips + n) - flips);
    uint8_t work[STUFFED_MAX + 2];
    std::memcpy(work, frame, static_cast<size_t>(length));
    frame_content first;
    frame_content other;
    int32_t found = -1;
    for (int32_t k = 0; k < n; k++) {
        frame_content *c = found < 0 ? &first : &other;
        if (!flip_counts(work, length, flips[k], c)) {
            continue;
        }
        if (found < 0) {
            found = flips[k];
        } else if (!same_content(&first, &other)) {
            return REPAIR_AMBIGUOUS;
        }
    }
    if (found < 0) {
        return REPAIR_NO_CANDIDATE;
    }
    std::memcpy(repaired, work, static_cast<size_t>(length));
    repaired[1 + found / 8] ^= static_cast<uint8_t>(1u << (found % 8));
    *bit = found + 8;
    return REPAIR_DONE;
}

}  // namespace

// The received body is unstuffed once; its syndrome names the flips that keep
// the stuffing, and the flips that may change it are judged on the few bytes
// they touch. Only the flips that survive are decoded in full.
int32_t repair_ax25(uint8_t *repaired, int32_t *bit, const uint8_t *frame, int32_t length) {
    if (length - 2 < 1 || length - 2 > STUFFED_MAX) {
        return REPAIR_NOT_NEEDED;
    }
    received_frame f;
    load_wire(&f, frame, length);
    std::memset(f.body, 0, sizeof f.body);
    bit_unstuff(f.body, frame + 1, length - 2, &f.u);
    if (f.u < BODY_MIN || f.u > BODY_MAX) {
        return REPAIR_NOT_NEEDED;
    }
    run_forward(&f);
    uint16_t received = static_cast<uint16_t>(f.body[f.u - 2] | (f.body[f.u - 1] << 8));
    uint16_t syndrome = static_cast<uint16_t>(f.fwd[f.u - 2] ^ received);
    if (syndrome == 0) {
        return REPAIR_NOT_NEEDED;
    }
    scan_wire(&f);
    std::fill(std::begin(f.shift_ready), std::end(f.shift_ready), false);
    int32_t flips[WIRE_MAX + 2];
    int32_t n = add_plain_flips(&f, syndrome, flips);
    n += add_restuffed_flips(&f, flips + n);
    return settle(frame, length, flips, n, repaired, bit);
}
