// The repairing finder: frames behind a damaged start pattern, closing flags
// shared by two frames, and the rule that the frames taken out do not depend
// on how the capture was cut into reads.
#include "repair_finder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ax25.h"
#include "capture_builder.h"

namespace {

// Bits count through the frame from the lowest bit of byte 0, so bit 9 is mask 0x02 in byte 1.
// Naming a bit twice would restore it. The frame is a copy, so the caller's stays as sent.
bytes flipped(bytes frame, std::initializer_list<int32_t> bits) {
    for (int32_t b : bits) {
        frame[static_cast<size_t>(b / 8)] ^= static_cast<uint8_t>(1u << (b % 8));
    }
    return frame;
}

// One frame as the finder delivered it, placed in the capture.
struct delivered {
    // Where the frame's first byte stands in the capture, counted from 0.
    int64_t offset;
    frame_verdict verdict;
    // Counted as in flipped(), from the first bit of the start pattern; -1 for a frame that
    // arrived sound.
    int32_t repaired_bit;
    bytes frame;
    bytes payload;
    uint8_t rssi;
    uint8_t hferr;
    std::string callsign;

    // Compares every field, so two runs are equal only if offsets, verdicts and contents all
    // match.
    bool operator==(const delivered &) const = default;
};

// GoogleTest prints a delivered with this when a comparison fails; the frame is cut down to its
// length to keep the message readable.
std::ostream &operator<<(std::ostream &os, const delivered &d) {
    return os << "{offset " << d.offset << ", verdict " << static_cast<int32_t>(d.verdict)
              << ", bit " << d.repaired_bit << ", " << d.frame.size() << " bytes}";
}

// Every frame the finder delivers from capture, fed to one ring in pieces
// that end at the given cuts (ascending offsets into capture), the finder
// asked until it delivers nothing after each piece. Offsets follow from the
// bytes each call took out, as beacon_tool counts them.
std::vector<delivered> find_all(const bytes &capture, const std::vector<size_t> &cuts = {}) {
    // Without cuts the whole capture goes in with one write, so the ring has to be larger than any
    // capture used here.
    ring_buffer *rb = create_ring_buffer(1 << 16);
    // One finder serves all pieces of a capture, because it carries over from call to call whether
    // the flag at the front of the ring has already closed a frame.
    repair_finder finder = {};
    // Starts empty, so a repaired beacon has no earlier one to agree with until the capture itself
    // supplies it.
    pass_memory pass = {};
    std::vector<delivered> out;
    int64_t consumed = 0;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    // The end of the capture is the last cut; callers leave it out of theirs.
    ends.push_back(capture.size());
    for (size_t end : ends) {
        buf_write(rb, capture.data() + at, static_cast<int32_t>(end - at));
        at = end;
        for (;;) {
            // Refilled for each call, so a byte the finder counts but does not write shows up as
            // 0xEE in the comparison.
            bytes frame(AX25_FRAME_BUFFER_SIZE, 0xEE);
            frame_content c = {};
            repair_find found;
            int32_t r = find_frame_for_repair(&finder, &pass, rb, frame.data(), &c, &found);
            // A late flag and discarded bytes stand before the frame, so they are added before its
            // offset is taken. They count when no frame is found too, or later offsets would fall
            // short.
            consumed += found.late_flag + found.discarded;
            if (r == 0) {
                EXPECT_EQ(found.length, 0);
                break;
            }
            frame.resize(static_cast<size_t>(found.length));
            // The callsign is taken as exactly six characters, padding spaces included, without
            // relying on a terminating null.
            out.push_back({consumed, found.verdict, found.repaired_bit, frame,
                           bytes(c.payload, c.payload + c.payload_len), c.rssi, c.hferr,
                           std::string(c.callsign, 6)});
            // Can be one less than the frame's length: a closing flag left in the ring is not
            // counted yet, and the next frame may start on it.
            consumed += found.removed;
        }
    }
    // Each byte must be either counted once or still in the ring; a lost or doubly counted byte
    // breaks the sum.
    EXPECT_EQ(consumed + bytes_in_buffer(rb), static_cast<int64_t>(capture.size()));
    destroy_ring_buffer(rb);
    return out;
}

// Not judged as a beacon: repairs of frames that carry it are expected to stand although the pass
// memory is empty.
const bytes PAYLOAD = {0x34, 0x12, 0x12, 0x2F, 0x00, 0x1F, 0x00, 0x34, 0x56, 0x42};

TEST(FindFrameForRepair, AStartPatternWithAnyOneBitFlippedStartsAFrame) {
    const bytes sent = make_frame(PAYLOAD, 0x81, 0x42, "Q9ZXW ");
    const bytes gap = {0x00, 0x13, 0x00};
    // The start pattern is three bytes, 24 bits; -1 stands for the frame as sent. Bit 8, for
    // example, turns 0xAA into 0xAB.
    for (int32_t b = -1; b < 24; b++) {
        const bytes received = b < 0 ? sent : flipped(sent, {b});
        const std::vector<delivered> found = find_all(concat({gap, received, {0x00}}));
        ASSERT_EQ(found.size(), 1u) << "bit " << b;
        EXPECT_EQ(found[0].offset, 3) << "bit " << b;
        EXPECT_EQ(found[0].verdict, b < 0 ? frame_verdict::ok : frame_verdict::repaired)
            << "bit " << b;
        EXPECT_EQ(found[0].repaired_bit, b) << "bit " << b;
        EXPECT_EQ(found[0].frame, sent) << "bit " << b;
        EXPECT_EQ(found[0].payload, PAYLOAD) << "bit " << b;
    }
}

TEST(FindFrameForRepair, ARunBehindADamagedStartPatternThatRepairsNothingIsGarbage) {
    const bytes sent = make_frame(PAYLOAD, 0x81, 0x42, "Q9ZXW ");
    const bytes next = make_frame({0x01, 0x02}, 0x11, 0x22, "G7ABC ");
    struct Case {
        const char *rule;
        bytes damaged;
    };
    // One repair flips one bit, so two wrong bits cannot be mended. The second case has one in the
    // opening flag and one in byte 20.
    const Case cases[] = {
        {"two flipped bits are no start pattern", flipped(sent, {0, 9})},
        {"a second flipped bit behind the start pattern", flipped(sent, {5, 8 * 20 + 2})},
    };
    for (const Case &c : cases) {
        const std::vector<delivered> found = find_all(concat({c.damaged, next}));
        ASSERT_EQ(found.size(), 1u) << c.rule;
        // The damaged frame is discarded whole, and the search must go on to the sound frame right
        // behind it.
        EXPECT_EQ(found[0].offset, static_cast<int64_t>(sent.size())) << c.rule;
        EXPECT_EQ(found[0].frame, next) << c.rule;
    }
}

TEST(FindFrameForRepair, AClosingFlagOpensTheNextFrameUnlessItWasTheFramesOwn) {
    const bytes a = make_frame(PAYLOAD, 0x81, 0x42, "Q9ZXW ");
    const bytes b = make_frame({0x01, 0x02, 0x03}, 0x11, 0x22, "G7ABC ");
    // Lacks its opening flag, so it can be found only if the frame before it lends its closing
    // one.
    const bytes b_body(b.begin() + 1, b.end());
    const auto n = static_cast<int64_t>(a.size());
    const int32_t inside = 8 * 20 + 2;         // a payload bit that a flip repairs
    const bytes bad = make_ambiguous_frame();  // two flips count: no repair
    const auto nb = static_cast<int64_t>(bad.size());
    // Unlike PAYLOAD, a beacon is checked against the pass, and find_all starts with none
    // remembered, so its repair is turned down.
    const bytes beacon = make_frame(make_beacon_payload(1), 0x81, 0x42, "Q9ZXW ");
    const auto n_beacon = static_cast<int64_t>(beacon.size());
    const int32_t closing = 8 * static_cast<int32_t>(n - 1) + 3;
    // offsets and verdicts run in parallel, one entry for each frame expected. A lent flag belongs
    // to both frames, so the second then starts at the first one's length less one.
    struct Case {
        const char *rule;
        bytes capture;
        std::vector<int64_t> offsets;
        std::vector<frame_verdict> verdicts;
    };
    // In the last case 0xAA 0x93 is one bit away from 0xAA 0x92. That is near enough behind a flag
    // of its own, but not behind a lent one, so the next frame is b at nb + 2.
    const Case cases[] = {
        {"a sound frame keeps its flag: the next one is garbage",
         concat({a, b_body}),
         {0},
         {frame_verdict::ok}},
        {"a frame repaired inside keeps its flag",
         concat({flipped(a, {inside}), b_body}),
         {0},
         {frame_verdict::repaired}},
        {"a frame whose check fails lends its flag",
         concat({bad, b_body}),
         {0, nb - 1},
         {frame_verdict::crc_mismatch, frame_verdict::ok}},
        {"a repair that the pass rejects (no beacon before it) lends the flag",
         concat({flipped(beacon, {8 * 40 + 3}), b_body}),
         {0, n_beacon - 1},
         {frame_verdict::crc_mismatch, frame_verdict::ok}},
        {"a hidden closing flag: the frame is cut and the next one opens",
         concat({flipped(a, {closing}), {0x00, 0x13}, b}),
         {0, n + 2},
         {frame_verdict::repaired, frame_verdict::ok}},
        {"a lent flag that 0xAA 0x93 follow opens nothing",
         concat({bad, {0xAA, 0x93}, b}),
         {0, nb + 2},
         {frame_verdict::crc_mismatch, frame_verdict::ok}},
    };
    for (const Case &c : cases) {
        const std::vector<delivered> found = find_all(c.capture);
        // Has to stop the test on a mismatch, as the loop below indexes both expected lists by the
        // frames found.
        ASSERT_EQ(found.size(), c.offsets.size()) << c.rule;
        for (size_t k = 0; k < found.size(); k++) {
            EXPECT_EQ(found[k].offset, c.offsets[k]) << c.rule << ", frame " << k;
            EXPECT_EQ(found[k].verdict, c.verdicts[k]) << c.rule << ", frame " << k;
        }
    }
}

TEST(FindFrameForRepair, AKeptFlagThatOpensNoFrameCountsWithTheFrameItClosed) {
    const bytes bad_a = make_ambiguous_frame();
    const bytes behind = {0xAA, 0x93, 0x00};
    ring_buffer *rb = create_ring_buffer(4096);
    buf_write(rb, bad_a.data(), static_cast<int32_t>(bad_a.size()));
    repair_finder finder = {};
    uint8_t frame[AX25_FRAME_BUFFER_SIZE];
    frame_content c;
    repair_find found;
    // The check fails, so the closing flag stays in the ring as a possible opening of the next
    // frame.
    ASSERT_EQ(find_frame_for_repair(&finder, nullptr, rb, frame, &c, &found), 1);
    EXPECT_EQ(found.verdict, frame_verdict::crc_mismatch);
    EXPECT_EQ(found.removed, static_cast<int32_t>(bad_a.size()) - 1) << "the flag is kept";
    buf_write(rb, behind.data(), static_cast<int32_t>(behind.size()));
    EXPECT_EQ(find_frame_for_repair(&finder, nullptr, rb, frame, &c, &found), 0);
    // The bytes behind the flag rule out a frame, so it is taken out now and reported apart from
    // discarded. The sum holds: size - 1 removed, 1 late flag, 3 waiting.
    EXPECT_EQ(found.late_flag, 1);
    EXPECT_EQ(found.discarded, 0) << "the last three bytes wait";
    EXPECT_EQ(bytes_in_buffer(rb), 3);
    destroy_ring_buffer(rb);
}

// Captures in which frames share flags, lose flags to flipped bits, stand
// behind damaged start patterns, runs without a closing flag and noise.
bytes make_troubled_capture(std::mt19937 &rng) {
    bytes capture;
    for (int32_t i = 0; i < 40; i++) {
        bytes frame =
            make_frame(i % 3 == 0 ? make_beacon_payload(static_cast<uint32_t>(i))
                                  : make_random_payload(rng, 1 + rng() % 60),
                       static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), "Q9ZXW ");
        // Bits 0 to 23 are the start pattern and the last eight the closing flag. Case 1 draws
        // from 24 to bits - 9, so it touches neither.
        const auto bits = static_cast<int32_t>(8 * frame.size());
        switch (rng() % 6) {
            case 0:  // a bit of the start pattern or the closing flag
                frame = flipped(frame, {rng() % 2 ? static_cast<int32_t>(rng() % 24)
                                                  : bits - 8 + static_cast<int32_t>(rng() % 8)});
                break;
            case 1:
                frame = flipped(frame, {24 + static_cast<int32_t>(rng() % (bits - 32))});
                break;
            case 2:  // a run that never ends: its opening flag goes, the rest is garbage
                if (rng() % 4 == 0) {
                    frame = concat({{AX25_FLAG, 0xAA, 0x92}, make_noise(rng, 1100), frame});
                }
                break;
            default:
                break;
        }
        // Leaves out this frame's opening flag, so that the closing flag before it serves both.
        // This is possible only where no noise or flipped bit has changed the capture's last byte.
        bool shares = !capture.empty() && capture.back() == AX25_FLAG && rng() % 2 == 0;
        capture.insert(capture.end(), frame.begin() + (shares ? 1 : 0), frame.end());
        if (rng() % 3 == 0) {
            const bytes noise = make_noise(rng, static_cast<int32_t>(rng() % 5));
            capture.insert(capture.end(), noise.begin(), noise.end());
        }
    }
    return capture;
}

