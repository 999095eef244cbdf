// The repairing finder; see repair_finder.h for what it takes and why.
#include "repair_finder.h"

#include <bit>
#include <cstring>

#include "ax25.h"
#include "beacon.h"
#include "textfmt.h"

namespace {

// The start pattern as one number, first byte highest.
constexpr uint32_t START_WORD =
    (uint32_t{AX25_START[0]} << 16) | (AX25_START[1] << 8) | AX25_START[2];

// The three bytes from offset p on as one number, first byte highest.
inline uint32_t window_at(const ring_buffer *rb, int32_t p) {
    return (uint32_t{ring_byte_at(rb, p)} << 16) | (ring_byte_at(rb, p + 1) << 8) |
           ring_byte_at(rb, p + 2);
}

// True when the three bytes at offset p are the start pattern with exactly
// one bit flipped; *start_bit then names it (8 x byte + bit, least
// significant first).
inline bool near_start_at(const ring_buffer *rb, int32_t p, int32_t *start_bit) {
    uint32_t window = window_at(rb, p);
    if (!one_bit_apart(window, START_WORD)) {
        return false;
    }
    int32_t high = std::countr_zero(window ^ START_WORD);
    *start_bit = 8 * (2 - high / 8) + high % 8;
    return true;
}

// Position of the first start pattern, whole or with one bit flipped, among
// offsets 0 to count - 4, or count - 3 when there is none; *start_bit is -1
// for a whole one, else the bit whose flip restores it. No two such patterns
// overlap: a flag byte is four bits or more away from 0xAA and from 0x92.
// One with a flipped bit holds a flag where it starts or 0xAA one byte on,
// so only those places are judged, found with memchr: a capture may hold
// long stretches of noise.
int32_t find_near_start_pattern(const ring_buffer *rb, int32_t count, int32_t *start_bit) {
    int32_t whole = find_start_pattern(rb, count);  // the usual case: a few bytes of gap before it
    *start_bit = -1;
    int32_t near = whole;
    for (int32_t p = find_byte_between(rb, AX25_FLAG, 0, near); p >= 0;
         p = find_byte_between(rb, AX25_FLAG, p + 1, near)) {
        if (near_start_at(rb, p, start_bit)) {
            near = p;
        }
    }
    for (int32_t p = find_byte_between(rb, AX25_START[1], 1, near + 1); p >= 0;
         p = find_byte_between(rb, AX25_START[1], p + 1, near + 1)) {
        if (near_start_at(rb, p - 1, start_bit)) {
            near = p - 1;
        }
    }
    return near;
}

// A run from a start pattern, whole or with one flipped bit, to its closing
// flag, as it stands in the ring.
struct candidate {
    int32_t length;     // opening through closing flag; 0 when there is none yet
    int32_t discarded;  // bytes thrown away in front of it, or in place of one
    int32_t start_bit;  // -1, or the bit that restores the start pattern
};

// Removes the bytes in front of the first start pattern, whole or with one
// flipped bit, and finds its closing flag; the run stays in the ring. Where
// there is no pattern all but the last three bytes go; a run of a full frame
// buffer without a closing flag loses its opening flag, so that the rest
// leaves as garbage and the ring never stalls.
candidate take_candidate(ring_buffer *rb) {
    candidate c = {0, 0, -1};
    int32_t count = bytes_in_buffer(rb);
    if (count <= 3) {
        return c;
    }
    int32_t p = find_near_start_pattern(rb, count, &c.start_bit);
    int32_t q = p == count - 3 ? -1 : find_closing_flag(rb, p, count);
    if (q >= 0) {
        c.length = q - p + 1;
    } else if (p < count - 3 && run_is_overlong(p, count)) {
        p++;
    }
    c.discarded = p;
    remove_garbage(rb, p);
    return c;
}

// Settles a closing flag kept back at the read side once the bytes behind it
// show whether it opens a frame: it stays when 0xAA 0x92 follow, and goes
// otherwise, counted with the frame it closed or with the garbage. The flag
// stays marked while those bytes have not arrived.
void settle_held_flag(repair_finder *finder, ring_buffer *rb, repair_find *found) {
    int32_t count = bytes_in_buffer(rb);
    bool opens = count < 2 || ring_byte_at(rb, 1) == AX25_START[1];
    if (opens && count < 3) {
        return;
    }
    finder->flag_held = false;
    if (opens && ring_byte_at(rb, 2) == AX25_START[2]) {
        return;
    }
    remove_garbage(rb, 1);
    (finder->held_by_frame ? found->late_flag : found->discarded) += 1;
}

// Notes a frame that holds a whole beacon, as delivered, as the newest of
// the pass.
void remember_delivered_beacon(pass_memory *pass, const frame_content *c) {
    if (pass != nullptr && is_complete_beacon(c->payload, c->payload_len)) {
        char callsign[sizeof c->callsign + 1];
        textfmt::callsign_text(callsign, c->callsign);
        remember_beacon(pass, callsign, c->payload, c->payload_len);
    }
}

// The frame's verdict, repaired when one flipped bit repairs it and the pass
// keeps the repair: frame and content then hold the repaired frame,
// found->length its length. A repair the pass rejects leaves the frame as
// received, with the reason in found->repair_rejected. A frame behind a
// start pattern with a flipped bit counts only when that bit repairs it and
// the repair is kept; false when not, and the run is no frame.
bool judge_frame(uint8_t *frame, frame_content *content, int32_t start_bit, const pass_memory *pass,
                 repair_find *found) {
    uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
    frame_content fixed;
    int32_t length = found->length;
    int32_t bit = start_bit;
    if (start_bit >= 0) {
        if (repair_ax25_start(repaired, &fixed, frame, length, start_bit) != REPAIR_DONE) {
            return false;
        }
    } else {
        found->verdict = decode_frame_content(content, frame, length);
        if (found->verdict != frame_verdict::crc_mismatch ||
            repair_ax25_frame(repaired, &length, &bit, &fixed, frame, length) != REPAIR_DONE) {
            return true;
        }
    }
    found->repair_rejected = pass_rejects(pass, &fixed);
    if (found->repair_rejected != nullptr) {
        return start_bit < 0;
    }
    std::memcpy(frame, repaired, static_cast<size_t>(length));
    *content = fixed;
    found->length = length;
    found->verdict = frame_verdict::repaired;
    found->repaired_bit = bit;
    return true;
}

// Copies a candidate's run out of the ring into frame, all but its closing
// flag, which stays at the read side until the frame has been judged.
void take_run(ring_buffer *rb, uint8_t *frame, int32_t length) {
    buf_read(rb, frame, length - 1);
    frame[length - 1] = AX25_FLAG;
}

// The closing flag of a judged run goes when it is the frame's own; else it
// stays, marked, as the opening flag that the next frame may share. Returns
// the bytes that the run took out of the ring.
int32_t settle_closing_flag(repair_finder *finder, ring_buffer *rb, int32_t length, bool own_flag,
                            bool is_frame) {
    finder->flag_held = !own_flag;
    finder->held_by_frame = is_frame;
    if (!own_flag) {
        return length - 1;
    }
    remove_garbage(rb, 1);
    return length;
}

}  // namespace

