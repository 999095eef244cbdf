// Single-bit repair of received frames: the rule of repair.h, which
// candidates count, the uniqueness rule and the cuts at a hidden closing flag.
//
// The candidate flips come from the fast search of flip_search.h: every flip
// whose check sequence matches, most of them found without decoding the frame
// again. Here each is held to the rest of the rule (body length, link header)
// in ascending order, and the first that counts is the repair unless another
// gives a different content. Only when no flip counts are the cuts tried.
#include "repair.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ax25.h"
#include "crc.h"
#include "flip_search.h"
#include "wire_scan.h"

namespace {

// True when the header fields that every frame of the link carries are
// intact: destination callsign, control 0x03 and protocol identifier 0xF0.
bool link_header_intact(const uint8_t *body) {
    return std::memcmp(body, AX25_FRAME_HEADER, 6) == 0 && body[14] == AX25_FRAME_HEADER[14] &&
           body[15] == AX25_FRAME_HEADER[15];
}

// What a body of body_bytes bytes that counts delivers, as decode_ax25 takes
// it apart: source callsign characters, payload and trailer bytes.
void take_content(frame_content *c, const uint8_t *body, int32_t body_bytes) {
    int32_t n = body_bytes - AX25_HEADER_LEN - AX25_TAIL_LEN;
    take_callsign(body, c->callsign);
    std::memcpy(c->payload, body + AX25_HEADER_LEN, static_cast<size_t>(n));
    c->payload_len = n;
    c->rssi = body[AX25_HEADER_LEN + n];
    c->hferr = body[AX25_HEADER_LEN + n + 1];
}

// Flips the bits of mask in body byte `byte` of a content taken from that
// body; bytes of the header and the check sequence are no part of it.
void flip_content_byte(frame_content *c, int32_t byte, uint8_t mask) {
    int32_t k = byte - AX25_HEADER_LEN;
    if (k >= 0 && k < c->payload_len) {
        c->payload[k] ^= mask;
    } else if (k == c->payload_len) {
        c->rssi ^= mask;
    } else if (k == c->payload_len + 1) {
        c->hferr ^= mask;
    }
}

// Wire bytes that always hold a body's header: its bits and one dropped bit
// for every five of them.
constexpr int32_t HEADER_WIRE_BYTES =
    (8 * AX25_HEADER_LEN * (AX25_STUFF_RUN + 1) / AX25_STUFF_RUN + 7) / 8 + 1;

// False when the frame in work surely does not count because its link header
// is broken: only the wire bytes that hold the header are unstuffed, so that
// the many flips that a hostile frame can give a matching check in its header
// cost no full decode each.
bool header_may_be_intact(const uint8_t *work, int32_t length) {
    uint8_t header[HEADER_WIRE_BYTES];
    int32_t n = 0;
    bit_unstuff(header, work + 1, std::min(length - 2, HEADER_WIRE_BYTES), &n);
    return n < AX25_HEADER_LEN || link_header_intact(header);
}

// frame_counts for the frame in work with wire bit w flipped; work is left
// as it was.
bool flip_counts(uint8_t *work, int32_t length, int32_t w, frame_content *c) {
    uint8_t mask = static_cast<uint8_t>(1u << (w % 8));
    work[1 + w / 8] ^= mask;
    bool counts = header_may_be_intact(work, length) && frame_counts(work, length, c);
    work[1 + w / 8] ^= mask;
    return counts;
}

// A flip of body bit j that leaves the stuffing as it was: the body is the
// received one with that bit flipped, and its check matches by choice of j.
// The received body is read where it lies, the one flipped bit applied to
// its header and to its content.
bool plain_flip_counts(const received_frame *f, int32_t j, frame_content *c) {
    uint8_t header[AX25_HEADER_LEN];
    std::memcpy(header, f->scan.body, sizeof header);
    auto mask = static_cast<uint8_t>(1u << (j % 8));
    int32_t byte = j / 8;
    if (byte < AX25_HEADER_LEN) {
        header[byte] ^= mask;
    }
    if (!link_header_intact(header)) {
        return false;
    }
    take_content(c, f->scan.body, f->body_bytes);
    take_callsign(header, c->callsign);
    flip_content_byte(c, byte, mask);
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
    uint8_t work[AX25_WORK_AREA + 2];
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

// True when byte k of a frame may be a closing flag that one flipped bit
// hid: it is one bit away from a flag. The bytes between it and the flag the
// finder took are then the gap in front of the next frame.
inline bool may_hide_flag(const uint8_t *frame, int32_t k) {
    return one_bit_apart(frame[k], AX25_FLAG);
}

// The body a frame cut at byte k gives, as decode_ax25 takes it: the
// received body's bits from the wire in front of the cut, so its whole bytes.
// drops_before counts the dropped bits in front of the cut, the cuts coming
// in ascending order.
int32_t cut_body_bytes(const received_frame *f, int32_t k, int32_t *drops_before) {
    int32_t wire = 8 * (k - 1);
    while (f->scan.drops[*drops_before] < wire) {
        ++*drops_before;
    }
    return (wire - *drops_before) / 8;
}

// The frame cut at each byte that may hide its closing flag, judged as a
// flip is, with the uniqueness rule across the cuts. A cut frame's body is
// the start of the received one, so each cut is judged from the received
// body's register after each byte, run once as far as the cuts need.
// Results and outputs as repair_ax25_frame's, with c for the content. Plain
// reference: reference_cut (tests/support/reference_kernels.h), each cut
// frame decoded in full.
int32_t cut_at_hidden_flag(const received_frame *f, uint8_t *repaired, int32_t *bit,
                           int32_t *repaired_length, frame_content *c, const uint8_t *frame,
                           int32_t length) {
    uint16_t reg[AX25_MAX_BODY];  // reg[m]: the register after m body bytes
    reg[0] = CRC_INIT;
    int32_t known = 0;
    int32_t drops_before = 0;
    frame_content other;
    int32_t found = -1;
    for (int32_t k = 3; k < length - 1; k++) {  // behind the start pattern
        if (!may_hide_flag(frame, k)) {
            continue;
        }
        int32_t bytes = cut_body_bytes(f, k, &drops_before);
        if (bytes < AX25_MIN_BODY || bytes > AX25_MAX_BODY) {
            continue;
        }
        for (; known < bytes - 2; known++) {
            reg[known + 1] = crc_update(reg[known], f->scan.body[known]);
        }
        const uint8_t *b = f->scan.body;
        if (reg[bytes - 2] != (b[bytes - 2] | (b[bytes - 1] << 8)) || !link_header_intact(b)) {
            continue;
        }
        take_content(found < 0 ? c : &other, b, bytes);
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

// The search proper: repair_ax25_frame's results, and on REPAIR_DONE the
// content of the flip that counted first. A wire out of reach of a sender's stuffing
// is not searched for a flip. With repaired_length, the cuts at a hidden
// closing flag are tried when no flip counts, and *repaired_length is the
// length of the repaired frame.
int32_t search_repair(uint8_t *repaired, int32_t *bit, frame_content *content, const uint8_t *frame,
                      int32_t length, int32_t *repaired_length) {
    if (length - 2 < 1 || length - 2 > AX25_WORK_AREA) {
        return REPAIR_NOT_NEEDED;
    }
    received_frame f;
    load_wire(&f.scan, frame, length);
    scan_wire(&f.scan);
    f.body_bytes = f.scan.body_bits / 8;  // whole bytes, as decode_ax25 counts them
    if (f.body_bytes < AX25_MIN_BODY || f.body_bytes > AX25_MAX_BODY) {
        return REPAIR_NOT_NEEDED;
    }
    const uint8_t *b = f.scan.body;
    uint16_t received = static_cast<uint16_t>(b[f.body_bytes - 2] | (b[f.body_bytes - 1] << 8));
    f.syndrome = static_cast<uint16_t>(crc(b, f.body_bytes - 2) ^ received);
    if (f.syndrome == 0) {
        return REPAIR_NOT_NEEDED;
    }
    int32_t r = REPAIR_NO_CANDIDATE;
    if (stuffed_within_reach(&f.scan)) {
        flip flips[FLIPS_MAX];
        int32_t n = find_candidate_flips(&f, flips);
        r = settle(&f, frame, length, flips, n, repaired, bit, content);
    }
    if (repaired_length != nullptr) {
        *repaired_length = length;
        if (r == REPAIR_NO_CANDIDATE) {
            r = cut_at_hidden_flag(&f, repaired, bit, repaired_length, content, frame, length);
        }
    }
    return r;
}

}  // namespace

// The uniqueness rule compares contents.
bool same_content(const frame_content *a, const frame_content *b) {
    return a->payload_len == b->payload_len && a->rssi == b->rssi && a->hferr == b->hferr &&
           std::memcmp(a->callsign, b->callsign, sizeof a->callsign) == 0 &&
           std::memcmp(a->payload, b->payload, static_cast<size_t>(a->payload_len)) == 0;
}

bool frame_counts(const uint8_t *work, int32_t length, frame_content *c) {
    uint8_t body[AX25_WORK_AREA];
    int32_t body_bytes = unstuff_frame_body(body, work, length);
    if (check_frame_body(body, body_bytes) != AX25_FCS_OK || !link_header_intact(body)) {
        return false;
    }
    take_content(c, body, body_bytes);
    return true;
}

// The received body is unstuffed once; its syndrome names the flips that keep
// the stuffing, and the flips that may change it are judged on the few bytes
// they touch. Only the flips that survive are decoded in full. Plain
// reference: reference_repair (tests/support/reference_kernels.h), every flip
// decoded in full. The cuts are tried only when no flip inside the frame
// counts: a frame that a flip repairs is nearly always one whose closing flag
// arrived. The content is handed over only on REPAIR_DONE: the search fills
// one in as soon as a flip counts, which a later one may still contradict.
int32_t repair_ax25_frame(uint8_t *repaired, int32_t *repaired_length, int32_t *bit,
                          frame_content *content, const uint8_t *frame, int32_t length) {
    frame_content c;
    int32_t r = search_repair(repaired, bit, &c, frame, length, repaired_length);
    if (r == REPAIR_DONE) {
        *content = c;
    }
    return r;
}

// The frame decoded with its start pattern restored must match as it is:
// a second flipped bit would be a repair of two.
int32_t repair_ax25_start(uint8_t *repaired, frame_content *content, const uint8_t *frame,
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
    *content = c;
    return REPAIR_DONE;
}
