#include "ax25.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "crc.h"
#include "textfmt.h"

namespace {

// Bit j of a buffer, counted least significant bit first through the bytes.
bool get_bit(const uint8_t *buf, int32_t j) {
    return ((buf[j / 8] >> (j % 8)) & 1) != 0;
}

// Sets or clears exactly bit j; the other bits of its byte keep their content.
void put_bit(uint8_t *buf, int32_t j, bool bit) {
    uint8_t mask = static_cast<uint8_t>(1u << (j % 8));
    if (bit) {
        buf[j / 8] = static_cast<uint8_t>(buf[j / 8] | mask);
    } else {
        buf[j / 8] = static_cast<uint8_t>(buf[j / 8] & ~mask);
    }
}

}  // namespace

// Inserts a zero after every fifth consecutive one, least significant bit
// first. A partly filled last byte counts; its bits above the last one written
// keep whatever the output held.
int32_t bit_stuff(uint8_t *out, const uint8_t *in, int32_t count, int32_t *out_count) {
    int32_t j = 0;
    int32_t ones = 0;
    for (int32_t i = 0; i < 8 * count; i++) {
        bool bit = get_bit(in, i);
        ones = bit ? ones + 1 : 0;
        put_bit(out, j++, bit);
        if (ones == AX25_STUFF_RUN) {
            put_bit(out, j++, false);
            ones = 0;
        }
    }
    *out_count = (j + 7) / 8;
    return 0;
}

namespace {

// What unstuffing carries from one input word into the next: the ones at its
// end that count towards the next run of five (0 to 4), or, when a run of five
// ended on its last bit, that the next word's first bit is the one to drop.
struct unstuff_carry {
    int ones;
    bool drop_first;
};

// Output bits on their way to memory, least significant first: fewer than 64
// wait in acc, and every 64 go out as one eight-byte store at out + stored.
struct unstuff_sink {
    uint64_t acc;
    int nacc;
    int32_t stored;
};

// The word's eight bytes, lowest first.
void store_le64(uint8_t *p, uint64_t w) {
    std::memcpy(p, &w, sizeof w);
}

// The word without its bit at position q: the bits above q move down by one
// and a zero enters at the top.
constexpr uint64_t without_bit(uint64_t w, int q) {
    uint64_t below = (uint64_t{1} << q) - 1;
    return (w & below) | ((w >> 1) & ~below);
}

// Positions at which five counting ones end in the word. Inside the word a
// run ends at e when bits e - 4 to e are ones; the ones carried in complete a
// run at bit 4 - ones when bits 0 to 4 - ones are all ones. A dropped first
// bit is left to the caller.
constexpr uint64_t run_ends(uint64_t w, const unstuff_carry &carry) {
    uint64_t pairs = w & (w << 1);
    uint64_t ends = pairs & (pairs << 2) & (w << 4);
    bool completes = carry.ones + std::countr_one(w) >= AX25_STUFF_RUN;
    return ends | (static_cast<uint64_t>(completes) << (4 - carry.ones));
}

// Applies the bit-by-bit rule to the first nbits (1 to 64) bits of w: the bit
// after every run of five ones is dropped and the count starts afresh behind
// it. Returns the kept bits packed from bit 0, zeros above them, and their
// number in *kept; carry goes in and comes out. Runs of five are found all at
// once from the word; only the drops, about one per 62 bits of a random
// stuffed body, take a step each.
inline uint64_t unstuff_word(uint64_t w, int nbits, unstuff_carry *carry, int *kept) {
    const uint64_t valid = nbits == 64 ? ~uint64_t{0} : (uint64_t{1} << nbits) - 1;
    uint64_t ends = run_ends(w, *carry) & valid;
    uint64_t bits = w & valid;
    int dropped = 0;
    int last_drop = -1;  // the count restarts behind this position
    if (carry->drop_first) {
        bits >>= 1;
        dropped = 1;
        last_drop = 0;
        ends &= ~uint64_t{0} << AX25_STUFF_RUN;
    }
    carry->drop_first = false;
    while (ends != 0) {
        int end = std::countr_zero(ends);
        int drop = end + 1;
        if (drop >= nbits) {
            carry->drop_first = true;
            break;
        }
        bits = without_bit(bits, drop - dropped);
        dropped++;
        last_drop = drop;
        // The next run counts from the bit behind the dropped one, so it
        // ends five bits behind it at the earliest.
        ends &= ~(uint64_t{0x3F} << end);
    }
    int top_ones = std::countl_one(w << (64 - nbits));
    carry->ones = carry->drop_first ? 0 : std::min(top_ones, 63 - last_drop);
    *kept = nbits - dropped;
    return bits;
}

// Appends the n (0 to 64) low bits of bits, which hold zeros above them.
void sink_bits(unstuff_sink *sink, uint8_t *out, uint64_t bits, int n) {
    if (n == 0) {
        return;
    }
    sink->acc |= bits << sink->nacc;
    int total = sink->nacc + n;
    if (total >= 64) {
        store_le64(out + sink->stored, sink->acc);
        sink->stored += 8;
        sink->acc = (bits >> 1) >> (63 - sink->nacc);  // the bits that did not fit
        total -= 64;
    }
    sink->nacc = total;
}

// Stores the bits still waiting: whole bytes, then the low bits of a partial
// byte, whose higher bits keep their content. Returns the whole bytes written
// in all.
int32_t flush_sink(unstuff_sink *sink, uint8_t *out) {
    int whole = sink->nacc / 8;
    for (int k = 0; k < whole; k++) {
        out[sink->stored++] = static_cast<uint8_t>(sink->acc >> (8 * k));
    }
    int rest = sink->nacc % 8;
    if (rest > 0) {
        uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
        uint8_t bits = static_cast<uint8_t>(sink->acc >> (8 * whole));
        out[sink->stored] = static_cast<uint8_t>((out[sink->stored] & ~mask) | (bits & mask));
    }
    return sink->stored;
}

}  // namespace

