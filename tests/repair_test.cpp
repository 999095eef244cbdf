// Bit-error repair: one case per kind of damage on small built frames, and the
// fast search held to the plain one (every flip decoded in full) on many
// damaged frames. Frames handed to the repair are heap vectors of exactly
// their length, so the sanitizer build catches a read past them.
#include "repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ax25.h"
#include "capture_builder.h"
#include "reference_kernels.h"
#include "wire_scan.h"

namespace {

// Frame bit positions of every body bit and of every inserted zero, as
// bit_stuff places them behind the opening flag.
struct stuffing_map {
    std::vector<int32_t> body_bit;
    std::vector<int32_t> stuffed;
};

stuffing_map map_stuffing(const bytes &body) {
    stuffing_map map;
    int32_t pos = 8;
    int32_t ones = 0;
    for (size_t j = 0; j < 8 * body.size(); j++) {
        bool bit = ((body[j / 8] >> (j % 8)) & 1) != 0;
        ones = bit ? ones + 1 : 0;
        map.body_bit.push_back(pos++);
        if (ones == 5) {
            map.stuffed.push_back(pos++);
            ones = 0;
        }
    }
    return map;
}

struct repair_outcome {
    int32_t result = 99;
    int32_t bit = -1;
    bytes repaired;
    frame_content content = {};
};

// The search for one flipped bit alone, without the cuts at a hidden
// closing flag.
repair_outcome run_repair(const bytes &frame) {
    repair_outcome o;
    o.repaired.assign(frame.size(), 0xEE);
    o.result = repair_ax25_frame(o.repaired.data(), nullptr, &o.bit, &o.content, frame.data(),
                                 static_cast<int32_t>(frame.size()));
    return o;
}

repair_outcome run_reference(const bytes &frame) {
    repair_outcome o;
    o.repaired.assign(frame.size(), 0xEE);
    o.result = reference_repair(o.repaired.data(), &o.bit, frame.data(),
                                static_cast<int32_t>(frame.size()));
    return o;
}

int32_t decode_result(const bytes &frame) {
    uint8_t payload[AX25_MAX_PAYLOAD];
    int32_t n = 0;
    uint8_t rssi = 0, hferr = 0;
    char callsign[7] = {};
    return decode_ax25(payload, frame.data(), static_cast<int32_t>(frame.size()), &n, &rssi, &hferr,
                       callsign);
}

// A payload with a run of four ones before a lone zero (0x2F: bits 1111 0100,
// least significant first) and a run of five ones that gets a zero inserted
// (0x1F), between bytes that hold no long runs.
const bytes RUNS_PAYLOAD = {0x77, 0x77, 0x12, 0x2F, 0x00, 0x1F, 0x00, 0x34, 0x56, 0x42};
constexpr int32_t RUN4_BYTE = AX25_HEADER_LEN + 3;
constexpr int32_t RUN5_BYTE = AX25_HEADER_LEN + 5;

TEST(RepairAx25, OneFlipOfEachKindIsFoundAndUndone) {
    const bytes sent = make_frame(RUNS_PAYLOAD, 0x81, 0x42, "Q9ZXW ");
    const bytes body = unstuffed_body(sent);
    const stuffing_map map = map_stuffing(body);
    const auto at = [&](int32_t byte, int32_t bit) { return map.body_bit[8 * byte + bit]; };
    const auto u = static_cast<int32_t>(body.size());
    struct Case {
        const char *rule;
        int32_t bit;  // the flip that damaged the frame, undone by the repair
    };
    const Case cases[] = {
        {"a flip of the control byte", at(14, 2)},
        {"a flip of the source callsign", at(9, 5)},
        {"a flip of the destination SSID byte", at(6, 1)},
        {"a flip of the payload", at(AX25_HEADER_LEN + 8, 4)},
        {"a flip of the RSSI trailer byte", at(u - 4, 0)},
        {"a flip of the frequency error trailer byte", at(u - 3, 7)},
        {"a flip of the check sequence, low byte", at(u - 2, 3)},
        {"a flip of the check sequence, high byte", at(u - 1, 7)},
        {"the zero behind four ones made a one: a zero is dropped", at(RUN4_BYTE, 4)},
        {"a one of five made a zero: the inserted zero is read", at(RUN5_BYTE, 2)},
        {"the last of five ones made a zero", at(RUN5_BYTE, 4)},
        {"the first bit that is tried", REPAIR_FIRST_BIT},
    };
    for (const Case &c : cases) {
        const bytes received = flipped_bits(sent, {c.bit});
        ASSERT_EQ(decode_result(received), AX25_FCS_MISMATCH) << c.rule;
        repair_outcome o = run_repair(received);
        EXPECT_EQ(o.result, REPAIR_DONE) << c.rule;
        EXPECT_EQ(o.bit, c.bit) << c.rule;
        EXPECT_EQ(o.repaired, sent) << c.rule;
        EXPECT_EQ(decode_result(flipped_bits(received, {o.bit})), AX25_FCS_OK)
            << c.rule << ": flipping the bit named gives a matching check";
    }
}

TEST(RepairAx25, FramesThatAreNoCaseForRepair) {
    const bytes sent = make_frame(RUNS_PAYLOAD, 0x81, 0x42, "Q9ZXW ");
    const stuffing_map map = map_stuffing(unstuffed_body(sent));
    const int32_t inserted = map.body_bit[8 * RUN5_BYTE + 4] + 1;
    ASSERT_NE(std::find(map.stuffed.begin(), map.stuffed.end(), inserted), map.stuffed.end());
    std::mt19937 rng(3);
    struct Case {
        const char *rule;
        bytes frame;
        int32_t decoded;  // decode_ax25's verdict, which repair leaves alone
    };
    const Case cases[] = {
        {"a good frame", sent, AX25_FCS_OK},
        {"a flipped inserted zero is dropped all the same", flipped_bits(sent, {inserted}),
         AX25_FCS_OK},
        {"the smallest run the finder delivers", {0x7E, 0xAA, 0x92, 0x7E}, AX25_BAD_LENGTH},
        {"a body of 317 bytes", make_overlong_frame(rng, 317), AX25_BAD_LENGTH},
        {"nothing at all", {}, AX25_BAD_LENGTH},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decode_result(c.frame), c.decoded) << c.rule;
        repair_outcome o = run_repair(c.frame);
        EXPECT_EQ(o.result, REPAIR_NOT_NEEDED) << c.rule;
        EXPECT_EQ(o.bit, -1) << c.rule << ": nothing written";
    }
}

