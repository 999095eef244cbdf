// combine_copies on 2 to 4 copies of what may be one frame, as several
// stations received it. Input: an options byte, then the copies.
//   bits 0-1: the number of copies, 2 + value % 3;
//   bit 2: a pass to hold beacons to, holding the first copy's payload when
//          that is a complete beacon;
//   bit 3 clear: the rest of the input split into equal parts, one per copy
//          (bit 4: the last one byte shorter);
//   bit 3 set: per copy a count byte c and c bit positions between the flags
//          (16 bits each, low byte first, taken modulo the bits there), then
//          one frame: each copy is that frame with its own bits flipped.
// Checked for every input:
//   - the result is one of combine_copies's; copies of differing lengths, of
//     a count or length the search does not take, are apart; any copy that
//     passes its check as it stands makes it "not needed", and nothing else
//     does; two copies more than COMBINE_MAX_CHOICES bits apart, or more
//     than COMBINE_MAX_DOUBT doubtful bits of three or more, are apart, and
//     three or more are apart for nothing else;
//   - outputs are written only on the results that promise them: the frame
//     and content only when combined (and never past the frame's length),
//     the reason only when the pass rejects;
//   - a combined frame has both flags, counts as a repair does (check
//     sequence matching, body length accepted, link header intact) with the
//     content returned, keeps every bit on which the copies agree, and of
//     three copies or more differs from their majority in at most two bits;
//   - the decodes are the documented bound's whatever the copies hold;
//   - three copies or more give the same result, frame and reason in any
//     order; two give the same result and content both ways round unless
//     either way is refused as apart (which the first copy decides);
//   - copies all alike are "not needed", or have no candidate (two whose
//     body length no frame has are apart);
//   - a pass changes nothing but a combined beacon that it rejects, for the
//     reason that pass_rejects gives;
//   - two copies a few bits apart give what the plain search of every wire
//     gives, unless refused as apart or as ambiguous past 16 wires whose
//     check matches.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "combine.h"
#include "fuzz_check.h"
#include "reference_kernels.h"
#include "repair.h"
#include "repair_finder.h"
#include "textfmt.h"

namespace {

using frame_bytes = std::vector<uint8_t>;
using copy_set = std::vector<frame_bytes>;

// The longest copy taken from the input: past the codec's 600-byte work
// area, which the combine refuses.
constexpr size_t MAX_COPY = 1100;
constexpr uint8_t MARK = 0xA5;
constexpr size_t GUARD = 16;
// Two copies at most this many bits apart are also searched plainly.
constexpr int32_t PLAIN_SEARCH_BITS = 8;
// Wires whose check matches past which the search of two copies calls the
// copies ambiguous: made to cancel, as noise never does.
constexpr int32_t MATCHED_MAX = 16;

// Bodies unstuffed by the library since the last reset: the decodes that
// the combine's cost is stated in. The fuzz build links the harness with
// --wrap for this symbol, so every call from another object counts.
int64_t decodes = 0;

}  // namespace

extern "C" int32_t __real__Z18unstuff_frame_bodyPhPKhi(uint8_t *body, const uint8_t *frame,
                                                       int32_t length);
extern "C" int32_t __wrap__Z18unstuff_frame_bodyPhPKhi(uint8_t *body, const uint8_t *frame,
                                                       int32_t length) {
    decodes++;
    return __real__Z18unstuff_frame_bodyPhPKhi(body, frame, length);
}