// Drops the bit after every fifth consecutive one, whatever its value, so a
// sixth one vanishes like a stuffed zero. Only whole output bytes count; the
// bits of a partial last byte are written (the byte's higher bits keep their
// content) but not counted. The input goes eight bytes at a time, the last
// few bytes as one short word; a word in which no run of five ends, as in
// most of a frame's header and text, passes whole. Bytes at or beyond count
// are never read, and the only bytes stored whole are those that the rule
// writes whole. Plain reference: reference_unstuff
// (tests/support/reference_kernels.h).
int32_t bit_unstuff(uint8_t *out, const uint8_t *in, int32_t count, int32_t *out_count) {
    unstuff_carry carry{0, false};
    unstuff_sink sink{0, 0, 0};
    int32_t i = 0;
    int kept = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t w = load_le64(in + i);
        if (!carry.drop_first && run_ends(w, carry) == 0) {  // nothing to drop
            carry.ones = std::countl_one(w);
            sink_bits(&sink, out, w, 64);
            continue;
        }
        uint64_t bits = unstuff_word(w, 64, &carry, &kept);
        sink_bits(&sink, out, bits, kept);
    }
    if (i < count) {
        uint64_t w = 0;  // the last bytes, zeros above them
        std::memcpy(&w, in + i, static_cast<size_t>(count - i));
        uint64_t bits = unstuff_word(w, 8 * (count - i), &carry, &kept);
        sink_bits(&sink, out, bits, kept);
    }
    *out_count = flush_sink(&sink, out);
    return 0;
}

// Writes the header template with the caller's six callsign characters and
// command/response bits (flag 0: command), then the n payload bytes; a negative
// n copies no payload. Returns the body length so far, 16 + n.
int32_t encode_frame(uint8_t *body, const uint8_t *payload, int32_t n, char cmd_resp,
                     const char *callsign) {
    std::memcpy(body, AX25_FRAME_HEADER, AX25_HEADER_LEN);
    for (int32_t k = 0; k < 6; k++) {
        body[7 + k] = static_cast<uint8_t>(static_cast<uint8_t>(callsign[k]) << 1);
    }
    if (cmd_resp == 0) {
        body[6] = static_cast<uint8_t>(body[6] | 0x80);
        body[13] = static_cast<uint8_t>(body[13] & 0x7F);
    } else {
        body[13] = static_cast<uint8_t>(body[13] | 0x80);
        body[6] = static_cast<uint8_t>(body[6] & 0x7F);
    }
    if (n > 0) {
        std::memcpy(body + AX25_HEADER_LEN, payload, static_cast<size_t>(n));
    }
    return AX25_HEADER_LEN + n;
}

// The callsign characters go out shifted left by one bit.
void take_callsign(const uint8_t *body, char *callsign) {
    for (int32_t k = 0; k < 6; k++) {
        callsign[k] = static_cast<char>(body[7 + k] >> 1);
    }
}

// Takes the source callsign from body bytes 7 to 12 (which must be readable
// whatever the length), then copies the bytes behind the header to rest.
// Returns their number, or -1 for a body of 15 bytes or less.
int32_t decode_frame(uint8_t *rest, const uint8_t *body, int32_t length, char *callsign) {
    take_callsign(body, callsign);
    if (length <= 15) {
        return -1;
    }
    std::memcpy(rest, body + AX25_HEADER_LEN, static_cast<size_t>(length - AX25_HEADER_LEN));
    return length - AX25_HEADER_LEN;
}

