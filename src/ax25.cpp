#include "ax25.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "crc.h"
#include "textfmt.h"

namespace {

constexpr uint8_t AX25_FLAG = 0x7E;
// A frame starts with its flag and the first two bytes of the destination "UI".
constexpr uint8_t AX25_START[3] = {AX25_FLAG, 0xAA, 0x92};

// A run of five one-bits is followed by a stuffed zero on the wire.
constexpr int32_t STUFF_RUN = 5;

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
        if (ones == STUFF_RUN) {
            put_bit(out, j++, false);
            ones = 0;
        }
    }
    *out_count = (j + 7) / 8;
    return 0;
}

namespace {

// Table-driven unstuffing walks the input a byte at a time. The state between
// bytes is the ones counter (0 to 4) or UNSTUFF_SKIP: five ones were just
// read, so the next input bit is dropped unread.
constexpr uint8_t UNSTUFF_SKIP = 5;

// What one input byte does in one state: the bits it outputs (LSB first),
// how many, and the state after it.
struct unstuff_step {
    uint8_t bits;
    uint8_t nbits;
    uint8_t next;
};

// The bit-by-bit rule applied to one byte, for the table.
constexpr unstuff_step unstuff_byte(uint8_t state, uint8_t byte) {
    unstuff_step step{0, 0, state};
    for (int k = 0; k < 8; k++) {
        if (step.next == UNSTUFF_SKIP) {
            step.next = 0;
            continue;
        }
        bool bit = ((byte >> k) & 1) != 0;
        uint8_t ones = bit ? static_cast<uint8_t>(step.next + 1) : 0;
        step.bits = static_cast<uint8_t>(step.bits | (bit ? 1u << step.nbits : 0u));
        step.nbits++;
        step.next = ones == STUFF_RUN ? UNSTUFF_SKIP : ones;
    }
    return step;
}

constexpr std::array<std::array<unstuff_step, 256>, 6> make_unstuff_table() {
    std::array<std::array<unstuff_step, 256>, 6> table{};
    for (uint8_t s = 0; s <= UNSTUFF_SKIP; s++) {
        for (int b = 0; b < 256; b++) {
            table[s][b] = unstuff_byte(s, static_cast<uint8_t>(b));
        }
    }
    return table;
}

constexpr auto UNSTUFF_TABLE = make_unstuff_table();

// Eight bytes as one word, first byte lowest, so bit k of the word is wire bit k.
uint64_t load_le64(const uint8_t *p) {
    static_assert(std::endian::native == std::endian::little);
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The word's eight bytes, lowest first.
void store_le64(uint8_t *p, uint64_t w) {
    std::memcpy(p, &w, sizeof w);
}

// One input byte through the table: its output bits join the accumulator,
// and a whole byte of them is stored.
inline void unstuff_one(uint8_t byte, uint8_t *state, uint64_t *acc, int32_t *nacc, uint8_t *out,
                        int32_t *j) {
    const unstuff_step &step = UNSTUFF_TABLE[*state][byte];
    *acc |= static_cast<uint64_t>(step.bits) << *nacc;
    *nacc += step.nbits;
    *state = step.next;
    if (*nacc >= 8) {
        out[(*j)++] = static_cast<uint8_t>(*acc);
        *acc >>= 8;
        *nacc -= 8;
    }
}

}  // namespace

// True when eight input bytes, entered with state (a ones count below five),
// hold no run of five ones, the run carried in included: nothing is dropped
// from them and they pass through whole.
static bool passes_whole(uint64_t w, uint8_t state) {
    uint64_t runs = w & (w >> 1) & (w >> 2) & (w >> 3) & (w >> 4);
    int leading_ones = std::countr_one(w);  // the first bits on the wire
    return runs == 0 && state + leading_ones < STUFF_RUN;
}

// Drops the bit after every fifth consecutive one, whatever its value, so a
// sixth one vanishes like a stuffed zero. Only whole output bytes count; the
// bits of a partial last byte are written (the byte's higher bits keep their
// content) but not counted. Eight bytes with no run of five ones pass through
// whole; other bytes go one at a time through a table that applies the
// bit-by-bit rule.
int32_t bit_unstuff(uint8_t *out, const uint8_t *in, int32_t count, int32_t *out_count) {
    uint64_t acc = 0;  // output bits not yet stored, LSB first; fewer than 8
    int32_t nacc = 0;
    int32_t j = 0;  // output bytes stored
    uint8_t state = 0;
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t w = load_le64(in + i);
        if (state != UNSTUFF_SKIP && passes_whole(w, state)) {
            store_le64(out + j, acc | (w << nacc));
            j += 8;
            acc = nacc == 0 ? 0 : w >> (64 - nacc);
            state = static_cast<uint8_t>(std::countl_one(w));
            continue;
        }
        for (int32_t k = 0; k < 8; k++) {
            unstuff_one(in[i + k], &state, &acc, &nacc, out, &j);
        }
    }
    for (; i < count; i++) {
        unstuff_one(in[i], &state, &acc, &nacc, out, &j);
    }
    if (nacc > 0) {
        uint8_t mask = static_cast<uint8_t>((1u << nacc) - 1);
        out[j] = static_cast<uint8_t>((out[j] & ~mask) | (acc & mask));
    }
    *out_count = j;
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

// Takes the source callsign from body bytes 7 to 12 (which must be readable
// whatever the length), then copies the bytes behind the header to rest.
// Returns their number, or -1 for a body of 15 bytes or less.
int32_t decode_frame(uint8_t *rest, const uint8_t *body, int32_t length, char *callsign) {
    for (int32_t k = 0; k < 6; k++) {
        callsign[k] = static_cast<char>(body[7 + k] >> 1);
    }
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
// frame bytes at or beyond length are never read.
int32_t unstuff_frame_body(uint8_t *body, const uint8_t *frame, int32_t length) {
    std::memset(body, 0, AX25_WORK_AREA);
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
// unstuffed and judged once, then split. On a length failure only the
// callsign is written.
int32_t decode_ax25(uint8_t *payload, const uint8_t *frame, int32_t length, int32_t *payload_len,
                    uint8_t *rssi, uint8_t *hferr, char *callsign) {
    uint8_t body[AX25_WORK_AREA];
    uint8_t rest[AX25_WORK_AREA] = {};
    int32_t u = unstuff_frame_body(body, frame, length);
    int32_t verdict = check_frame_body(body, u);
    int32_t r = decode_frame(rest, body, u, callsign);
    if (verdict == AX25_BAD_LENGTH) {
        *payload_len = 0;
        return AX25_BAD_LENGTH;
    }
    int32_t n = r - AX25_TAIL_LEN;
    std::memcpy(payload, rest, static_cast<size_t>(n));
    *payload_len = n;
    *rssi = rest[r - 4];
    *hferr = rest[r - 3];
    return verdict;
}

namespace {

// The byte at an offset from the oldest one; the offset is below the fill.
inline uint8_t ring_at(const ring_buffer *rb, int32_t offset) {
    return rb->data[(rb->read_idx + offset) & rb->mask];
}

// Offset of the first flag byte among offsets from to to - 1 (all below the
// fill), or -1. The held bytes lie in at most two runs of the storage, each
// searched with memchr.
int32_t find_flag(const ring_buffer *rb, int32_t from, int32_t to) {
    while (from < to) {
        int32_t index = (rb->read_idx + from) & rb->mask;
        int32_t run = rb->size - index;
        if (run > to - from) {
            run = to - from;
        }
        const void *hit = std::memchr(rb->data + index, AX25_FLAG, static_cast<size_t>(run));
        if (hit != nullptr) {
            return from +
                   static_cast<int32_t>(static_cast<const uint8_t *>(hit) - (rb->data + index));
        }
        from += run;
    }
    return -1;
}

// Position of the first start pattern among offsets 0 to count - 4; count - 3
// when there is none, so that the last three bytes, which may begin a
// pattern, are never taken for garbage.
int32_t find_start_pattern(const ring_buffer *rb, int32_t count) {
    for (int32_t p = find_flag(rb, 0, count - 3); p >= 0; p = find_flag(rb, p + 1, count - 3)) {
        if (ring_at(rb, p + 1) == AX25_START[1] && ring_at(rb, p + 2) == AX25_START[2]) {
            return p;
        }
    }
    return count - 3;
}

// Offset of the closing flag of a frame whose start pattern sits at offset p:
// the first 0x7E among offsets p + 1 to p + 1023 that are buffered, so the
// frame always fits the caller's frame buffer; -1 when there is none.
int32_t find_closing_flag(const ring_buffer *rb, int32_t p, int32_t count) {
    int32_t end = p + AX25_FRAME_BUFFER_SIZE;
    return find_flag(rb, p + 1, end < count ? end : count);
}

// Lists the n oldest bytes on report as "%02x " cells, a block at a time.
void report_garbage(const ring_buffer *rb, int32_t n, FILE *report) {
    char head[64] = "MODEM_API: Removing garbage from ax25 buffer: ";
    char *p = textfmt::put_int(head + std::strlen(head), n);
    *p++ = '\n';
    fwrite(head, 1, static_cast<size_t>(p - head), report);
    char text[3 * 256 + 1];  // a byte of room behind the last cell
    for (int32_t k = 0; k < n;) {
        char *p = text;
        for (int32_t end = k + 256 < n ? k + 256 : n; k < end; k++) {
            p = textfmt::put_hex_cell_over(p, ring_at(rb, k));
        }
        fwrite(text, 1, static_cast<size_t>(p - text), report);
    }
    fputc('\n', report);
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
        bool overlong = count - p >= AX25_FRAME_BUFFER_SIZE;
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

// The driver's finder: the garbage report goes to standard output.
int32_t check_ax25_buffer(ring_buffer *rb, uint8_t *frame, int32_t *len) {
    int32_t discarded = 0;
    return find_ax25_frame(rb, frame, len, &discarded, stdout);
}
