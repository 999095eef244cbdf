// Combining damaged copies of one frame; the rule is in combine.h.
//
// Everything is done on the wire, the bytes between the flags as received,
// where the copies line up bit for bit. A candidate is a wire built from the
// copies; it is judged by decoding it in full (frame_counts), so a candidate
// that changes the stuffing is judged as the decoder would take it.
#include "combine.h"

#include <bit>
#include <cstring>

#include "repair.h"
#include "repair_finder.h"

namespace {

// The candidates found so far: the first that counts, and whether another
// that counts gave a different content.
struct search_state {
    uint8_t work[AX25_WORK_AREA + 2];  // the candidate being judged
    int32_t length;
    uint8_t found[AX25_WORK_AREA + 2];
    frame_content content;
    bool any;
    bool ambiguous;
};

void flip_wire_bit(uint8_t *frame, int32_t w) {
    frame[1 + w / 8] ^= static_cast<uint8_t>(1u << (w % 8));
}

bool wire_bit(const uint8_t *frame, int32_t w) {
    return ((frame[1 + w / 8] >> (w % 8)) & 1) != 0;
}

// Judges the candidate in s->work and applies the uniqueness rule. False
// once the answer is ambiguous: the search may stop.
bool judge(search_state *s) {
    frame_content c;
    if (!frame_counts(s->work, s->length, &c)) {
        return true;
    }
    if (!s->any) {
        s->any = true;
        s->content = c;
        std::memcpy(s->found, s->work, static_cast<size_t>(s->length));
        return true;
    }
    s->ambiguous = !same_content(&s->content, &c);
    return !s->ambiguous;
}

// The wire bits where the copies are not unanimous, into at (room for max);
// their number, or max + 1 when there are more.
int32_t doubtful_bits(int32_t *at, int32_t max, const uint8_t *const *copies, int32_t n,
                      int32_t length) {
    int32_t count = 0;
    for (int32_t i = 1; i < length - 1; i++) {
        uint8_t differ = 0;
        for (int32_t k = 1; k < n; k++) {
            differ |= static_cast<uint8_t>(copies[k][i] ^ copies[0][i]);
        }
        for (; differ != 0; differ &= static_cast<uint8_t>(differ - 1)) {
            if (count == max) {
                return max + 1;
            }
            at[count++] = 8 * (i - 1) + std::countr_zero(static_cast<uint32_t>(differ));
        }
    }
    return count;
}

// Two copies: every wire that takes each differing bit from either copy,
// the first copy's bits where bit i of the choice is 0.
void search_choices(search_state *s, const int32_t *differ, int32_t k) {
    std::memcpy(s->work, s->found, static_cast<size_t>(s->length));  // the first copy
    for (uint32_t choice = 0; choice < (uint32_t{1} << k); choice++) {
        // Gray code order: each candidate turns one bit of the one before.
        if (choice > 0) {
            flip_wire_bit(s->work, differ[std::countr_zero(choice)]);
        }
        if (!judge(s)) {
            return;
        }
    }
}

// Three copies or more: the majority of each doubtful bit into s->work.
void vote(search_state *s, const int32_t *doubt, int32_t d, const uint8_t *const *copies,
          int32_t n) {
    std::memcpy(s->work, copies[0], static_cast<size_t>(s->length));
    for (int32_t j = 0; j < d; j++) {
        int32_t ones = 0;
        for (int32_t k = 0; k < n; k++) {
            ones += wire_bit(copies[k], doubt[j]) ? 1 : 0;
        }
        if (wire_bit(s->work, doubt[j]) != (2 * ones > n)) {
            flip_wire_bit(s->work, doubt[j]);
        }
    }
}

// The majority as it stands, and when it does not count, with one or two
// of its doubtful bits turned.
void search_vote(search_state *s, const int32_t *doubt, int32_t d) {
    if (!judge(s) || s->any) {
        return;
    }
    for (int32_t a = 0; a < d; a++) {
        flip_wire_bit(s->work, doubt[a]);
        bool go_on = judge(s);
        for (int32_t b = a + 1; go_on && b < d; b++) {
            flip_wire_bit(s->work, doubt[b]);
            go_on = judge(s);
            flip_wire_bit(s->work, doubt[b]);
        }
        flip_wire_bit(s->work, doubt[a]);
        if (!go_on) {
            return;
        }
    }
}

// True when the copies may be combined at all: a count the search takes,
// one length that a frame may have, no copy that passes its check.
int32_t admit_copies(const uint8_t *const *copies, const int32_t *lengths, int32_t n) {
    if (n < 2 || n > COMBINE_MAX_COPIES || lengths[0] < 3 || lengths[0] - 2 > AX25_WORK_AREA) {
        return COMBINE_APART;
    }
    for (int32_t k = 1; k < n; k++) {
        if (lengths[k] != lengths[0]) {
            return COMBINE_APART;
        }
    }
    for (int32_t k = 0; k < n; k++) {
        frame_content c;
        if (decode_frame_content(&c, copies[k], lengths[k]) == AX25_FCS_OK) {
            return COMBINE_NOT_NEEDED;
        }
    }
    return COMBINE_DONE;
}

}  // namespace

int32_t wire_distance(const uint8_t *a, const uint8_t *b, int32_t length) {
    int32_t d = 0;
    for (int32_t i = 1; i < length - 1; i++) {
        d += std::popcount(static_cast<uint32_t>(a[i] ^ b[i]));
    }
    return d;
}

// The flags are taken as the frame's own whatever the copies hold there: the
// finder found each copy by them.
int32_t combine_copies(uint8_t *combined, frame_content *content, const char **rejected,
                       const uint8_t *const *copies, const int32_t *lengths, int32_t n,
                       const pass_memory *pass) {
    int32_t admitted = admit_copies(copies, lengths, n);
    if (admitted != COMBINE_DONE) {
        return admitted;
    }
    search_state s;
    s.length = lengths[0];
    s.any = false;
    s.ambiguous = false;
    int32_t at[COMBINE_MAX_DOUBT + 1];
    int32_t max = n == 2 ? COMBINE_MAX_CHOICES : COMBINE_MAX_DOUBT;
    int32_t d = doubtful_bits(at, max, copies, n, s.length);
    if (d > max) {
        return COMBINE_APART;
    }
    if (n == 2) {
        std::memcpy(s.found, copies[0], static_cast<size_t>(s.length));
        search_choices(&s, at, d);
    } else {
        vote(&s, at, d, copies, n);
        search_vote(&s, at, d);
    }
    if (s.ambiguous) {
        return COMBINE_AMBIGUOUS;
    }
    if (!s.any) {
        return COMBINE_NO_CANDIDATE;
    }
    if (const char *reason = pass_rejects(pass, &s.content)) {
        *rejected = reason;
        return COMBINE_REJECTED;
    }
    s.found[0] = AX25_FLAG;
    s.found[s.length - 1] = AX25_FLAG;
    std::memcpy(combined, s.found, static_cast<size_t>(s.length));
    *content = s.content;
    return COMBINE_DONE;
}
