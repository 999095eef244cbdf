// AX.25 link layer: bit stuffing, the UI frame codec and the frame finder.
//
// Frame on the wire: 0x7E, the bit-stuffed body, 0x7E. The body is a 16-byte
// UI header, the payload (0..296 bytes), two trailer bytes (uplink RSSI and
// frequency error) and the CRC-16 frame check sequence, low byte first.
//
// The programs use the receive side: the decoder find_ax25_frame,
// format_garbage_report and decode_ax25; beacon_tool find_ax25_frame,
// decode_frame_content, unstuff_frame_body and check_frame_body, and its
// repair bit_unstuff, take_callsign and the finder's two searches. The
// transmit side (bit_stuff, encode_frame, encode_ax25), decode_frame and
// check_ax25_buffer are specified and no program calls them; each says so.
// make_capture builds its test captures with the transmit side.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "buffers.h"

// Header template: destination "UI    " (SSID 0x60), source "Q9ZXW " (SSID
// 0x61), control 0x03 (UI), protocol identifier 0xF0; characters shifted left.
inline constexpr uint8_t AX25_FRAME_HEADER[16] = {0xAA, 0x92, 0x40, 0x40, 0x40, 0x40, 0x60, 0xA2,
                                                  0x72, 0xB4, 0xB0, 0xAE, 0x40, 0x61, 0x03, 0xF0};

// The flag byte that opens and closes every frame.
inline constexpr uint8_t AX25_FLAG = 0x7E;
// A frame starts with its flag and the first two bytes of the destination
// "UI", which stuffing never changes: the start pattern.
inline constexpr uint8_t AX25_START[3] = {AX25_FLAG, 0xAA, 0x92};

// True when a and b differ in exactly one bit: a flag or start pattern that
// one flipped bit hid.
constexpr bool one_bit_apart(uint32_t a, uint32_t b) {
    uint32_t diff = a ^ b;
    return diff != 0 && (diff & (diff - 1)) == 0;  // no popcount instruction to count on
}

// A run of five one-bits is followed by a stuffed zero on the wire.
inline constexpr int32_t AX25_STUFF_RUN = 5;

inline constexpr int32_t AX25_HEADER_LEN = 16;
inline constexpr int32_t AX25_MAX_PAYLOAD = 296;
// Behind the payload: the two trailer bytes (uplink RSSI, frequency error)
// and the two bytes of the frame check sequence.
inline constexpr int32_t AX25_TAIL_LEN = 4;
// Unstuffed bodies the receiver accepts: header and tail around 0 to
// AX25_MAX_PAYLOAD payload bytes, 20 to 316 bytes.
inline constexpr int32_t AX25_MIN_BODY = AX25_HEADER_LEN + AX25_TAIL_LEN;
inline constexpr int32_t AX25_MAX_BODY = AX25_HEADER_LEN + AX25_MAX_PAYLOAD + AX25_TAIL_LEN;
// Size of each codec work area, and so the most bytes between the flags of a
// frame that the receiver unstuffs.
inline constexpr int32_t AX25_WORK_AREA = 600;
// Most bytes a frame finder ever writes into the caller's frame buffer: the
// capacity of the driver's frame buffer. A run from a start pattern that fills
// it without a closing flag is discarded as garbage instead of extracted.
inline constexpr int32_t AX25_FRAME_BUFFER_SIZE = 1024;
// The caller's frame buffer for encode_ax25: it clears this many bytes.
inline constexpr int32_t AX25_ENCODE_BUFFER_SIZE = 600;