// The offsets right behind each flag and behind the byte after it: the
// places where a pause once decided for the finder.
std::vector<size_t> cuts_behind_flags(const bytes &capture) {
    std::vector<size_t> cuts;
    for (size_t k = 0; k < capture.size(); k++) {
        if (capture[k] == AX25_FLAG) {
            // Two flags in a row give the same cut twice, which only makes an empty piece; the
            // order stays ascending as find_all needs it.
            cuts.push_back(k + 1);
            cuts.push_back(k + 2);
        }
    }
    // A flag in the last byte gives cuts at size and size + 1. The first is added by find_all
    // itself, and the second would read past the capture.
    while (!cuts.empty() && cuts.back() >= capture.size()) {
        cuts.pop_back();
    }
    return cuts;
}

std::vector<size_t> random_cuts(std::mt19937 &rng, size_t size) {
    std::vector<size_t> cuts;
    // Pieces are 1 to 90 bytes long. The first cut may be 0, which makes an empty first piece.
    for (size_t at = rng() % 8; at < size; at += 1 + rng() % 90) {
        cuts.push_back(at);
    }
    return cuts;
}

TEST(FindFrameForRepair, TheFramesDoNotDependOnWhereTheReadsWereCut) {
    std::mt19937 rng(20);
    for (int32_t trial = 0; trial < 30; trial++) {
        const bytes capture = make_troubled_capture(rng);
        const std::vector<delivered> whole = find_all(capture);
        // Of 40 frames sent more than 20 must come out, so that the comparisons below do not pass
        // on nearly empty lists.
        ASSERT_GT(whole.size(), 20u) << "trial " << trial;
        EXPECT_EQ(find_all(capture, cuts_behind_flags(capture)), whole)
            << "trial " << trial << ", cut behind every flag";
        EXPECT_EQ(find_all(capture, random_cuts(rng, capture.size())), whole)
            << "trial " << trial << ", random pieces";
    }
    std::vector<size_t> every_byte;
    const bytes capture = make_troubled_capture(rng);
    // Cuts from 1 to size - 1 make every piece one byte long, so the finder is asked after each
    // single byte.
    for (size_t k = 1; k < capture.size(); k++) {
        every_byte.push_back(k);
    }
    EXPECT_EQ(find_all(capture, every_byte), find_all(capture)) << "one byte at a time";
}

}  // namespace
