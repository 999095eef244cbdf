// The link layer's kernels in their straightforward, bit-at-a-time form, the
// frame finder as a window scan, and the repair search and its cuts as plain
// loops over every candidate: the references that the fast forms are
// compared with, in the tests and in the fuzz harnesses.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ax25.h"
#include "buffers.h"
#include "combine.h"
#include "reference_text.h"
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

// True when the frame counts as a repair: decode_ax25 accepts it with a
// matching check sequence, and its destination callsign, control byte and
// protocol identifier are those of every frame of the link.
inline bool reference_counts(const std::vector<uint8_t> &frame, frame_content *c) {
    const auto length = static_cast<int32_t>(frame.size());
    if (decode_frame_content(c, frame.data(), length) != frame_verdict::ok) {
        return false;
    }
    uint8_t body[600] = {};
    int32_t u = 0;
    bit_unstuff(body, frame.data() + 1, length - 2, &u);
    return std::memcmp(body, AX25_FRAME_HEADER, 6) == 0 && body[14] == 0x03 && body[15] == 0xF0;
}

// True when two repairs deliver the same content (the uniqueness rule).
inline bool reference_same(const frame_content &a, const frame_content &b) {
    return a.payload_len == b.payload_len && a.rssi == b.rssi && a.hferr == b.hferr &&
           std::memcmp(a.payload, b.payload, static_cast<size_t>(a.payload_len)) == 0 &&
           std::memcmp(a.callsign, b.callsign, 6) == 0;
}

// True when at most two flips leave no six ones in a row between the flags
// but for the last byte, which holds the pad bits behind the body, as a
// sender's stuffing leaves them: every run of ones measured bit by bit, each
// run of L >= 6 needing ceil((L - 5) / 6) flips to split it into runs of five
// or fewer.
inline bool reference_stuffed_within_reach(const uint8_t *frame, int32_t length) {
    int32_t flips = 0;
    int32_t ones = 0;
    for (int32_t b = 8; b <= 8 * (length - 2); b++) {
        bool bit = b < 8 * (length - 2) && ((frame[b / 8] >> (b % 8)) & 1) != 0;
        if (bit) {
            ones++;
            continue;
        }
        for (int32_t left = ones; left > 5; left -= 6) {
            flips++;
        }
        ones = 0;
    }
    return flips <= 2;
}