TEST(RepairAx25, TwoFlipsAndAmbiguousFramesStayUnrepaired) {
    const bytes sent = make_frame(RUNS_PAYLOAD, 0x81, 0x42, "Q9ZXW ");
    const stuffing_map map = map_stuffing(unstuffed_body(sent));
    struct Case {
        const char *rule;
        bytes frame;
        int32_t result;
    };
    const Case cases[] = {
        {"two flips apart",
         flipped_bits(sent, {map.body_bit[8 * 17 + 1], map.body_bit[8 * 22 + 6]}),
         REPAIR_NO_CANDIDATE},
        {"two neighbouring flips",
         flipped_bits(sent, {map.body_bit[8 * 20 + 2], map.body_bit[8 * 20 + 3]}),
         REPAIR_NO_CANDIDATE},
        {"one flip, but two flips count with different payloads", make_ambiguous_frame(),
         REPAIR_AMBIGUOUS},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(decode_result(c.frame), AX25_FCS_MISMATCH) << c.rule;
        EXPECT_EQ(run_repair(c.frame).result, c.result) << c.rule;
        EXPECT_EQ(run_reference(c.frame).result, c.result) << c.rule;
    }
}

// A repair hands over exactly what decode_ax25 gives for the repaired frame.
void expect_content_as_decoded(const repair_outcome &fast, const std::string &what) {
    if (fast.result != REPAIR_DONE) {
        return;
    }
    const bytes &repaired = fast.repaired;
    const frame_content &c = fast.content;
    uint8_t payload[AX25_MAX_PAYLOAD];
    int32_t n = -1;
    uint8_t rssi = 0, hferr = 0;
    char callsign[7] = {};
    ASSERT_EQ(decode_ax25(payload, repaired.data(), static_cast<int32_t>(repaired.size()), &n,
                          &rssi, &hferr, callsign),
              AX25_FCS_OK)
        << what;
    ASSERT_EQ(c.payload_len, n) << what;
    EXPECT_EQ(bytes(c.payload, c.payload + n), bytes(payload, payload + n)) << what;
    EXPECT_EQ(c.rssi, rssi) << what;
    EXPECT_EQ(c.hferr, hferr) << what;
    EXPECT_EQ(std::string(c.callsign, 6), std::string(callsign, 6)) << what;
}

