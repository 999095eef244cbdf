// encode_ax25 then decode_ax25 on arbitrary payloads, trailer bytes and
// callsigns. Input: RSSI byte, HFERR byte, six callsign characters, payload.
// A payload of up to 296 bytes must come back exactly, by the decoder alone
// and through the frame finder; a longer one must be refused untouched.
#include <cstdint>
#include <cstring>
#include <memory>

#include "ax25.h"
#include "buffers.h"
#include "fuzz_check.h"

namespace {

constexpr uint8_t MARK = 0xA5;
constexpr uint8_t FLAG = 0x7E;
constexpr size_t HEAD = 8;  // RSSI, HFERR, six callsign characters
// Most bytes encode_ax25 reports for 296 payload bytes: a 316-byte body stuffed
// to at most 380 bytes, two flags and the trailing 0x00.
constexpr int32_t MAX_ENCODED = 383;

struct sent {
    uint8_t rssi;
    uint8_t hferr;
    char callsign[6];
    const uint8_t *payload;
    int32_t n;
};

// A payload past the decoder's limit is refused: -1, length 0, and not one
// byte of the caller's frame buffer written.
void check_refused(const sent &s) {
    auto frame = std::make_unique<uint8_t[]>(AX25_ENCODE_BUFFER_SIZE);
    std::memset(frame.get(), MARK, AX25_ENCODE_BUFFER_SIZE);
    int32_t len = -1;
    FUZZ_CHECK(encode_ax25(frame.get(), s.payload, s.n, &len, static_cast<char>(s.rssi),
                           static_cast<char>(s.hferr), s.callsign) == -1);
    FUZZ_CHECK(len == 0);
    for (int32_t i = 0; i < AX25_ENCODE_BUFFER_SIZE; i++) {
        FUZZ_CHECK(frame[i] == MARK);
    }
}

// The encoded frame: opening flag, a body free of flags, closing flag, one
// 0x00 that the length counts, and the rest of the 600 bytes cleared.
void check_wire_form(const uint8_t *frame, int32_t len) {
    FUZZ_CHECK(len >= 4 && len <= MAX_ENCODED);
    FUZZ_CHECK(frame[0] == FLAG && frame[len - 2] == FLAG && frame[len - 1] == 0x00);
    for (int32_t i = 1; i < len - 2; i++) {
        FUZZ_CHECK(frame[i] != FLAG);
    }
    for (int32_t i = len; i < AX25_ENCODE_BUFFER_SIZE; i++) {
        FUZZ_CHECK(frame[i] == 0x00);
    }
}

// Decoding the frame cut at its closing flag gives back everything sent; a
// callsign character keeps its seven bits, the eighth is shifted out on air.
void check_decodes_back(const sent &s, const uint8_t *frame, int32_t length) {
    auto payload = std::make_unique<uint8_t[]>(AX25_MAX_PAYLOAD);
    char callsign[7] = {};
    int32_t payload_len = -1;
    uint8_t rssi = 0;
    uint8_t hferr = 0;
    FUZZ_CHECK(decode_ax25(payload.get(), frame, length, &payload_len, &rssi, &hferr, callsign) ==
               AX25_FCS_OK);
    FUZZ_CHECK(payload_len == s.n);
    FUZZ_CHECK(std::memcmp(payload.get(), s.payload, static_cast<size_t>(s.n)) == 0);
    FUZZ_CHECK(rssi == s.rssi && hferr == s.hferr);
    for (int32_t k = 0; k < 6; k++) {
        FUZZ_CHECK(callsign[k] == (s.callsign[k] & 0x7F));
    }
}

// The frame finder takes the frame out of a ring, wherever the ring's indices
// stand, exactly as sent up to its closing flag; the trailing 0x00 stays.
void check_found(const uint8_t *frame, int32_t len, int32_t start) {
    ring_buffer *rb = create_ring_buffer(2048);
    rb->read_idx = rb->write_idx = start & rb->mask;
    FUZZ_CHECK(buf_write(rb, frame, len) == 0);
    auto found = std::make_unique<uint8_t[]>(AX25_FRAME_BUFFER_SIZE);
    int32_t found_len = 0;
    FUZZ_CHECK(check_ax25_buffer(rb, found.get(), &found_len) == 3);
    FUZZ_CHECK(found_len == len - 1);
    FUZZ_CHECK(std::memcmp(found.get(), frame, static_cast<size_t>(len - 1)) == 0);
    FUZZ_CHECK(bytes_in_buffer(rb) == 1);
    destroy_ring_buffer(rb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEAD || size - HEAD > 4096) {
        return 0;
    }
    sent s{data[0], data[1], {}, data + HEAD, static_cast<int32_t>(size - HEAD)};
    std::memcpy(s.callsign, data + 2, 6);
    if (s.n > AX25_MAX_PAYLOAD) {
        check_refused(s);
        return 0;
    }
    auto frame = std::make_unique<uint8_t[]>(AX25_ENCODE_BUFFER_SIZE);
    std::memset(frame.get(), MARK, AX25_ENCODE_BUFFER_SIZE);
    int32_t len = 0;
    FUZZ_CHECK(encode_ax25(frame.get(), s.payload, s.n, &len, static_cast<char>(s.rssi),
                           static_cast<char>(s.hferr), s.callsign) == 0);
    check_wire_form(frame.get(), len);
    check_decodes_back(s, frame.get(), len - 1);
    check_found(frame.get(), len, s.rssi * 8 + s.hferr);
    return 0;
}
