// The link layer's kernels in their straightforward, bit-at-a-time form, and
// the repair search as a plain loop over every flip: the reference that the
// fast forms are compared with, in the tests and in the fuzz harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ax25.h"
#include "repair.h"

// Unstuffing bit by bit, as the rule reads: the bit after five ones is
// dropped unread; only whole output bytes count; the bits of a partial last
// byte are written and the bits above them keep their content.
inline int32_t reference_unstuff(uint8_t *out, const uint8_t *in, int32_t count,
                                 int32_t *out_count) {
    int32_t j = 0, ones = 0;
    for (int32_t i = 0; i < 8 * count; i++) {
        bool bit = ((in[i / 8] >> (i % 8)) & 1) != 0;
        ones = bit ? ones + 1 : 0;
        if (ones == 5) {
            i++;
            ones = 0;
        }
        uint8_t mask = static_cast<uint8_t>(1u << (j % 8));
        out[j / 8] = static_cast<uint8_t>(bit ? out[j / 8] | mask : out[j / 8] & ~mask);
        j++;
    }
    *out_count = j / 8;
    return 0;
}

// The check sequence one bit at a time, straight from the polynomial 0x1021.
inline uint16_t reference_crc(const uint8_t *data, size_t n) {
    uint16_t reg = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        reg = static_cast<uint16_t>(reg ^ (data[i] << 8));
        for (int k = 0; k < 8; k++) {
            reg = static_cast<uint16_t>(reg & 0x8000 ? (reg << 1) ^ 0x1021 : reg << 1);
        }
    }
    return reg;
}

// What a frame that a flip repairs delivers, as decode_ax25 gives it.
struct reference_content {
    int32_t payload_len = 0;
    uint8_t payload[AX25_MAX_PAYLOAD] = {};
    uint8_t rssi = 0;
    uint8_t hferr = 0;
    char callsign[6] = {};
};

// True when the frame counts as a repair: decode_ax25 accepts it with a
// matching check sequence, and its destination callsign, control byte and
// protocol identifier are those of every frame of the link.
inline bool reference_counts(const std::vector<uint8_t> &frame, reference_content *c) {
    const auto length = static_cast<int32_t>(frame.size());
    if (decode_ax25(c->payload, frame.data(), length, &c->payload_len, &c->rssi, &c->hferr,
                    c->callsign) != 0) {
        return false;
    }
    uint8_t body[600] = {};
    int32_t u = 0;
    bit_unstuff(body, frame.data() + 1, length - 2, &u);
    return std::memcmp(body, AX25_FRAME_HEADER, 6) == 0 && body[14] == 0x03 && body[15] == 0xF0;
}

inline bool reference_same(const reference_content &a, const reference_content &b) {
    return a.payload_len == b.payload_len && a.rssi == b.rssi && a.hferr == b.hferr &&
           std::memcmp(a.payload, b.payload, static_cast<size_t>(a.payload_len)) == 0 &&
           std::memcmp(a.callsign, b.callsign, 6) == 0;
}

// The repair search as its rule reads: every single bit from bit 24 to the
// last one before the closing flag flipped in turn and the frame decoded
// again; repaired only when every flip that counts gives the same content.
inline int32_t reference_repair(uint8_t *repaired, int32_t *bit, const uint8_t *frame,
                                int32_t length) {
    std::vector<uint8_t> work(frame, frame + (length > 0 ? length : 0));
    reference_content first;
    reference_content other;
    int32_t payload_len = 0;
    uint8_t rssi = 0, hferr = 0;
    char callsign[6];
    if (decode_ax25(first.payload, frame, length, &payload_len, &rssi, &hferr, callsign) != -1) {
        return REPAIR_NOT_NEEDED;
    }
    int32_t found = -1;
    for (int32_t b = REPAIR_FIRST_BIT; b < 8 * (length - 1); b++) {
        const auto mask = static_cast<uint8_t>(1u << (b % 8));
        work[static_cast<size_t>(b / 8)] ^= mask;
        bool counts = reference_counts(work, found < 0 ? &first : &other);
        work[static_cast<size_t>(b / 8)] ^= mask;
        if (!counts) {
            continue;
        }
        if (found < 0) {
            found = b;
        } else if (!reference_same(first, other)) {
            return REPAIR_AMBIGUOUS;
        }
    }
    if (found < 0) {
        return REPAIR_NO_CANDIDATE;
    }
    std::memcpy(repaired, frame, static_cast<size_t>(length));
    repaired[found / 8] ^= static_cast<uint8_t>(1u << (found % 8));
    *bit = found;
    return REPAIR_DONE;
}