// The fast search against the plain one: result, bit and repaired frame, and
// the content handed over with the repair.
void expect_same_as_reference(const bytes &frame, const std::string &what) {
    repair_outcome fast = run_repair(frame);
    repair_outcome plain = run_reference(frame);
    ASSERT_EQ(fast.result, plain.result) << what;
    ASSERT_EQ(fast.bit, plain.bit) << what;
    ASSERT_EQ(fast.repaired, plain.repaired) << what;
    expect_content_as_decoded(fast, what);
}

// Payload bytes drawn with the given share of ones, so that runs of five and
// more are frequent where the share is high.
bytes biased_payload(std::mt19937 &rng, int32_t n, double ones) {
    std::bernoulli_distribution one(ones);
    bytes p(static_cast<size_t>(n));
    for (auto &b : p) {
        for (int32_t k = 0; k < 8; k++) {
            b = static_cast<uint8_t>(b | (one(rng) ? 1u << k : 0u));
        }
    }
    return p;
}

TEST(RepairAx25, FastSearchEqualsThePlainOneForEveryFlipOfAFrame) {
    struct Case {
        const char *rule;
        int32_t payload_len;
        double ones;
    };
    const Case cases[] = {
        {"empty payload", 0, 0.5},
        {"random bytes", 24, 0.5},
        {"mostly ones: long runs and many inserted zeros", 40, 0.85},
        {"all ones", 12, 1.0},
        {"mostly zeros", 30, 0.1},
        {"runs of five across many blocks and up to the check sequence", 96, 0.7},
    };
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        const bytes sent =
            make_frame(biased_payload(rng, c.payload_len, c.ones), static_cast<uint8_t>(rng()),
                       static_cast<uint8_t>(rng()), "DL0GS ");
        for (int32_t b = REPAIR_FIRST_BIT; b < 8 * static_cast<int32_t>(sent.size() - 1); b++) {
            expect_same_as_reference(flipped_bits(sent, {b}),
                                     std::string(c.rule) + ", flip " + std::to_string(b));
        }
    }
}

// Flips near the check sequence are judged from words rather than from two
// bytes of a moved body; frames of every length put the end of the body at
// every bit of a byte and of a scanned block.
TEST(RepairAx25, FastSearchEqualsThePlainOneForFlipsNearTheCheckSequence) {
    std::mt19937 rng(17);
    for (int32_t payload_len = 0; payload_len < 60; payload_len++) {
        const bytes sent =
            make_frame(biased_payload(rng, payload_len, 0.7), static_cast<uint8_t>(rng()),
                       static_cast<uint8_t>(rng()), "DL0GS ");
        const auto end = 8 * static_cast<int32_t>(sent.size() - 1);  // the closing flag
        for (int32_t b = end - 80; b < end; b++) {
            expect_same_as_reference(
                flipped_bits(sent, {b}),
                "payload of " + std::to_string(payload_len) + " bytes, flip " + std::to_string(b));
        }
    }
}

// Received bytes that no encoder wrote: a start pattern, random bytes with
// a long run of ones in them, and a closing flag. Runs of ones longer than a
// word make the search judge flips bit by bit.
bytes noise_frame_with_run(std::mt19937 &rng, int32_t before, int32_t ones_bytes, int32_t after) {
    bytes frame = {0x7E, 0xAA, 0x92};
    bytes head = make_noise(rng, before);
    bytes tail = make_noise(rng, after);
    frame.insert(frame.end(), head.begin(), head.end());
    frame.insert(frame.end(), static_cast<size_t>(ones_bytes), 0xFF);
    frame.insert(frame.end(), tail.begin(), tail.end());
    frame.push_back(0x7E);
    return frame;
}