// Eight bytes as one word, first byte lowest, so bit k of the word is bit k
// of the bytes, least significant first.
inline uint64_t load_le64(const uint8_t *p) {
    static_assert(std::endian::native == std::endian::little);
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Bit stuffing, least significant bit first. bit_stuff inserts a 0 after
// every fifth consecutive 1 and counts a partly filled last byte; out needs
// (8 * count + 8 * count / 5 + 7) / 8 bytes. bit_unstuff drops the bit after
// every five 1s, whatever its value, writes into at most count bytes and counts
// only whole bytes. Both touch only the bits they write, and give an output
// count of 0 for a count of 0 or less; always 0. bit_stuff is specified and
// unused by the programs.
int32_t bit_stuff(uint8_t *out, const uint8_t *in, int32_t count, int32_t *out_count);
int32_t bit_unstuff(uint8_t *out, const uint8_t *in, int32_t count, int32_t *out_count);

// Specified; unused by the programs. Writes the header (with the six callsign
// characters and the command/response bits: flag 0 is a command) and the n
// payload bytes into body; 16 + n.
int32_t encode_frame(uint8_t *body, const uint8_t *payload, int32_t n, char cmd_resp,
                     const char *callsign);
// The six source callsign characters of a body: bytes 7 to 12 shifted back
// right by one bit.
void take_callsign(const uint8_t *body, char *callsign);
// Specified; unused by the programs. Writes the six callsign characters from
// body bytes 7 to 12 (read whatever the length), then copies length - 16
// bytes behind the header to rest and returns that number; -1 for a length of
// 15 or less.
int32_t decode_frame(uint8_t *rest, const uint8_t *body, int32_t length, char *callsign);

// Specified; unused by the programs. Builds the flagged command frame for n
// payload bytes in a frame buffer of AX25_ENCODE_BUFFER_SIZE bytes. The length
// reported is the stuffed body plus both flags plus one trailing 0x00; 0 on
// success. A payload of more than AX25_MAX_PAYLOAD bytes, or a negative n, is
// refused: -1, length 0, nothing written to frame.
int32_t encode_ax25(uint8_t *frame, const uint8_t *payload, int32_t n, int32_t *frame_len,
                    char rssi, char hferr, const char *callsign);
// Results of decode_ax25 and check_frame_body: the check sequence matches;
// it does not (everything delivered anyway); the unstuffed body is not
// AX25_MIN_BODY to AX25_MAX_BODY bytes long.
inline constexpr int32_t AX25_FCS_OK = 0;
inline constexpr int32_t AX25_FCS_MISMATCH = -1;
inline constexpr int32_t AX25_BAD_LENGTH = -2;

// A frame's verdict, the one that every record of a delivered frame carries,
// whichever finder delivered it: its check sequence matches as received (ok),
// or once the one bit that the repair names is flipped back (repaired), or
// not at all (crc_mismatch), or its body length is refused (bad_length);
// or it was combined from damaged copies that several stations received
// (combined), which no finder delivers alone.
// The codec's functions keep their signed 32-bit results; verdict_of names
// the verdict that such a result gives.
enum class frame_verdict : int32_t { ok, repaired, crc_mismatch, bad_length, combined };

// True when the frame's content can be trusted: received intact, repaired
// or combined from copies.
constexpr bool frame_delivered(frame_verdict v) {
    return v == frame_verdict::ok || v == frame_verdict::repaired || v == frame_verdict::combined;
}

// The verdict of a decode_ax25 or check_frame_body result.
constexpr frame_verdict verdict_of(int32_t decode_result) {
    if (decode_result == AX25_FCS_OK) {
        return frame_verdict::ok;
    }
    return decode_result == AX25_FCS_MISMATCH ? frame_verdict::crc_mismatch
                                              : frame_verdict::bad_length;
}

// Unstuffs the body of one flagged frame of length bytes, opening through
// closing flag: the bytes between the flags, but never more than
// AX25_WORK_AREA of them, into body (AX25_WORK_AREA bytes). Its header bytes
// are cleared first, so a body shorter than the header reads as zeros past its
// end; bytes past the returned length are otherwise undefined. Returns the
// body's length in whole bytes. The flags are not examined.
int32_t unstuff_frame_body(uint8_t *body, const uint8_t *frame, int32_t length);
// The verdict on an unstuffed body of n bytes: AX25_BAD_LENGTH when n is out
// of range, else whether the check sequence in its last two bytes (low byte
// first) matches the bytes before them.
int32_t check_frame_body(const uint8_t *body, int32_t n);

// A frame's decoded content, what decode_ax25 delivers for it: the payload,
// the two trailer bytes (uplink RSSI and frequency error) and the six source
// callsign characters (not terminated). A frame rejected on length has only
// its callsign: no payload and zero trailer bytes.
struct frame_content {
    uint8_t payload[AX25_MAX_PAYLOAD];
    int32_t payload_len;
    uint8_t rssi;
    uint8_t hferr;
    char callsign[6];
};

// Checks one frame of length bytes, opening through closing flag, and delivers
// its payload (at most AX25_MAX_PAYLOAD bytes), trailer bytes and six callsign
// characters. AX25_FCS_OK, or AX25_FCS_MISMATCH with everything delivered
// anyway, or AX25_BAD_LENGTH with payload length 0 and only the callsign
// written.
int32_t decode_ax25(uint8_t *payload, const uint8_t *frame, int32_t length, int32_t *payload_len,
                    uint8_t *rssi, uint8_t *hferr, char *callsign);
// decode_ax25 into a content record; the verdict of its result.
frame_verdict decode_frame_content(frame_content *c, const uint8_t *frame, int32_t length);

// Frame finder: moves at most one frame (0x7E 0xAA 0x92 ... 0x7E, at most
// AX25_FRAME_BUFFER_SIZE bytes) out of the ring into frame, discarding the
// bytes in front of it. len is 0 unless a frame was extracted; discarded is the
// number of bytes thrown away in this call (the opening flag of an over-long
// run included), so that a caller can follow stream positions. The discarded
// bytes are listed on report ("MODEM_API: Removing garbage ..."), or nowhere
// when report is null. 0: fewer than 4 bytes buffered; 1: no start pattern, or
// an over-long run whose opening flag was discarded; 2: waiting for the
// closing flag; 3: frame extracted.
int32_t find_ax25_frame(ring_buffer *rb, uint8_t *frame, int32_t *len, int32_t *discarded,
                        FILE *report);
// Specified; unused by the programs, which call find_ax25_frame. The same
// finder with the discarded bytes listed on standard output.
int32_t check_ax25_buffer(ring_buffer *rb, uint8_t *frame, int32_t *len);

// The finder's two searches among the count bytes held (count is the fill),
// at offsets from the oldest one. find_start_pattern: the position of the
// first start pattern among offsets 0 to count - 4, or count - 3 when there
// is none, so that the last three bytes, which may begin a pattern, are never
// taken for garbage. find_closing_flag: the offset of the first 0x7E behind a
// start pattern at offset p, among offsets p + 1 to p + 1023 that are held,
// so that the frame always fits a frame buffer; -1 when there is none.
int32_t find_start_pattern(const ring_buffer *rb, int32_t count);
int32_t find_closing_flag(const ring_buffer *rb, int32_t p, int32_t count);

// True when a run from a start pattern at offset p, count bytes held and no
// closing flag among them, can no longer be a frame: it fills a frame
// buffer. Both finders then discard its opening flag with the garbage in
// front of it, so that the rest leaves as garbage and the ring never stalls.
inline bool run_is_overlong(int32_t p, int32_t count) {
    return count - p >= AX25_FRAME_BUFFER_SIZE;
}

// Characters, at most, of the finder's report of n discarded bytes: the
// count line, a "%02x " cell per byte and the closing newline.
inline constexpr int32_t garbage_report_chars(int32_t n) {
    return 64 + 3 * n + 1;
}
// Writes the report that the finder gives when it discards the n (1 or more)
// oldest bytes of rb, "MODEM_API: Removing garbage from ax25 buffer: %d\n",
// a "%02x " cell per byte and "\n", into dst, which needs
// garbage_report_chars(n) + 1 bytes; no terminator. Returns its length. The
// ring is only read.
int32_t format_garbage_report(char *dst, const ring_buffer *rb, int32_t n);
