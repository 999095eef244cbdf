// Combining damaged copies: beacons of a pass sent once and received several
// times with known wrong bits, and copies that must not combine.
#include "combine.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capture_builder.h"
#include "copy_match.h"
#include "reference_kernels.h"
#include "repair.h"

namespace {

constexpr const char *CALLSIGN = "Q9ZXW ";

// The first frame bit from `from` on whose flip moves the body behind it: it
// makes or breaks a run of five ones, so the stuffing changes.
int32_t restuffing_bit(const bytes &frame, int32_t from) {
    const bytes body = unstuffed_body(frame);
    for (int32_t b = from; b < 8 * static_cast<int32_t>(frame.size()) - 16; b++) {
        const bytes other = unstuffed_body(flipped_bits(frame, {b}));
        int32_t differ = 0;
        for (size_t i = 0; i < std::min(body.size(), other.size()); i++) {
            differ += std::popcount(static_cast<uint32_t>(body[i] ^ other[i]));
        }
        if (differ > 8) {
            return b;
        }
    }
    return -1;
}

struct outcome {
    int32_t result;
    bytes frame;
    std::string rejected;
};

outcome combine(const std::vector<bytes> &copies, const pass_memory *pass = nullptr) {
    std::vector<const uint8_t *> at;
    std::vector<int32_t> lengths;
    for (const bytes &c : copies) {
        at.push_back(c.data());
        lengths.push_back(static_cast<int32_t>(c.size()));
    }
    outcome o{};
    o.frame.assign(copies[0].size(), 0);
    frame_content content;
    const char *rejected = nullptr;
    o.result = combine_copies(o.frame.data(), &content, &rejected, at.data(), lengths.data(),
                              static_cast<int32_t>(copies.size()), pass);
    if (rejected != nullptr) {
        o.rejected = rejected;
    }
    return o;
}

// Consecutive beacons of a pass and their frames.
struct pass_frames {
    std::vector<bytes> payloads;
    std::vector<bytes> frames;
};

pass_frames make_pass(uint32_t seed, int32_t n) {
    std::mt19937 rng(seed);
    satellite sat = make_satellite(rng);
    pass_frames p;
    for (int32_t i = 0; i < n; i++) {
        p.payloads.push_back(make_satellite_beacon(&sat, rng));
        p.frames.push_back(make_frame(p.payloads.back(), 0x80, 0x40, CALLSIGN));
        advance_satellite(&sat, rng, 10);
    }
    return p;
}

TEST(Combine, CopiesWithKnownErrorsGiveTheFrameSent) {
    const pass_frames pass = make_pass(21, 1);
    const bytes &sent = pass.frames[0];
    const int32_t shift = restuffing_bit(sent, 200);
    const int32_t shift2 = restuffing_bit(sent, shift + 100);
    ASSERT_GT(shift, 0);
    ASSERT_GT(shift2, 0);
    struct Case {
        const char *what;
        std::vector<std::vector<int32_t>> errors;  // per copy
        int32_t expected;
    };
    const Case cases[] = {
        {"two copies, errors apart", {{300, 911}, {450, 1200, 1201}}, COMBINE_DONE},
        {"two copies, one error moves the stuffing", {{shift, 900}, {700}}, COMBINE_DONE},
        {"two copies, each moved by a flip of its own",
         {{shift, 500}, {shift2, 1000}},
         COMBINE_DONE},
        {"two copies, errors in the header and the check sequence",
         {{30, 100}, {8 * static_cast<int32_t>(sent.size()) - 20}},
         COMBINE_DONE},
        {"three copies, the vote alone", {{300}, {301, 1500}, {900}}, COMBINE_DONE},
        {"three copies, one bit wrong in two of them",
         {{300, 640}, {300, 1500}, {900}},
         COMBINE_DONE},
        {"three copies, two bits wrong in the same two",
         {{300, 640}, {300, 640}, {900}},
         COMBINE_DONE},
        {"three copies, three bits wrong in the same two",
         {{300, 640, 1100}, {300, 640, 1100}, {900}},
         COMBINE_NO_CANDIDATE},
        {"two copies, the same bit wrong in both", {{300, 700}, {300}}, COMBINE_NO_CANDIDATE},
        {"two copies, too many bits apart",
         {{100, 200, 300, 400, 500, 600, 700}, {150, 250, 350, 450, 550, 650, 750}},
         COMBINE_APART},
    };
    for (const Case &c : cases) {
        std::vector<bytes> copies;
        for (const std::vector<int32_t> &e : c.errors) {
            copies.push_back(flipped_bits(sent, e));
        }
        const outcome o = combine(copies);
        EXPECT_EQ(o.result, c.expected) << c.what;
        if (o.result == COMBINE_DONE) {
            EXPECT_EQ(o.frame, sent) << c.what;
        }
    }
}

// n frame bits from `from` on, ten apart.
std::vector<int32_t> spread(int32_t from, int32_t n) {
    std::vector<int32_t> bits;
    for (int32_t k = 0; k < n; k++) {
        bits.push_back(from + 10 * k);
    }
    return bits;
}

TEST(Combine, CopiesThatDoNotBelongTogetherAreRefused) {
    const pass_frames pass = make_pass(22, 1);
    const bytes &sent = pass.frames[0];
    const bytes damaged = flipped_bits(sent, {400});
    bytes longer = damaged;
    longer.insert(longer.end() - 1, 0x00);
    struct Case {
        const char *what;
        std::vector<bytes> copies;
        int32_t expected;
    };
    const Case cases[] = {
        {"one copy", {damaged}, COMBINE_APART},
        {"lengths differ", {damaged, longer}, COMBINE_APART},
        {"a copy passes its check", {damaged, sent}, COMBINE_NOT_NEEDED},
        {"more copies than taken", std::vector<bytes>(COMBINE_MAX_COPIES + 1, damaged),
         COMBINE_APART},
        {"three copies with more doubtful bits than searched",
         {damaged, flipped_bits(sent, spread(40, 30)), flipped_bits(sent, spread(1000, 21))},
         COMBINE_APART},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(combine(c.copies).result, c.expected) << c.what;
    }
}

// Beacons a few seconds apart whose other readings held still differ in a
// few bits of their clock, as two noisy copies of one beacon do. Copies of
// two of them, each with wrong bits of its own, hold both beacons among
// their candidates: the combination is refused, or gives one of the two as
// sent, never a mix of them.
TEST(Combine, CopiesOfTwoBeaconsNeverGiveAFrameNotSent) {
    const pass_frames pass = make_pass(23, 30);
    std::mt19937 rng(5);
    int32_t refused = 0;
    int32_t tried = 0;
    for (const bytes &payload : pass.payloads) {
        for (uint32_t later = 1; later <= 12; later++) {
            bytes next = payload;
            put_u32(next, 90,
                    static_cast<uint32_t>(payload[90] | payload[91] << 8 | payload[92] << 16 |
                                          payload[93] << 24) +
                        later);
            put_u32(next, 94,
                    static_cast<uint32_t>(payload[94] | payload[95] << 8 | payload[96] << 16 |
                                          payload[97] << 24) +
                        later);
            const bytes a = make_frame(payload, 0x80, 0x40, CALLSIGN);
            const bytes b = make_frame(next, 0x80, 0x40, CALLSIGN);
            bytes ca = a, cb = b;
            flip_frame_bits(ca, rng, 2, false);
            flip_frame_bits(cb, rng, 2, false);
            if (a.size() != b.size()) {
                continue;
            }
            const outcome o = combine({ca, cb});
            tried++;
            refused += o.result != COMBINE_DONE ? 1 : 0;
            if (o.result == COMBINE_DONE) {
                EXPECT_TRUE(o.frame == a || o.frame == b)
                    << "a beacon and the one " << later << " s later";
            }
        }
    }
    EXPECT_GT(tried, 300);
    EXPECT_GE(refused, tried * 19 / 20)
        << "both beacons are candidates: nearly every pair is ambiguous";
}

// A combined beacon faces the pass check as a repaired one does: it agrees
// with the earlier beacons of its callsign, or is refused with the reason.
TEST(Combine, ACombinedBeaconIsHeldToThePass) {
    const pass_frames pass = make_pass(24, 7);
    pass_memory m{};
    for (size_t i = 0; i + 1 < pass.payloads.size(); i++) {
        remember_beacon(&m, "Q9ZXW", pass.payloads[i].data(),
                        static_cast<int32_t>(pass.payloads[i].size()));
    }
    const bytes &last = pass.frames.back();
    EXPECT_EQ(combine({flipped_bits(last, {300}), flipped_bits(last, {900})}, &m).result,
              COMBINE_DONE);
    pass_memory other{};
    remember_beacon(&other, "K7ABC", pass.payloads[0].data(),
                    static_cast<int32_t>(pass.payloads[0].size()));
    const outcome o = combine({flipped_bits(last, {300}), flipped_bits(last, {900})}, &other);
    EXPECT_EQ(o.result, COMBINE_REJECTED);
    EXPECT_EQ(o.rejected, "callsign");
}

// The fast search of two copies against the plain one, on beacons and on
// random payloads (many runs of ones, so many bits that change the
// stuffing) with 1 to 7 wrong bits in each copy: the same verdict, and the
// same content, unless it refuses copies with too many bits that change the
// stuffing.
TEST(Combine, TheFastSearchOfTwoCopiesFindsWhatThePlainOneFinds) {
    std::mt19937 rng(12);
    const pass_frames pass = make_pass(26, 40);
    int32_t compared = 0;
    for (int32_t k = 0; k < 400; k++) {
        const bytes sent = k % 2 == 0
                               ? pass.frames[static_cast<size_t>(k / 2 % 40)]
                               : make_frame(make_random_payload(rng, 20 + k % 200), 7, 9, CALLSIGN);
        bytes a = sent, b = sent;
        flip_frame_bits(a, rng, 1 + static_cast<int32_t>(rng() % 7), false);
        flip_frame_bits(b, rng, 1 + static_cast<int32_t>(rng() % 7), k % 5 == 0);
        bytes expected_frame;
        int32_t matched = 0;
        const int32_t expected = reference_combine_two(&expected_frame, &matched, a.data(),
                                                       b.data(), static_cast<int32_t>(a.size()));
        const outcome o = combine({a, b});
        if (o.result == COMBINE_APART && expected != COMBINE_APART) {
            continue;  // refused: too many bits that change the stuffing
        }
        if (o.result == COMBINE_NOT_NEEDED) {
            continue;
        }
        compared++;
        ASSERT_EQ(o.result, expected) << "case " << k;
        if (expected == COMBINE_DONE) {
            frame_content want, got;
            ASSERT_TRUE(frame_counts(expected_frame.data(), int32_t(expected_frame.size()), &want));
            ASSERT_TRUE(frame_counts(o.frame.data(), int32_t(o.frame.size()), &got));
            EXPECT_TRUE(same_content(&want, &got)) << "case " << k;
        }
    }
    EXPECT_GT(compared, 300);
}

// Copies of random bytes of one length, as a hostile sender or noise gives
// them, combine into nothing.
TEST(Combine, RandomBytesCombineIntoNothing) {
    std::mt19937 rng(6);
    for (int32_t k = 0; k < 50; k++) {
        bytes a = make_frame(make_random_payload(rng, 200), 1, 2, CALLSIGN);
        for (size_t i = 3; i + 1 < a.size(); i++) {
            a[i] = static_cast<uint8_t>(rng() % 0x7E);
        }
        bytes b = a;
        flip_frame_bits(b, rng, COMBINE_MAX_CHOICES, false);
        EXPECT_NE(combine({a, b}).result, COMBINE_DONE);
    }
}

}  // namespace