// Builds the flagged command frame for a payload of 0 to 296 bytes into the
// caller's 600-byte frame buffer: body, trailer bytes and FCS (low byte first),
// stuffed between two flags, plus a trailing 0x00 that the reported length
// counts. A longer or negative payload is refused with -1 and length 0 before
// anything is written, so the frame never outgrows its buffer.
int32_t encode_ax25(uint8_t *frame, const uint8_t *payload, int32_t n, int32_t *frame_len,
                    char rssi, char hferr, const char *callsign) {
    *frame_len = 0;
    if (n < 0 || n > AX25_MAX_PAYLOAD) {
        return -1;
    }
    uint8_t body[AX25_WORK_AREA] = {};
    std::memset(frame, 0, AX25_ENCODE_BUFFER_SIZE);

    int32_t m = encode_frame(body, payload, n, 0, callsign);
    body[m++] = static_cast<uint8_t>(rssi);
    body[m++] = static_cast<uint8_t>(hferr);
    uint16_t fcs = crc(body, m);
    body[m++] = static_cast<uint8_t>(fcs & 0xFF);
    body[m++] = static_cast<uint8_t>(fcs >> 8);

    int32_t s = 0;
    bit_stuff(frame + 1, body, m, &s);
    frame[0] = AX25_FLAG;
    frame[s + 1] = AX25_FLAG;
    *frame_len = s + 3;
    return 0;
}

// Only the first AX25_WORK_AREA bytes between the flags are unstuffed, and
// frame bytes at or beyond length are never read. Of the work area only the
// header is cleared: every later byte a caller reads is one that unstuffing
// wrote, and a body shorter than the header takes its missing callsign bits
// from those zeros.
int32_t unstuff_frame_body(uint8_t *body, const uint8_t *frame, int32_t length) {
    std::memset(body, 0, AX25_HEADER_LEN);
    int32_t stuffed = length - 2;
    if (stuffed > AX25_WORK_AREA) {
        stuffed = AX25_WORK_AREA;
    }
    int32_t n = 0;
    bit_unstuff(body, frame + 1, stuffed, &n);
    return n;
}

// The length is judged first, so that the check sequence is only read from a
// body that holds one.
int32_t check_frame_body(const uint8_t *body, int32_t n) {
    if (n < AX25_MIN_BODY || n > AX25_MAX_BODY) {
        return AX25_BAD_LENGTH;
    }
    uint16_t received = static_cast<uint16_t>(body[n - 2] | (body[n - 1] << 8));
    return received == crc(body, n - 2) ? AX25_FCS_OK : AX25_FCS_MISMATCH;
}

// Checks and splits one frame, opening through closing flag: the body is
// unstuffed and judged once, and the payload goes straight from the body to
// the caller. On a length failure only the callsign is written.
int32_t decode_ax25(uint8_t *payload, const uint8_t *frame, int32_t length, int32_t *payload_len,
                    uint8_t *rssi, uint8_t *hferr, char *callsign) {
    uint8_t body[AX25_WORK_AREA];
    int32_t u = unstuff_frame_body(body, frame, length);
    int32_t verdict = check_frame_body(body, u);
    take_callsign(body, callsign);
    if (verdict == AX25_BAD_LENGTH) {
        *payload_len = 0;
        return AX25_BAD_LENGTH;
    }
    const uint8_t *rest = body + AX25_HEADER_LEN;
    int32_t n = u - AX25_HEADER_LEN - AX25_TAIL_LEN;
    std::memcpy(payload, rest, static_cast<size_t>(n));
    *payload_len = n;
    *rssi = rest[n];
    *hferr = rest[n + 1];
    return verdict;
}

// The trailer bytes are cleared first: decode_ax25 leaves them alone for a
// frame rejected on length.
frame_verdict decode_frame_content(frame_content *c, const uint8_t *frame, int32_t length) {
    c->rssi = 0;
    c->hferr = 0;
    return verdict_of(
        decode_ax25(c->payload, frame, length, &c->payload_len, &c->rssi, &c->hferr, c->callsign));
}

namespace {

// True when the start pattern stands at offsets p to p + 2, all below the fill.
inline bool starts_frame(const ring_buffer *rb, int32_t p) {
    return ring_byte_at(rb, p) == AX25_START[0] && ring_byte_at(rb, p + 1) == AX25_START[1] &&
           ring_byte_at(rb, p + 2) == AX25_START[2];
}

// Offset of the first flag byte among offsets from to to - 1, or -1.
inline int32_t find_flag(const ring_buffer *rb, int32_t from, int32_t to) {
    return find_byte_between(rb, AX25_FLAG, from, to);
}

}  // namespace