TEST(RepairAx25, FastSearchEqualsThePlainOneNextToLongRunsOfOnes) {
    struct Case {
        const char *rule;
        int32_t before, ones_bytes, after;
    };
    const Case cases[] = {
        {"a run of 80 ones", 10, 10, 14},
        {"a run of 320 ones in the middle", 6, 40, 10},
        {"a run of ones up to the closing flag", 24, 9, 0},
    };
    std::mt19937 rng(13);
    for (const Case &c : cases) {
        const bytes received = noise_frame_with_run(rng, c.before, c.ones_bytes, c.after);
        ASSERT_EQ(decode_result(received), AX25_FCS_MISMATCH) << c.rule;
        for (int32_t b = REPAIR_FIRST_BIT; b < 8 * static_cast<int32_t>(received.size() - 1); b++) {
            expect_same_as_reference(flipped_bits(received, {b}),
                                     std::string(c.rule) + ", flip " + std::to_string(b));
        }
    }
}

// Whether the scan admits the frame to the flip search: two flips may leave
// its wire without six ones in a row.
bool scan_admits(const bytes &frame) {
    auto s = std::make_unique<scanned_wire>();
    load_wire(s.get(), frame.data(), static_cast<int32_t>(frame.size()));
    scan_wire(s.get());
    return stuffed_within_reach(s.get());
}

// The frame with a run of length ones from frame bit first, a zero on either
// side of it (the closing flag's first bit is a zero already).
bytes with_run(bytes frame, int32_t first, int32_t length) {
    auto set = [&](int32_t b, bool one) {
        auto mask = static_cast<uint8_t>(1u << (b % 8));
        auto &byte = frame[static_cast<size_t>(b / 8)];
        byte = static_cast<uint8_t>(one ? byte | mask : byte & ~mask);
    };
    set(first - 1, false);
    for (int32_t b = first; b < first + length; b++) {
        set(b, true);
    }
    set(first + length, false);
    return frame;
}

TEST(RepairBound, AdmitsExactlyTheFramesThatTwoFlipsCanBringBackToAStuffedWire) {
    std::mt19937 rng(23);
    const bytes sent = make_frame(biased_payload(rng, 40, 0.3), 0x11, 0x22, "Q9ZXW ");
    const auto closing = 8 * static_cast<int32_t>(sent.size() - 1);
    struct Run {
        int32_t first, length;
    };
    struct Case {
        const char *rule;
        std::vector<Run> runs;
        bool admitted;
    };
    const Case cases[] = {
        {"a run of six, split by a flip", {{100, 6}}, true},
        {"a run of eleven, split in the middle", {{100, 11}}, true},
        {"a run of twelve needs two flips", {{100, 12}}, true},
        {"a run of seventeen needs two flips", {{100, 17}}, true},
        {"a run of eighteen needs three", {{100, 18}}, false},
        {"a run of eighteen across two blocks of the scan", {{8 + 3 * 48 - 5, 18}}, false},
        {"two runs of six", {{100, 6}, {250, 6}}, true},
        {"three runs of six", {{100, 6}, {200, 6}, {300, 6}}, false},
        {"three runs of six in one block of the scan", {{100, 6}, {107, 6}, {114, 6}}, false},
        {"a run of twelve and a run of six", {{100, 12}, {250, 6}}, false},
        {"two runs of eleven", {{100, 11}, {150, 11}}, true},
        {"a run of eleven from the start pattern's last one", {{23, 11}}, true},
        {"a run of eighteen from the start pattern's last one", {{23, 18}}, false},
        {"a run of seventeen up to the closing flag", {{closing - 17, 17}}, true},
        {"25 ones, eight of them in the last byte, where the pad bits lie",
         {{closing - 25, 25}},
         true},
        {"eighteen ones before the last byte", {{closing - 26, 18}}, false},
    };
    for (const Case &c : cases) {
        bytes frame = sent;
        for (const Run &r : c.runs) {
            frame = with_run(frame, r.first, r.length);
        }
        const auto n = static_cast<int32_t>(frame.size());
        EXPECT_EQ(reference_stuffed_within_reach(frame.data(), n), c.admitted) << c.rule;
        EXPECT_EQ(scan_admits(frame), c.admitted) << c.rule;
        expect_same_as_reference(frame, c.rule);
    }
    // Every length around the limits, alone and behind a run of six, at
    // every offset within two blocks.
    for (int32_t other : {0, 6}) {
        for (int32_t length = 5; length <= 19; length++) {
            for (int32_t first = 120; first < 120 + 2 * 48; first++) {
                bytes frame = with_run(sent, first, length);
                if (other > 0) {
                    frame = with_run(frame, first - 1 - other, other);
                }
                ASSERT_EQ(scan_admits(frame), reference_stuffed_within_reach(
                                                  frame.data(), static_cast<int32_t>(frame.size())))
                    << length << " ones from bit " << first << " behind " << other;
            }
        }
    }
}