namespace {

// Matching a reception with its copies at another station: the nearest one
// of the same length whose clock bracket overlaps, not taken yet, close
// enough on the wire.
TEST(CopyMatch, TheNearestCopyWhereTheClocksAllow) {
    const pass_frames pass = make_pass(25, 2);
    const bytes &sent = pass.frames[0];
    const bytes other_beacon = pass.frames[1];
    const bytes near = flipped_bits(sent, {300, 900});
    const bytes nearer = flipped_bits(sent, {300});
    std::vector<int32_t> far_bits;
    for (int32_t k = 0; k <= COPY_MAX_DISTANCE; k++) {
        far_bits.push_back(100 + 50 * k);
    }
    const bytes far = flipped_bits(sent, far_bits);
    bytes shorter = near;
    shorter.erase(shorter.end() - 2);
    const reception r = {sent.data(), static_cast<int32_t>(sent.size()), 100, 200, false};
    struct Case {
        const char *what;
        std::vector<reception> at;
        int32_t expected;
    };
    const auto of = [](const bytes &b, int64_t from, int64_t to, bool taken = false) {
        return reception{b.data(), static_cast<int32_t>(b.size()), from, to, taken};
    };
    const Case cases[] = {
        {"the nearer of two", {of(near, 90, 150), of(nearer, 150, 210)}, 1},
        {"one taken already", {of(near, 90, 150), of(nearer, 150, 210, true)}, 0},
        {"a bracket that ends before", {of(nearer, 10, 90), of(near, 150, 210)}, 1},
        {"a bracket that begins after", {of(near, 90, 150), of(nearer, 210, 300)}, 0},
        {"open brackets", {of(nearer, CLOCK_OPEN_BEFORE, CLOCK_OPEN_AFTER)}, 0},
        {"another length", {of(shorter, 90, 210)}, -1},
        {"too far on the wire", {of(far, 90, 210)}, -1},
        {"another beacon", {of(other_beacon, 90, 210)}, -1},
        {"none", {}, -1},
    };
    for (const Case &c : cases) {
        const station_receptions s = {c.at.data(), static_cast<int32_t>(c.at.size()), 0};
        EXPECT_EQ(nearest_copy(&r, &s), c.expected) << c.what;
    }
    const std::vector<reception> two = {of(nearer, 90, 150), of(near, 150, 210)};
    const station_receptions behind = {two.data(), 2, 1};
    EXPECT_EQ(nearest_copy(&r, &behind), 1) << "the search starts behind the last copy taken";
}

}  // namespace
