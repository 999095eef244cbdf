// Combining damaged copies of one frame; the rule is in combine.h.
//
// Everything is done on the wire, the bytes between the flags as received,
// where the copies line up bit for bit. A candidate is a wire built from the
// copies; it is judged by decoding it in full (frame_counts), so a candidate
// that changes the stuffing is judged as the decoder would take it.
#include "combine.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "crc.h"
#include "repair.h"
#include "repair_finder.h"

namespace {

// The candidates found so far: the first that counts, and whether another
// that counts gave a different content.
struct search_state {
    const uint8_t *first;              // the first copy, which the candidates start from
    uint8_t work[AX25_WORK_AREA + 2];  // the candidate being judged
    int32_t length;
    uint8_t found[AX25_WORK_AREA + 2];
    frame_content content;
    bool any;
    bool ambiguous;
    int32_t matched;  // candidates of two copies whose check matched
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

// A wire's body as decode_ax25 takes it, and the syndrome of its check
// sequence (0 when it matches); false when the length is refused.
struct unstuffed {
    uint8_t body[AX25_WORK_AREA];
    int32_t bytes;
    uint16_t syndrome;
};

bool unstuff(unstuffed *u, const uint8_t *frame, int32_t length) {
    u->bytes = unstuff_frame_body(u->body, frame, length);
    if (u->bytes < AX25_MIN_BODY || u->bytes > AX25_MAX_BODY) {
        return false;
    }
    uint16_t sent = static_cast<uint16_t>(u->body[u->bytes - 2] | (u->body[u->bytes - 1] << 8));
    u->syndrome = static_cast<uint16_t>(crc(u->body, u->bytes - 2) ^ sent);
    return true;
}

// How a differing bit acts on the body when turned alone on the first copy.
enum class bit_effect : uint8_t {
    none,   // on no decoded bit (pad bits behind the body)
    plain,  // on one body bit, the stuffing kept: its check effect adds up
    other,  // on the stuffing, or near another differing bit
};

// Wire bits around a differing bit within which another one may change how
// the unstuffer takes it: a run of five ones and the bits on either side.
constexpr int32_t EFFECT_REACH = AX25_STUFF_RUN + 2;

bit_effect effect_of(search_state *s, const unstuffed *base, const int32_t *differ, int32_t k,
                     int32_t i) {
    for (int32_t j = 0; j < k; j++) {
        if (j != i && std::abs(differ[j] - differ[i]) <= EFFECT_REACH) {
            return bit_effect::other;
        }
    }
    std::memcpy(s->work, s->first, static_cast<size_t>(s->length));
    flip_wire_bit(s->work, differ[i]);
    unstuffed u;
    if (!unstuff(&u, s->work, s->length) || u.bytes != base->bytes) {
        return bit_effect::other;
    }
    int32_t changed = 0;
    for (int32_t b = 0; b < base->bytes; b++) {
        changed += std::popcount(static_cast<uint32_t>(u.body[b] ^ base->body[b]));
    }
    return changed == 0 ? bit_effect::none : changed == 1 ? bit_effect::plain : bit_effect::other;
}

// Candidates of two copies whose check matches, at most: by chance one in
// 65,536 does, besides the frame sent; a search that finds more was given
// copies whose effects were chosen to cancel, and would decode them all.
constexpr int32_t MATCHED_MAX = 16;

// For one setting of the other bits, in s->work: the plain bits' check
// effects, each from one decode, then every choice of them whose effects
// cancel the syndrome, judged in full.
void search_plain(search_state *s, const int32_t *plain, int32_t np) {
    uint8_t setting[AX25_WORK_AREA + 2];
    std::memcpy(setting, s->work, static_cast<size_t>(s->length));
    unstuffed base;
    if (!unstuff(&base, setting, s->length)) {
        return;  // the plain bits keep this length: no choice counts
    }
    uint16_t effect[COMBINE_MAX_CHOICES];
    for (int32_t i = 0; i < np; i++) {
        flip_wire_bit(s->work, plain[i]);
        unstuffed u;
        effect[i] =
            unstuff(&u, s->work, s->length) ? static_cast<uint16_t>(u.syndrome ^ base.syndrome) : 0;
        flip_wire_bit(s->work, plain[i]);
    }
    uint16_t syndrome = base.syndrome;
    uint32_t turned = 0;
    for (uint32_t choice = 0; choice < (uint32_t{1} << np); choice++) {
        if (choice > 0) {
            int32_t i = std::countr_zero(choice);
            syndrome ^= effect[i];
            turned ^= uint32_t{1} << i;
        }
        if (syndrome != 0) {
            continue;
        }
        if (++s->matched > MATCHED_MAX) {
            s->ambiguous = true;  // effects made to cancel, as noise never does
            return;
        }
        std::memcpy(s->work, setting, static_cast<size_t>(s->length));
        for (int32_t i = 0; i < np; i++) {
            if (((turned >> i) & 1) != 0) {
                flip_wire_bit(s->work, plain[i]);
            }
        }
        if (!judge(s)) {
            return;
        }
    }
}

// Two copies: every wire that takes each of the k differing bits from
// either copy, with few decodes. A differing bit that turns one body bit and
// keeps the stuffing adds a fixed effect to the syndrome, so only the
// choices whose effects cancel it are decoded. The other differing bits are
// tried in each setting; a bit that touches no decoded bit is left as the
// first copy has it. False, and the copies are refused, when there are too
// many other bits, or when the first copy's body has a length that no frame
// has (the plain bits are judged on it).
bool search_choices(search_state *s, const int32_t *differ, int32_t k) {
    unstuffed first;
    if (!unstuff(&first, s->first, s->length)) {
        return false;
    }
    int32_t plain[COMBINE_MAX_CHOICES];
    int32_t other[COMBINE_MAX_CHOICES];  // up to COMBINE_MAX_RESTUFFING of them count
    int32_t np = 0;
    int32_t no = 0;
    for (int32_t i = 0; i < k; i++) {
        bit_effect e = effect_of(s, &first, differ, k, i);
        if (e == bit_effect::plain) {
            plain[np++] = differ[i];
        } else if (e == bit_effect::other) {
            other[no++] = differ[i];
        }
    }
    if (no > COMBINE_MAX_RESTUFFING) {
        return false;
    }
    for (uint32_t setting = 0; setting < (uint32_t{1} << no); setting++) {
        std::memcpy(s->work, s->first, static_cast<size_t>(s->length));
        for (int32_t i = 0; i < no; i++) {
            if (((setting >> i) & 1) != 0) {
                flip_wire_bit(s->work, other[i]);
            }
        }
        search_plain(s, plain, np);
        if (s->ambiguous) {
            return true;
        }
    }
    return true;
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
        if (decode_frame_content(&c, copies[k], lengths[k]) == frame_verdict::ok) {
            return COMBINE_NOT_NEEDED;
        }
    }
    return COMBINE_DONE;
}

}  // namespace

int32_t wire_distance(const uint8_t *a, const uint8_t *b, int32_t length, int32_t limit) {
    int32_t d = 0;
    int32_t i = 1;
    for (; i + 8 <= length - 1 && d <= limit; i += 8) {
        d += std::popcount(load_le64(a + i) ^ load_le64(b + i));
    }
    for (; i < length - 1 && d <= limit; i++) {
        d += std::popcount(static_cast<uint32_t>(a[i] ^ b[i]));
    }
    return d <= limit ? d : limit + 1;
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
    s.matched = 0;
    int32_t at[COMBINE_MAX_DOUBT + 1];
    int32_t max = n == 2 ? COMBINE_MAX_CHOICES : COMBINE_MAX_DOUBT;
    int32_t d = doubtful_bits(at, max, copies, n, s.length);
    if (d > max) {
        return COMBINE_APART;
    }
    s.first = copies[0];
    if (n == 2) {
        if (!search_choices(&s, at, d)) {
            return COMBINE_APART;
        }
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