// A sender's frame with one flip that a repair undoes and, anywhere, one of
// a stuffed zero, which the unstuffer drops whatever its value.
TEST(RepairBound, NeverRefusesAFrameThatOneFlipDamaged) {
    std::mt19937 rng(29);
    for (double ones : {0.5, 0.9, 1.0}) {
        const bytes sent = make_frame(biased_payload(rng, 60, ones), 0xFF, 0xFF, "Q9ZXW ");
        const stuffing_map map = map_stuffing(unstuffed_body(sent));
        for (int32_t b = REPAIR_FIRST_BIT; b < 8 * static_cast<int32_t>(sent.size() - 1); b++) {
            ASSERT_TRUE(scan_admits(flipped_bits(sent, {b})))
                << "share of ones " << ones << ", flip " << b;
            for (int32_t zero : map.stuffed) {
                ASSERT_TRUE(scan_admits(flipped_bits(sent, {b, zero})))
                    << "share of ones " << ones << ", flip " << b << ", stuffed zero " << zero;
            }
        }
    }
}

TEST(RepairBound, AFrameWithALongRunOfOnesIsNotSearched) {
    // Payload bytes 8 to 19 became 96 ones on the wire. Flipping the first
    // of them gives a matching check (found by trying payload seeds), but no
    // sender's stuffing leaves 95 ones in a row.
    std::mt19937 rng(171);
    bytes received = make_frame(make_random_payload(rng, 40), 1, 2, "Q9ZXW ");
    std::fill(received.begin() + 24, received.begin() + 36, 0xFF);
    ASSERT_EQ(decode_result(flipped_bits(received, {8 * 24})), AX25_FCS_OK);
    EXPECT_EQ(run_repair(received).result, REPAIR_NO_CANDIDATE);
    expect_same_as_reference(received, "a run of 96 ones");
}

// The scan's body is the bit-by-bit unstuffer's, however the runs of ones
// fall on the blocks it reads: random wires rich in ones, runs of any length.
TEST(RepairBound, TheScanUnstuffsAsTheDecoderDoes) {
    std::mt19937 rng(31);
    auto s = std::make_unique<scanned_wire>();
    for (int round = 0; round < 5000; round++) {
        std::bernoulli_distribution one(0.5 + 0.5 * (round % 10) / 10.0);
        bytes frame(static_cast<size_t>(8 + rng() % 400));
        for (auto &byte : frame) {
            for (int32_t k = 0; k < 8; k++) {
                byte = static_cast<uint8_t>(byte | (one(rng) ? 1u << k : 0u));
            }
        }
        const auto n = static_cast<int32_t>(frame.size());
        load_wire(s.get(), frame.data(), n);
        scan_wire(s.get());
        bytes body(AX25_WORK_AREA, 0);
        int32_t u = 0;
        reference_unstuff(body.data(), frame.data() + 1, n - 2, &u);
        ASSERT_EQ(s->body_bits / 8, u) << "round " << round;
        ASSERT_EQ(bytes(s->body, s->body + u), bytes(body.begin(), body.begin() + u))
            << "round " << round;
    }
}