// The repair search as its rule reads: every single bit from bit 24 to the
// last one before the closing flag flipped in turn and the frame decoded
// again; repaired only when every flip that counts gives the same content,
// and no flip counts in a frame that two flips cannot bring back to a
// sender's stuffing.
inline int32_t reference_repair(uint8_t *repaired, int32_t *bit, const uint8_t *frame,
                                int32_t length) {
    std::vector<uint8_t> work(frame, frame + (length > 0 ? length : 0));
    frame_content first = {};
    frame_content other = {};
    int32_t payload_len = 0;
    uint8_t rssi = 0, hferr = 0;
    char callsign[6];
    if (decode_ax25(first.payload, frame, length, &payload_len, &rssi, &hferr, callsign) !=
        AX25_FCS_MISMATCH) {
        return REPAIR_NOT_NEEDED;
    }
    if (!reference_stuffed_within_reach(frame, length)) {
        return REPAIR_NO_CANDIDATE;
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

// The plain form of the cuts at a hidden closing flag: every byte after the
// start pattern one bit away from 0x7E closes a frame, which is decoded in
// full. Returns the result and sets *cut_length as repair_ax25_frame would.
inline int32_t reference_cut(const uint8_t *frame, int32_t length, int32_t *cut_length) {
    std::vector<uint8_t> cut(frame, frame + length);
    std::vector<uint8_t> body(AX25_WORK_AREA);
    std::vector<uint8_t> first;
    std::vector<uint8_t> content;
    int32_t found = -1;
    for (int32_t k = 3; k < length - 1; k++) {
        uint32_t diff = frame[k] ^ 0x7Eu;
        if (diff == 0 || (diff & (diff - 1)) != 0) {
            continue;
        }
        cut[k] = 0x7E;
        int32_t u = unstuff_frame_body(body.data(), cut.data(), k + 1);
        cut[k] = frame[k];
        if (check_frame_body(body.data(), u) != AX25_FCS_OK ||
            std::memcmp(body.data(), AX25_FRAME_HEADER, 6) != 0 || body[14] != 0x03 ||
            body[15] != 0xF0) {
            continue;
        }
        // The content: callsign bytes and everything behind the header.
        content.assign(body.begin() + 7, body.begin() + 13);
        content.insert(content.end(), body.begin() + 16, body.begin() + u - 2);
        if (found < 0) {
            found = k;
            first = content;
        } else if (content != first) {
            return REPAIR_AMBIGUOUS;
        }
    }
    *cut_length = found + 1;
    return found < 0 ? REPAIR_NO_CANDIDATE : REPAIR_DONE;
}

// The finder as the rule reads, through peekbyte and getbyte: the three-byte
// window scan, the closing flag at offsets p + 1 to p + 1023, the over-long
// run's opening flag discarded with the garbage in front of it; the garbage
// report goes to *report.
inline int32_t reference_finder(ring_buffer *rb, uint8_t *frame, int32_t *len,
                                std::string *report) {
    auto discard = [&](int32_t n) {
        if (n <= 0) {
            return;
        }
        *report += "MODEM_API: Removing garbage from ax25 buffer: " + std::to_string(n) + "\n";
        for (int32_t k = 0; k < n; k++) {
            uint8_t b = 0;
            getbyte(rb, &b);
            *report += printf_text("%02x ", b);
        }
        *report += "\n";
    };
    *len = 0;
    int32_t count = bytes_in_buffer(rb);
    if (count <= 3) {
        return 0;
    }
    uint8_t w[3];
    for (int k = 0; k < 3; k++) {
        peekbyte(rb, &w[k], k);
    }
    int32_t p = 0;
    while (p < count - 3) {
        if (w[0] == 0x7E && w[1] == 0xAA && w[2] == 0x92) {
            break;
        }
        w[0] = w[1];
        w[1] = w[2];
        peekbyte(rb, &w[2], p + 3);
        p++;
    }
    if (p == count - 3) {
        discard(p);
        return 1;
    }
    for (int32_t q = p + 1; q < count && q < p + 1024; q++) {
        uint8_t b = 0;
        peekbyte(rb, &b, q);
        if (b == 0x7E) {
            discard(p);
            *len = q - p + 1;
            buf_read(rb, frame, *len);
            return 3;
        }
    }
    bool overlong = count - p >= 1024;
    discard(overlong ? p + 1 : p);
    return overlong ? 1 : 2;
}

// The plain search over two copies of length bytes: every wire that takes
// each bit between the flags where the copies differ from either copy,
// decoded in full, with the uniqueness rule. COMBINE_DONE with *out the
// first wire that counts, or why not; COMBINE_APART past COMBINE_MAX_CHOICES
// differing bits. *matched: the wires tried whose body length is accepted
// and whose check sequence matches (all of them unless it is ambiguous).
inline int32_t reference_combine_two(std::vector<uint8_t> *out, int32_t *matched, const uint8_t *a,
                                     const uint8_t *b, int32_t length) {
    std::vector<int32_t> differ;
    for (int32_t w = 8; w < 8 * (length - 1); w++) {
        if (((a[w / 8] ^ b[w / 8]) >> (w % 8)) & 1) {
            differ.push_back(w);
        }
    }
    *matched = 0;
    if (differ.size() > static_cast<size_t>(COMBINE_MAX_CHOICES)) {
        return COMBINE_APART;
    }
    frame_content first;
    bool any = false;
    for (uint32_t choice = 0; choice < (1u << differ.size()); choice++) {
        std::vector<uint8_t> candidate(a, a + length);
        for (size_t i = 0; i < differ.size(); i++) {
            if ((choice >> i) & 1) {
                candidate[static_cast<size_t>(differ[i] / 8)] ^=
                    static_cast<uint8_t>(1u << (differ[i] % 8));
            }
        }
        uint8_t body[AX25_WORK_AREA];
        const int32_t body_bytes = unstuff_frame_body(body, candidate.data(), length);
        *matched += check_frame_body(body, body_bytes) == AX25_FCS_OK ? 1 : 0;
        frame_content c;
        if (!frame_counts(candidate.data(), length, &c)) {
            continue;
        }
        if (any && !same_content(&c, &first)) {
            return COMBINE_AMBIGUOUS;
        }
        if (!any) {
            first = c;
            *out = candidate;
        }
        any = true;
    }
    return any ? COMBINE_DONE : COMBINE_NO_CANDIDATE;
}