// Only flag bytes are judged, each found with memchr; a pattern at the read
// side, a frame arriving chunk by chunk, is tried first.
int32_t find_start_pattern(const ring_buffer *rb, int32_t count) {
    if (starts_frame(rb, 0)) {  // the usual case: a frame arriving chunk by chunk
        return 0;
    }
    for (int32_t p = find_flag(rb, 1, count - 3); p >= 0; p = find_flag(rb, p + 1, count - 3)) {
        if (starts_frame(rb, p)) {
            return p;
        }
    }
    return count - 3;
}

// The search ends a frame buffer's length behind the pattern.
int32_t find_closing_flag(const ring_buffer *rb, int32_t p, int32_t count) {
    int32_t end = p + AX25_FRAME_BUFFER_SIZE;
    return find_flag(rb, p + 1, end < count ? end : count);
}

namespace {

// The count line of a garbage report of n bytes at p; returns the end.
char *put_garbage_count(char *p, int32_t n) {
    p = textfmt::put_literal(p, "MODEM_API: Removing garbage from ax25 buffer: ");
    p = textfmt::put_int(p, n);
    *p++ = '\n';
    return p;
}

// The "%02x " cells of the k ring bytes from offset first at p, straight
// from the one or two runs of the storage that hold them; returns the end.
// The cells are stored as put_hex_cells_over stores them.
char *put_garbage_cells(char *p, const ring_buffer *rb, int32_t first, int32_t k) {
    for (int32_t done = 0; done < k;) {
        int32_t index = (rb->read_idx + first + done) & rb->mask;
        int32_t run = std::min(k - done, rb->size - index);
        p = textfmt::put_hex_cells_over(p, rb->data + index, run);
        done += run;
    }
    return p;
}

// Lists the n oldest bytes on report after the count line, a step of cells
// at a time, so that a report costs few writes.
void report_garbage(const ring_buffer *rb, int32_t n, FILE *report) {
    constexpr int32_t STEP = 256;
    char text[garbage_report_chars(STEP) + 1];
    char *p = put_garbage_count(text, n);
    for (int32_t k = 0; k < n; k += STEP) {
        int32_t step = std::min(n - k, STEP);
        p = put_garbage_cells(p, rb, k, step);
        if (k + step == n) {
            *p++ = '\n';
        }
        fwrite(text, 1, static_cast<size_t>(p - text), report);
        p = text;
    }
}

// Removes n bytes from the read side, listing each one on report when there
// is a report stream; prints nothing when n is 0.
void remove_garbage_reported(ring_buffer *rb, int32_t n, FILE *report) {
    if (n <= 0) {
        return;
    }
    if (report != nullptr) {
        report_garbage(rb, n, report);
    }
    remove_garbage(rb, n);
}

}  // namespace

// Takes at most one flagged frame out of the ring into the caller's frame
// buffer (AX25_FRAME_BUFFER_SIZE bytes), discarding the bytes in front of its
// start pattern and listing them on report. Results: 0 fewer than 4 bytes
// buffered; 1 no start pattern (all but the last three bytes discarded); 2 the
// closing flag has not arrived yet; 3 a frame was extracted and its length is
// in len. discarded counts every byte thrown away, so a caller that tracks
// stream positions knows where the frame stood.
// A run of a full frame buffer from the start pattern without a closing flag
// cannot be a frame: its opening flag is discarded with the garbage in front
// of it (result 1), so the rest leaves as garbage and the ring never stalls.
// Plain reference: reference_finder (tests/support/reference_kernels.h).
int32_t find_ax25_frame(ring_buffer *rb, uint8_t *frame, int32_t *len, int32_t *discarded,
                        FILE *report) {
    *len = 0;
    *discarded = 0;
    int32_t count = bytes_in_buffer(rb);
    if (count <= 3) {
        return 0;
    }
    int32_t p = find_start_pattern(rb, count);
    if (p == count - 3) {
        *discarded = p;
        remove_garbage_reported(rb, p, report);
        return 1;
    }
    int32_t q = find_closing_flag(rb, p, count);
    if (q < 0) {
        bool overlong = run_is_overlong(p, count);
        *discarded = overlong ? p + 1 : p;
        remove_garbage_reported(rb, *discarded, report);
        return overlong ? 1 : 2;
    }
    *discarded = p;
    remove_garbage_reported(rb, p, report);
    *len = q - p + 1;
    buf_read(rb, frame, *len);
    return 3;
}

// The report as the finder writes it, in one piece.
int32_t format_garbage_report(char *dst, const ring_buffer *rb, int32_t n) {
    char *p = put_garbage_count(dst, n);
    p = put_garbage_cells(p, rb, 0, n);
    *p++ = '\n';
    return static_cast<int32_t>(p - dst);
}

// The driver's finder: the garbage report goes to standard output.
int32_t check_ax25_buffer(ring_buffer *rb, uint8_t *frame, int32_t *len) {
    int32_t discarded = 0;
    return find_ax25_frame(rb, frame, len, &discarded, stdout);
}