const char *pass_rejects(const pass_memory *pass, const frame_content *c) {
    if (pass == nullptr || !looks_like_beacon(c->payload, c->payload_len)) {
        return nullptr;
    }
    char callsign[sizeof c->callsign + 1];
    textfmt::callsign_text(callsign, c->callsign);
    return check_repaired_beacon(pass, callsign, c->payload, c->payload_len);
}

// A run behind a damaged start pattern that repairs nothing is garbage, and
// so is the opening flag of a run that filled a frame buffer without a
// closing flag: the search goes on behind them within the same call.
int32_t find_frame_for_repair(repair_finder *finder, pass_memory *pass, ring_buffer *rb,
                              uint8_t *frame, frame_content *content, repair_find *found) {
    *found = {.length = 0,
              .discarded = 0,
              .received_length = 0,
              .removed = 0,
              .late_flag = 0,
              .verdict = frame_verdict::ok,
              .repaired_bit = -1,
              .repair_rejected = nullptr};
    for (;;) {
        if (finder->flag_held) {
            settle_held_flag(finder, rb, found);
            if (finder->flag_held) {
                return 0;
            }
        }
        candidate c = take_candidate(rb);
        found->discarded += c.discarded;
        if (c.length == 0 && c.discarded == 0) {
            return 0;
        }
        if (c.length == 0) {
            continue;  // a run without a closing flag lost its opening flag
        }
        take_run(rb, frame, c.length);
        found->length = c.length;
        found->received_length = c.length;
        found->verdict = frame_verdict::ok;
        found->repaired_bit = -1;
        found->repair_rejected = nullptr;
        bool is_frame = judge_frame(frame, content, c.start_bit, pass, found);
        bool own_flag =
            is_frame && (found->verdict == frame_verdict::ok ||
                         (found->verdict == frame_verdict::repaired && found->length == c.length));
        found->removed = settle_closing_flag(finder, rb, c.length, own_flag, is_frame);
        if (is_frame) {
            remember_delivered_beacon(pass, content);
            return 1;
        }
        found->discarded += found->removed;
        found->length = 0;
        found->received_length = 0;
        found->removed = 0;
    }
}