TEST(RepairAx25, FastSearchEqualsThePlainOneOnRandomDamage) {
    std::mt19937 rng(11);
    for (int32_t trial = 0; trial < 400; trial++) {
        const auto n = static_cast<int32_t>(rng() % 120);
        const double ones = trial % 3 == 0 ? 0.8 : 0.5;
        const bytes sent = make_frame(biased_payload(rng, n, ones), static_cast<uint8_t>(rng()),
                                      static_cast<uint8_t>(rng()), "G7ABC ");
        const auto bits = static_cast<int32_t>(8 * sent.size() - 8 - REPAIR_FIRST_BIT);
        bytes received = sent;
        for (uint32_t k = 0, flips = 1 + trial % 3; k < flips; k++) {
            received =
                flipped_bits(received, {REPAIR_FIRST_BIT + static_cast<int32_t>(rng() % bits)});
        }
        expect_same_as_reference(received, "trial " + std::to_string(trial));
    }
}

TEST(RepairAx25Start, AStartPatternRestoredMustGiveAMatchingFrameAsItStands) {
    const bytes sent = make_frame(RUNS_PAYLOAD, 0x81, 0x42, "Q9ZXW ");
    const stuffing_map map = map_stuffing(unstuffed_body(sent));
    const bytes received = flipped_bits(sent, {5, map.body_bit[8 * 20 + 2]});
    bytes repaired(received.size(), 0xEE);
    frame_content c;
    EXPECT_EQ(repair_ax25_start(repaired.data(), &c, received.data(),
                                static_cast<int32_t>(received.size()), 5),
              REPAIR_NO_CANDIDATE);
}

// repair_ax25_frame's outcome for a frame as the repairing finder took it.
struct frame_repair {
    int32_t result = 99;
    int32_t bit = -1;
    int32_t length = -1;
    bytes repaired;
};

frame_repair run_frame_repair(const bytes &frame) {
    frame_repair o;
    o.repaired.assign(frame.size(), 0xEE);
    frame_content c;
    o.result = repair_ax25_frame(o.repaired.data(), &o.length, &o.bit, &c, frame.data(),
                                 static_cast<int32_t>(frame.size()));
    o.repaired.resize(o.result == REPAIR_DONE ? static_cast<size_t>(o.length) : 0);
    return o;
}

TEST(RepairAx25Frame, AClosingFlagHiddenByAFlippedBitIsFoundAgain) {
    const bytes sent = make_frame(RUNS_PAYLOAD, 0x81, 0x42, "Q9ZXW ");
    const auto flag = static_cast<int32_t>(sent.size()) - 1;
    std::mt19937 rng(5);
    const bytes gaps[] = {{}, {0x00}, make_noise(rng, 6)};
    for (const bytes &gap : gaps) {
        for (int32_t b = 0; b < 8; b++) {
            // The frame runs on over the gap to the next frame's opening flag.
            const bytes received = concat({flipped_bits(sent, {8 * flag + b}), gap, {0x7E}});
            frame_repair o = run_frame_repair(received);
            EXPECT_EQ(o.result, REPAIR_DONE) << "gap " << gap.size() << ", bit " << b;
            EXPECT_EQ(o.bit, 8 * flag + b) << "gap " << gap.size() << ", bit " << b;
            EXPECT_EQ(o.repaired, sent) << "gap " << gap.size() << ", bit " << b;
        }
    }
    const stuffing_map map = map_stuffing(unstuffed_body(sent));
    const bytes and_a_flip =
        concat({flipped_bits(sent, {8 * flag + 3, map.body_bit[8 * 20 + 2]}), {0x00, 0x7E}});
    EXPECT_EQ(run_frame_repair(and_a_flip).result, REPAIR_NO_CANDIDATE)
        << "a hidden flag and a flipped bit are two";
    const bytes flipped_inside = flipped_bits(sent, {map.body_bit[8 * 20 + 2]});
    frame_repair inside = run_frame_repair(flipped_inside);
    EXPECT_EQ(inside.result, REPAIR_DONE) << "a flip inside the frame as before";
    EXPECT_EQ(inside.repaired, sent);
}

}  // namespace