namespace {

bool wire_bit(const frame_bytes &f, int32_t w) {
    return ((f[static_cast<size_t>(w / 8)] >> (w % 8)) & 1) != 0;
}

// The bits between the flags, as wire bit positions: FIRST_WIRE_BIT up to
// the end bit.
constexpr int32_t FIRST_WIRE_BIT = 8;
int32_t end_wire_bit(const frame_bytes &f) {
    return 8 * (static_cast<int32_t>(f.size()) - 1);
}

// What one call gave.
struct outcome {
    int32_t result;
    frame_bytes frame;
    frame_content content;
    const char *rejected;
    int64_t decodes;
};

const char NOT_SET[] = "not set";

outcome combine(const copy_set &copies, const pass_memory *pass) {
    std::vector<const uint8_t *> at;
    std::vector<int32_t> lengths;
    for (const frame_bytes &c : copies) {
        at.push_back(c.data());
        lengths.push_back(static_cast<int32_t>(c.size()));
    }
    const size_t length = copies[0].size();
    frame_bytes combined(length + GUARD, MARK);
    frame_content content;
    std::memset(&content, MARK, sizeof content);
    frame_content untouched;
    std::memset(&untouched, MARK, sizeof untouched);
    outcome o{};
    o.rejected = NOT_SET;
    decodes = 0;
    o.result = combine_copies(combined.data(), &content, &o.rejected, at.data(), lengths.data(),
                              static_cast<int32_t>(copies.size()), pass);
    o.decodes = decodes;
    const bool done = o.result == COMBINE_DONE;
    FUZZ_CHECK(done ||
               std::all_of(combined.begin(), combined.end(), [](uint8_t b) { return b == MARK; }));
    FUZZ_CHECK(std::all_of(combined.begin() + static_cast<long>(length), combined.end(),
                           [](uint8_t b) { return b == MARK; }));
    FUZZ_CHECK(done || std::memcmp(&content, &untouched, sizeof content) == 0);
    FUZZ_CHECK((o.result == COMBINE_REJECTED) == (o.rejected != NOT_SET));
    FUZZ_CHECK(o.result != COMBINE_REJECTED || (pass != nullptr && o.rejected != nullptr));
    combined.resize(length);
    o.frame = combined;
    o.content = content;
    return o;
}

bool same_outcome(const outcome &a, const outcome &b) {
    if (a.result != b.result) {
        return false;
    }
    if (a.result == COMBINE_DONE) {
        return a.frame == b.frame && reference_same(a.content, b.content);
    }
    return a.result != COMBINE_REJECTED || std::strcmp(a.rejected, b.rejected) == 0;
}

// Whether the copies may be searched at all, as the rule states it.
bool admissible(const copy_set &copies) {
    const size_t length = copies[0].size();
    return copies.size() >= 2 && copies.size() <= static_cast<size_t>(COMBINE_MAX_COPIES) &&
           length >= 3 && length - 2 <= static_cast<size_t>(AX25_WORK_AREA) &&
           std::all_of(copies.begin(), copies.end(),
                       [&](const frame_bytes &c) { return c.size() == length; });
}

bool any_passes(const copy_set &copies) {
    return std::any_of(copies.begin(), copies.end(), [](const frame_bytes &c) {
        frame_content content;
        return decode_frame_content(&content, c.data(), static_cast<int32_t>(c.size())) ==
               frame_verdict::ok;
    });
}

// Whether the unstuffed body of a copy has a length that a frame may have:
// of two copies, the first one's decides whether they are searched.
bool body_length_accepted(const frame_bytes &f) {
    uint8_t body[AX25_WORK_AREA];
    const int32_t bytes = unstuff_frame_body(body, f.data(), static_cast<int32_t>(f.size()));
    return bytes >= AX25_MIN_BODY && bytes <= AX25_MAX_BODY;
}

// The wire bits between the flags on which the copies are not unanimous.
std::vector<int32_t> doubtful_bits(const copy_set &copies) {
    std::vector<int32_t> doubt;
    for (int32_t w = FIRST_WIRE_BIT; w < end_wire_bit(copies[0]); w++) {
        for (const frame_bytes &c : copies) {
            if (wire_bit(c, w) != wire_bit(copies[0], w)) {
                doubt.push_back(w);
                break;
            }
        }
    }
    return doubt;
}

// The decodes that the combine's cost allows for d doubtful bits: for two
// copies the bits are classified (one decode each, and one of the first
// copy), each setting of those that change the stuffing costs a decode and
// one per bit that keeps it, and at most MATCHED_MAX + 1 candidates are
// decoded in full; for more, the majority and its one and two bits turned.
int64_t decode_bound(size_t n, int64_t d) {
    if (n == 2) {
        return 1 + d + (int64_t{1} << COMBINE_MAX_RESTUFFING) * (COMBINE_MAX_CHOICES + 1) +
               MATCHED_MAX + 1;
    }
    return 1 + d + d * (d - 1) / 2;
}

// The result's shape against what the copies are.
void check_result(const copy_set &copies, const outcome &o, const pass_memory *pass) {
    FUZZ_CHECK(o.result <= COMBINE_DONE && o.result >= COMBINE_NOT_NEEDED);
    FUZZ_CHECK(pass != nullptr || o.result != COMBINE_REJECTED);
    if (!admissible(copies)) {
        FUZZ_CHECK(o.result == COMBINE_APART);
        return;
    }
    const bool passes = any_passes(copies);
    FUZZ_CHECK((o.result == COMBINE_NOT_NEEDED) == passes);
    if (passes) {
        return;
    }
    const auto d = static_cast<int32_t>(doubtful_bits(copies).size());
    if (copies.size() == 2) {
        FUZZ_CHECK(d <= COMBINE_MAX_CHOICES || o.result == COMBINE_APART);
    } else {
        FUZZ_CHECK((d > COMBINE_MAX_DOUBT) == (o.result == COMBINE_APART));
    }
    FUZZ_CHECK(o.decodes <= decode_bound(copies.size(), d));
}

// A combined frame: flags, counts with the content returned, the bits the
// copies agree on kept, and near their majority.
void check_combined(const copy_set &copies, const outcome &o) {
    const frame_bytes &f = o.frame;
    const auto length = static_cast<int32_t>(f.size());
    FUZZ_CHECK(f.front() == AX25_FLAG && f.back() == AX25_FLAG);
    frame_content c;
    FUZZ_CHECK(frame_counts(f.data(), length, &c));
    FUZZ_CHECK(reference_same(c, o.content));
    FUZZ_CHECK(decode_frame_content(&c, f.data(), length) == frame_verdict::ok);
    FUZZ_CHECK(reference_same(c, o.content));
    const std::vector<int32_t> doubt = doubtful_bits(copies);
    int32_t off_majority = 0;
    for (int32_t w = FIRST_WIRE_BIT; w < end_wire_bit(f); w++) {
        int32_t ones = 0;
        for (const frame_bytes &copy : copies) {
            ones += wire_bit(copy, w) ? 1 : 0;
        }
        const bool doubtful = std::binary_search(doubt.begin(), doubt.end(), w);
        FUZZ_CHECK(doubtful || wire_bit(f, w) == wire_bit(copies[0], w));
        off_majority += wire_bit(f, w) != (2 * ones > static_cast<int32_t>(copies.size())) ? 1 : 0;
    }
    FUZZ_CHECK(copies.size() == 2 || off_majority <= 2);
}

// The same copies in other orders.
void check_orders(const copy_set &copies, const outcome &o, const pass_memory *pass) {
    copy_set reversed(copies.rbegin(), copies.rend());
    const outcome r = combine(reversed, pass);
    if (copies.size() > 2) {
        FUZZ_CHECK(same_outcome(o, r));
        copy_set rotated = copies;
        std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
        FUZZ_CHECK(same_outcome(o, combine(rotated, pass)));
        return;
    }
    if (o.result == COMBINE_APART || r.result == COMBINE_APART) {
        return;
    }
    FUZZ_CHECK(o.result == r.result);
    FUZZ_CHECK(o.result != COMBINE_DONE || reference_same(o.content, r.content));
}

// As many copies, all the first one: nothing between them to choose.
void check_alike(const copy_set &copies, const pass_memory *pass) {
    const copy_set alike(copies.size(), copies[0]);
    const outcome o = combine(alike, pass);
    if (!admissible(alike)) {
        FUZZ_CHECK(o.result == COMBINE_APART);
    } else if (any_passes(alike)) {
        FUZZ_CHECK(o.result == COMBINE_NOT_NEEDED);
    } else if (alike.size() == 2 && !body_length_accepted(alike[0])) {
        FUZZ_CHECK(o.result == COMBINE_APART);
    } else {
        FUZZ_CHECK(o.result == COMBINE_NO_CANDIDATE);
    }
}

// With a pass against without: only a combined beacon it rejects differs.
void check_pass(const outcome &o, const outcome &free, const pass_memory *pass) {
    if (free.result != COMBINE_DONE) {
        FUZZ_CHECK(same_outcome(o, free));
        return;
    }
    const char *reason = pass_rejects(pass, &free.content);
    if (reason == nullptr) {
        FUZZ_CHECK(same_outcome(o, free));
    } else {
        FUZZ_CHECK(o.result == COMBINE_REJECTED && std::strcmp(o.rejected, reason) == 0);
    }
}

// Two copies a few bits apart, combined with no pass, against the plain
// search of every wire.
void check_plain_search(const copy_set &copies, const outcome &o) {
    if (copies.size() != 2 || !admissible(copies) || o.result == COMBINE_NOT_NEEDED ||
        o.result == COMBINE_APART || doubtful_bits(copies).size() > PLAIN_SEARCH_BITS) {
        return;
    }
    frame_bytes plain_frame;
    int32_t matched = 0;
    const int32_t plain =
        reference_combine_two(&plain_frame, &matched, copies[0].data(), copies[1].data(),
                              static_cast<int32_t>(copies[0].size()));
    if (o.result == COMBINE_AMBIGUOUS && plain == COMBINE_DONE && matched > MATCHED_MAX) {
        return;
    }
    FUZZ_CHECK(o.result == plain);
    if (plain == COMBINE_DONE) {
        frame_content c;
        FUZZ_CHECK(frame_counts(plain_frame.data(), static_cast<int32_t>(plain_frame.size()), &c));
        FUZZ_CHECK(reference_same(c, o.content));
    }
}

// Reads a little-endian 16-bit value, or 0 past the end.
uint32_t u16_at(const uint8_t *data, size_t size, size_t at) {
    return at + 1 < size ? static_cast<uint32_t>(data[at] | data[at + 1] << 8) : 0;
}

// Bit 3 clear: the input split into n parts.
copy_set split_copies(const uint8_t *data, size_t size, size_t n, bool last_shorter) {
    const size_t part = std::min(size / n, MAX_COPY);
    copy_set copies;
    for (size_t k = 0; k < n; k++) {
        const size_t length = k + 1 == n && last_shorter && part > 0 ? part - 1 : part;
        copies.emplace_back(data + k * part, data + k * part + length);
    }
    return copies;
}

// Bit 3 set: one frame, each copy with its own flips.
copy_set flipped_copies(const uint8_t *data, size_t size, size_t n) {
    std::vector<std::vector<uint32_t>> flips(n);
    size_t at = 0;
    for (size_t k = 0; k < n && at < size; k++) {
        const size_t count = data[at++] % 16;
        for (size_t i = 0; i < count; i++, at += 2) {
            flips[k].push_back(u16_at(data, size, at));
        }
    }
    at = std::min(at, size);
    const frame_bytes frame(data + at, data + std::min(size, at + MAX_COPY));
    copy_set copies(n, frame);
    if (frame.size() < 3) {
        return copies;
    }
    const uint32_t bits = 8 * static_cast<uint32_t>(frame.size() - 2);
    for (size_t k = 0; k < n; k++) {
        for (uint32_t p : flips[k]) {
            const uint32_t w = 8 + p % bits;
            copies[k][w / 8] ^= static_cast<uint8_t>(1u << (w % 8));
        }
    }
    return copies;
}

// The pass of bit 2: the first copy's payload as the beacon heard before.
void remember_first(pass_memory *pass, const copy_set &copies) {
    if (copies[0].size() < 3 || copies[0].size() - 2 > static_cast<size_t>(AX25_WORK_AREA)) {
        return;
    }
    frame_content c;
    decode_frame_content(&c, copies[0].data(), static_cast<int32_t>(copies[0].size()));
    if (is_complete_beacon(c.payload, c.payload_len)) {
        char callsign[sizeof c.callsign + 1];
        textfmt::callsign_text(callsign, c.callsign);
        remember_beacon(pass, callsign, c.payload, c.payload_len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t options = data[0];
    const size_t n = 2 + (options & 3) % 3;
    const copy_set copies = (options & 8) != 0
                                ? flipped_copies(data + 1, size - 1, n)
                                : split_copies(data + 1, size - 1, n, (options & 16) != 0);
    static pass_memory pass_store;
    pass_memory *pass = nullptr;
    if ((options & 4) != 0) {
        pass_store = {};
        remember_first(&pass_store, copies);
        pass = &pass_store;
    }
    const outcome o = combine(copies, pass);
    check_result(copies, o, pass);
    if (o.result == COMBINE_DONE) {
        check_combined(copies, o);
    }
    check_orders(copies, o, pass);
    check_alike(copies, pass);
    const outcome free = pass != nullptr ? combine(copies, nullptr) : o;
    if (pass != nullptr) {
        check_pass(o, free, pass);
    }
    check_plain_search(copies, free);
    return 0;
}
