// AX.25 link layer: bit stuffing, the UI frame codec and the frame finder.
// Buffers handed to the code under test are heap vectors of exactly the size
// the code may use, so the sanitizer build catches any write or read past them.
#include "ax25.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture_builder.h"
#include "crc.h"
#include "reference_kernels.h"
#include "ring.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes one generator call per byte and keeps its low eight bits, so a fixed seed gives the same
// bytes as long as the order of the draws in a test stays the same.
Bytes random_bytes(std::mt19937 &rng, size_t n) {
    Bytes v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

// Six printable 7-bit characters: a callsign survives the shift in the frame.
std::string random_callsign(std::mt19937 &rng) {
    // The characters run from '0' (48) to 'Z' (48 + 42 = 90). All lie below 128, so the shift left
    // by one in the frame loses no bit: 'Z' is 0x5A and becomes 0xB4.
    std::string call(6, ' ');
    for (auto &c : call) {
        c = static_cast<char>('0' + rng() % 43);
    }
    return call;
}

// The unstuffed body of a frame: header, payload, trailer bytes and the FCS,
// low byte first.
Bytes make_body(const Bytes &payload, uint8_t rssi, uint8_t hferr, const char *callsign) {
    // The 20 bytes beyond the payload are 16 of header, two of trailer and two of FCS.
    // encode_frame returns the length of header and payload, so m is where the trailer starts: 19
    // for three payload bytes.
    Bytes body(payload.size() + 20);
    int32_t m = encode_frame(body.data(), payload.data(), static_cast<int32_t>(payload.size()), 0,
                             callsign);
    body[static_cast<size_t>(m)] = rssi;
    body[static_cast<size_t>(m) + 1] = hferr;
    // The FCS covers the two trailer bytes as well, so they must be in place before it is
    // computed.
    uint16_t fcs = crc(body.data(), m + 2);
    body[static_cast<size_t>(m) + 2] = static_cast<uint8_t>(fcs & 0xFF);
    body[static_cast<size_t>(m) + 3] = static_cast<uint8_t>(fcs >> 8);
    return body;
}

// Recomputes the FCS over everything before the last two body bytes.
void reseal(Bytes &body) {
    // The body must hold at least the two FCS bytes. Tests that change a body on purpose call this
    // so that the check sequence cannot be the reason for a failure.
    auto m = static_cast<int32_t>(body.size()) - 2;
    uint16_t fcs = crc(body.data(), m);
    body[static_cast<size_t>(m)] = static_cast<uint8_t>(fcs & 0xFF);
    body[static_cast<size_t>(m) + 1] = static_cast<uint8_t>(fcs >> 8);
}

// A body stuffed with zero pad bits between two flags, cut at the closing
// flag as the frame finder delivers it.
Bytes flagged(const Bytes &body) {
    auto n = static_cast<int32_t>(body.size());
    // Stuffing adds at most one zero for every five bits, rounded up here to whole bytes, and the
    // flags add two. For 20 body bytes that is 160 + 32 bits, or 24 bytes, and 26 with the flags.
    // The zero fill matters: bit_stuff leaves the bits above its last one alone, so they become
    // the zero pad bits.
    Bytes frame(static_cast<size_t>((8 * n + 8 * n / 5 + 7) / 8) + 2, 0);
    int32_t s = 0;
    bit_stuff(frame.data() + 1, body.data(), n, &s);
    // The size must shrink to what bit_stuff reported before the closing flag is set, or the flag
    // would land behind unused bytes instead of right behind the stuffed ones.
    frame.resize(static_cast<size_t>(s) + 2);
    frame.front() = 0x7E;
    frame.back() = 0x7E;
    return frame;
}

// Everything decode_ax25 delivers, its buffers pre-marked to show what it wrote.
struct Decoded {
    // The starting values 99, 0xEE and 'x' differ from what the tests expect on a refusal, so a
    // field that was set to 0 can be told from one that was left alone.
    int32_t result = 99;
    Bytes payload = Bytes(AX25_MAX_PAYLOAD, 0xEE);
    int32_t payload_len = 99;
    uint8_t rssi = 0xEE;
    uint8_t hferr = 0xEE;
    std::string callsign = std::string(6, 'x');
};

// Takes the frame with both flags, as flagged() builds it. Each call starts from a fresh Decoded,
// so nothing carries over from an earlier frame.
Decoded decode(const Bytes &frame) {
    Decoded d;
    // An exact-size copy, so reading past the frame's length is caught.
    auto exact = std::make_unique<uint8_t[]>(frame.size() + (frame.empty() ? 1 : 0));
    // For an empty frame the allocation is one byte long, while the length passed on is still 0.
    std::copy(frame.begin(), frame.end(), exact.get());
    d.result = decode_ax25(d.payload.data(), exact.get(), static_cast<int32_t>(frame.size()),
                           &d.payload_len, &d.rssi, &d.hferr, d.callsign.data());
    return d;
}

// --- bit stuffing ---------------------------------------------------------

struct StuffCase {
    const char *name;
    Bytes in;
    Bytes out;
    // The byte count the function reports. Stuffing counts a partial last byte, unstuffing leaves
    // it out, so 0x7E stuffs to 2 bytes but unstuffs to 0.
    int32_t count;
};

// Bits go low bit first. 0xFF gives five ones, the inserted zero at bit 5, then three more ones at
// bits 6 to 8: 0xDF and 0x01. The 24 ones take a zero after the 5th, 10th, 15th and 20th, which
// makes 28 bits in 4 bytes.
TEST(BitStuff, WorkedCases) {
    const StuffCase cases[] = {
        {"a zero follows five ones", {0xFF}, {0xDF, 0x01}, 2},
        {"the inserted zero is the ninth bit", {0x1F}, {0x1F, 0x00}, 2},
        {"a flag byte is broken up", {0x7E}, {0xBE, 0x00}, 2},
        {"the start pattern bytes stay as they are", {0xAA, 0x92}, {0xAA, 0x92}, 2},
        {"a run of 24 ones gets four zeros", {0xFF, 0xFF, 0xFF}, {0xDF, 0xF7, 0x7D, 0x0F}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer has exactly the expected size, and its zeros supply the pad bits that
        // bit_stuff does not write.
        Bytes out(c.out.size(), 0);
        int32_t count = -1;
        EXPECT_EQ(bit_stuff(out.data(), c.in.data(), static_cast<int32_t>(c.in.size()), &count), 0);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(out, c.out);
    }
}

// The bit behind five ones is dropped whatever its value. 0x3F, 0x00 has a one there: 16 bits less
// one leave 15, which is one whole byte, 0x1F, and seven bits that are not counted.
TEST(BitUnstuff, WorkedCases) {
    const StuffCase cases[] = {
        {"the stuffed zero is dropped", {0xDF, 0x01}, {0xFF}, 1},
        {"a sixth one is dropped like a stuffed zero", {0x3F, 0x00}, {0x1F}, 1},
        {"seven bits make no whole byte", {0x7E}, {}, 0},
        {"bytes without five ones pass through", {0xAA, 0x92}, {0xAA, 0x92}, 2},
        {"four inserted zeros come out", {0xDF, 0xF7, 0x7D, 0x0F}, {0xFF, 0xFF, 0xFF}, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Unstuffing removes bits and adds none, so the input's size is enough room.
        Bytes out(c.in.size(), 0);
        int32_t count = -1;
        EXPECT_EQ(bit_unstuff(out.data(), c.in.data(), static_cast<int32_t>(c.in.size()), &count),
                  0);
        // This has to stop the test on a mismatch, because count sets the end of the range read
        // from out in the next check.
        ASSERT_EQ(count, c.count);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + count), c.out);
    }
}

TEST(BitStuff, BitsAboveTheLastWrittenKeepTheirContent) {
    const uint8_t in[] = {0x1F};
    Bytes out(2, 0xFF);
    // 0x1F becomes five ones, the inserted zero and the three zeros left over. The ninth bit
    // clears bit 0 of the second byte, and the seven ones above it remain: 0xFE.
    int32_t count = 0;
    bit_stuff(out.data(), in, 1, &count);
    EXPECT_EQ(out, (Bytes{0x1F, 0xFE})) << "nine bits written, bits 9 to 15 untouched";

    const uint8_t flag[] = {0x7E};
    Bytes partial(1, 0xFF);
    // Of the bits 0, six ones, 0 the sixth one is dropped. A zero, five ones and a zero are
    // written to bits 0 to 6, and bit 7 keeps its old one, which gives 0xBE.
    bit_unstuff(partial.data(), flag, 1, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(partial[0], 0xBE) << "seven bits written though none counted, bit 7 untouched";
}

TEST(BitStuff, NoBytesLeaveTheOutputUntouched) {
    const uint8_t in[] = {0xFF};
    // A negative length is treated like zero: the count is set to 0 and nothing is written.
    for (int32_t n : {0, -3}) {
        SCOPED_TRACE(n);
        Bytes out(2, 0x5A);
        int32_t count = 99;
        bit_stuff(out.data(), in, n, &count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(out, Bytes(2, 0x5A));
        // Marked again so that the second call has to set the count itself.
        count = 99;
        bit_unstuff(out.data(), in, n, &count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(out, Bytes(2, 0x5A));
    }
}

// Random input rich in long runs of ones: its stuffed form holds no flag
// byte, stays within the stated bound, and unstuffs to the input.
TEST(BitStuff, StuffedFormHoldsNoFlagAndUnstuffsBack) {
    std::mt19937 rng(3);
    // Bytes whose ones join across byte borders: 0xFC followed by 0x1F makes a run of 6 + 5 = 11
    // ones, which needs two inserted zeros.
    const uint8_t flavours[] = {0xFF, 0x7E, 0x3F, 0xFC, 0x1F};
    for (int iter = 0; iter < 2000; iter++) {
        auto n = static_cast<int32_t>(rng() % 80);
        Bytes in(static_cast<size_t>(n));
        for (auto &b : in) {
            b = rng() % 2 ? flavours[rng() % 5] : static_cast<uint8_t>(rng());
        }
        // The stated bound as the exact size. For n = 79 it is (632 + 126 + 7) / 8 = 95 bytes, and
        // for n = 0 it is none.
        Bytes stuffed(static_cast<size_t>((8 * n + 8 * n / 5 + 7) / 8), 0);
        int32_t s = -1;
        bit_stuff(stuffed.data(), in.data(), n, &s);
        ASSERT_LE(static_cast<size_t>(s), stuffed.size());
        for (int32_t k = 0; k < s; k++) {
            // A flag byte holds six ones in a row, while stuffed data holds at most five. The
            // check goes byte by byte, at the byte positions where a flag would stand in a frame.
            ASSERT_NE(stuffed[static_cast<size_t>(k)], 0x7E) << "byte " << k << " of " << s;
        }
        Bytes back(static_cast<size_t>(s) + 1, 0);
        int32_t u = -1;
        bit_unstuff(back.data(), stuffed.data(), s, &u);
        // The pad bits number fewer than eight, so they cannot make up an extra byte and the count
        // comes back as exactly n.
        ASSERT_EQ(u, n);
        ASSERT_EQ(Bytes(back.begin(), back.begin() + u), in);
    }
}

// --- header steps ---------------------------------------------------------

TEST(EncodeFrame, HeaderCallsignAndCommandResponseBits) {
    const Bytes payload = {1, 2, 3};
    struct {
        // Zero sets the top bit of the destination's SSID byte and clears it in the source's; 1
        // and 'R' both do the reverse.
        char flag;
        uint8_t dest_ssid;
        uint8_t src_ssid;
    } const cases[] = {{0, 0xE0, 0x61}, {1, 0x60, 0xE1}, {'R', 0x60, 0xE1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flag));
        // Room for 24 bytes where 16 + 3 = 19 are written, so the last five must still read 0xEE.
        Bytes body(24, 0xEE);
        EXPECT_EQ(encode_frame(body.data(), payload.data(), 3, c.flag, "AB1CD "), 19);
        // Callsign characters stand shifted left by one: 'A' is 0x41 and becomes 0x82, and the
        // trailing space 0x20 becomes 0x40.
        const Bytes expected = {0xAA, 0x92, 0x40, 0x40, 0x40, 0x40,       c.dest_ssid, 0x82,
                                0x84, 0x62, 0x86, 0x88, 0x40, c.src_ssid, 0x03,        0xF0,
                                1,    2,    3,    0xEE, 0xEE, 0xEE,       0xEE,        0xEE};
        EXPECT_EQ(body, expected);
    }
}

TEST(DecodeFrame, CallsignFirstThenTheRestBehindTheHeader) {
    Bytes body(20, 0);
    // With a length of 0 the payload pointer may be null.
    encode_frame(body.data(), nullptr, 0, 0, "Q9ZXW ");
    body[16] = 0x42;
    struct {
        int32_t length;
        int32_t result;
        // What the first output byte holds afterwards: 0xEE unless a byte lies behind the 16-byte
        // header. At length 15 the result is -1, yet the callsign is still written.
        uint8_t first_rest;
    } const cases[] = {{15, -1, 0xEE}, {16, 0, 0xEE}, {17, 1, 0x42}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        Bytes rest(4, 0xEE);
        std::string call(6, 'x');
        EXPECT_EQ(decode_frame(rest.data(), body.data(), c.length, call.data()), c.result);
        EXPECT_EQ(call, "Q9ZXW ");
        EXPECT_EQ(rest[0], c.first_rest);
        EXPECT_EQ(rest[1], 0xEE);
    }
}

// --- encode_ax25 ----------------------------------------------------------

// One frame written out byte for byte: a command frame from "AB1CD " whose
// payload needs stuffing (a flag byte, eight ones in a row), trailer bytes
// 0x81 and 0x22, the check sequence 0x8060 low byte first, all stuffed with
// zero pad bits between two flags; then the 0x00 that the length counts.
TEST(EncodeAx25, OneFrameWrittenOut) {
    const Bytes payload = {0x77, 0x77, 0x7E, 0xFF, 0x00, 0x1F};
    // The body has 16 + 6 + 2 + 2 = 26 bytes, or 208 bits. Four zeros are inserted: one where the
    // ones of 0xF0 run on into 0x77 (seven in a row), and one each for 0x7E, 0xFF and 0x1F. The
    // 212 bits fill 27 bytes with four pad bits, and the flags and the final 0x00 make 30.
    const Bytes expected = {0x7E, 0xAA, 0x92, 0x40, 0x40, 0x40, 0x40, 0xE0, 0x82, 0x84,
                            0x62, 0x86, 0x88, 0x40, 0x61, 0x03, 0xF0, 0xED, 0xEE, 0x7C,
                            0x7D, 0x07, 0xF8, 0x10, 0x28, 0x02, 0x06, 0x08, 0x7E, 0x00};
    Bytes frame(AX25_ENCODE_BUFFER_SIZE, 0xEE);
    int32_t len = 0;
    ASSERT_EQ(encode_ax25(frame.data(), payload.data(), 6, &len, char(0x81), 0x22, "AB1CD "), 0);
    ASSERT_EQ(len, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + len), expected);
    for (size_t k = expected.size(); k < frame.size(); k++) {
        ASSERT_EQ(frame[k], 0) << "the whole frame buffer is cleared, byte " << k;
    }
}

TEST(EncodeAx25, RefusesPayloadsTheReceiverCannotAccept) {
    const Bytes payload(600, 0xFF);
    // 297 is the first length past the limit of 296, and -1 stands for negative ones.
    for (int32_t n : {297, 600, -1}) {
        SCOPED_TRACE(n);
        Bytes frame(AX25_ENCODE_BUFFER_SIZE, 0xEE);
        int32_t len = 99;
        EXPECT_EQ(encode_ax25(frame.data(), payload.data(), n, &len, 0, 0, "AB1CD "), -1);
        EXPECT_EQ(len, 0);
        // The refusal comes before the frame buffer is cleared, so the old content survives
        // although the length is set to 0.
        EXPECT_EQ(frame, Bytes(AX25_ENCODE_BUFFER_SIZE, 0xEE));
    }
}

// --- decode_ax25 ----------------------------------------------------------

// Every payload length the receiver accepts, with seeded random payloads,
// trailer bytes and callsigns, plus the worst cases for stuffing.
TEST(Ax25RoundTrip, EveryAcceptedPayloadLength) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        for (int32_t n = 0; n <= AX25_MAX_PAYLOAD; n++) {
            Bytes payload = random_bytes(rng, static_cast<size_t>(n));
            if (seed == 3) {
                // Odd lengths get unbroken ones, which take the most inserted zeros, and even
                // lengths get flag bytes.
                std::fill(payload.begin(), payload.end(), n % 2 ? 0xFF : 0x7E);
            }
            const auto rssi = static_cast<uint8_t>(rng());
            const auto hferr = static_cast<uint8_t>(rng());
            const std::string call = random_callsign(rng);
            Bytes frame(AX25_ENCODE_BUFFER_SIZE);
            int32_t len = 0;
            ASSERT_EQ(encode_ax25(frame.data(), payload.data(), n, &len, static_cast<char>(rssi),
                                  static_cast<char>(hferr), call.data()),
                      0);
            // The longest body is 296 + 20 = 316 bytes, or 2528 bits. At most 505 zeros are added,
            // which makes 3033 bits in 380 bytes; two flags and the final 0x00 bring that to 383.
            ASSERT_LE(len, 383);
            frame.resize(static_cast<size_t>(len) - 1);  // cut at the closing flag

            const Decoded d = decode(frame);
            ASSERT_EQ(d.result, AX25_FCS_OK) << "seed " << seed << " length " << n;
            ASSERT_EQ(d.payload_len, n);
            ASSERT_EQ(Bytes(d.payload.begin(), d.payload.begin() + n), payload);
            ASSERT_EQ(d.rssi, rssi);
            ASSERT_EQ(d.hferr, hferr);
            ASSERT_EQ(d.callsign, call);
        }
    }
}

TEST(DecodeAx25, EverySingleBitFlipOfTheBodyIsDetected) {
    std::mt19937 rng(9);
    const Bytes payload = random_bytes(rng, 40);
    const Bytes body = make_body(payload, 0x10, 0x20, "AB1CD ");
    // The loop covers header, payload, trailer and the FCS itself, 480 bits in all for this
    // 60-byte body.
    for (size_t bit = 0; bit < 8 * body.size(); bit++) {
        Bytes bad = body;
        bad[bit / 8] = static_cast<uint8_t>(bad[bit / 8] ^ (1u << (bit % 8)));
        // The flip is made before stuffing, so the stuffing fits the changed bits and the body
        // keeps its length. That leaves the check sequence as what detects the flip, and the
        // payload length stays at 40.
        const Decoded d = decode(flagged(bad));
        ASSERT_EQ(d.result, AX25_FCS_MISMATCH) << "bit " << bit;
        ASSERT_EQ(d.payload_len, 40);
        ASSERT_EQ(Bytes(d.payload.begin(), d.payload.begin() + 40),
                  Bytes(bad.begin() + 16, bad.begin() + 56))
            << "the payload is delivered as received";
    }
}

TEST(DecodeAx25, SwappedFcsBytesFail) {
    Bytes body = make_body({0x77, 0x77, 1, 2, 3}, 0x10, 0x20, "AB1CD ");
    const size_t m = body.size() - 2;
    // With two equal bytes the swap would change nothing and the frame would pass.
    ASSERT_NE(body[m], body[m + 1]);
    std::swap(body[m], body[m + 1]);
    EXPECT_EQ(decode(flagged(body)).result, AX25_FCS_MISMATCH);
}

TEST(DecodeAx25, HeaderFieldsOtherThanTheSourceAreNotExamined) {
    const Bytes payload = {9, 8, 7};
    Bytes body = make_body(payload, 0x10, 0x20, "AB1CD ");
    // These positions leave out bytes 7 to 12, which hold the source callsign. The largest value
    // written is 0x11 * 15 = 0xFF, so each fits a byte.
    for (size_t k : {0, 1, 2, 5, 6, 13, 14, 15}) {
        body[k] = static_cast<uint8_t>(0x11 * k);
    }
    // The FCS covers the header too, so without a new one the result would be a mismatch whatever
    // the decoder thinks of the fields.
    reseal(body);
    const Decoded d = decode(flagged(body));
    EXPECT_EQ(d.result, AX25_FCS_OK);
    EXPECT_EQ(d.payload_len, 3);
    EXPECT_EQ(Bytes(d.payload.begin(), d.payload.begin() + 3), payload);
    EXPECT_EQ(d.callsign, "AB1CD ");
}

TEST(DecodeAx25, BodyWithTooLargeAPayloadIsALengthFailure) {
    // 297 + 20 = 317 body bytes, one more than the longest accepted body. Its check sequence is
    // correct, so the length alone decides.
    const Bytes body = make_body(Bytes(297, 0x33), 0x10, 0x20, "AB1CD ");
    const Decoded d = decode(flagged(body));
    EXPECT_EQ(d.result, AX25_BAD_LENGTH);
    EXPECT_EQ(d.payload_len, 0);
    EXPECT_EQ(d.payload, Bytes(AX25_MAX_PAYLOAD, 0xEE)) << "payload not written";
    EXPECT_EQ(d.rssi, 0xEE);
    EXPECT_EQ(d.hferr, 0xEE);
    EXPECT_EQ(d.callsign, "AB1CD ") << "the callsign is written all the same";
}

TEST(DecodeAx25, FramesShorterThan22BytesAreLengthFailures) {
    // Two body bytes lie between the flags, so the callsign's bytes 7 to 12 are all zeros and come
    // out as six NUL characters.
    const Decoded smallest = decode({0x7E, 0xAA, 0x92, 0x7E});
    EXPECT_EQ(smallest.result, AX25_BAD_LENGTH);
    EXPECT_EQ(smallest.payload_len, 0);
    EXPECT_EQ(smallest.callsign, std::string(6, '\0'));
    EXPECT_EQ(smallest.payload, Bytes(AX25_MAX_PAYLOAD, 0xEE));

    // Every prefix of a valid frame, each in a buffer of exactly its length.
    // The callsign of a body cut short takes the bits that unstuffing wrote
    // and zeros behind them.
    const Bytes valid = flagged(make_body({}, 0x10, 0x20, "AB1CD "));
    // 22 bytes are two flags and the 20-byte body of an empty payload. The loop below takes
    // prefixes of up to 21 bytes, which must exist.
    ASSERT_GE(valid.size(), 22u);
    for (size_t length = 0; length < 22; length++) {
        // A prefix has no closing flag. Its last byte stands in that place, so the wire bytes are
        // those from 1 to length - 2, the same ones given to the reference below.
        const Decoded d = decode(Bytes(valid.begin(), valid.begin() + length));
        EXPECT_EQ(d.result, AX25_BAD_LENGTH) << "length " << length;
        EXPECT_EQ(d.payload_len, 0);
        Bytes body(32, 0x00);
        int32_t u = 0;
        reference_unstuff(body.data(), valid.data() + 1, static_cast<int32_t>(length) - 2, &u);
        std::string callsign;
        for (int k = 7; k <= 12; k++) {
            // Undoes the shift left by one that callsign characters carry in the header.
            callsign += static_cast<char>(body[k] >> 1);
        }
        EXPECT_EQ(d.callsign, callsign) << "length " << length;
    }
}

TEST(DecodeAx25, FramesBeyondTheWorkAreaAreLengthFailures) {
    // The fills differ in how much unstuffing removes: nothing from 0x00, every sixth bit from
    // 0xFF, and one bit per byte from 0x3E. Even 600 bytes of 0xFF leave 500, far above the
    // accepted 316.
    for (uint8_t fill : {0x00, 0xFF, 0x3E}) {
        for (size_t length : {602u, 603u, 604u, 1024u, 2048u}) {
            SCOPED_TRACE(testing::Message() << "fill " << int(fill) << " length " << length);
            Bytes frame(length, fill);
            frame.front() = 0x7E;
            frame.back() = 0x7E;
            const Decoded d = decode(frame);
            EXPECT_EQ(d.result, AX25_BAD_LENGTH);
            EXPECT_EQ(d.payload_len, 0);
            EXPECT_EQ(d.payload, Bytes(AX25_MAX_PAYLOAD, 0xEE));
        }
    }
}

// The verdict that decode_ax25 and beacon_tool's KISS output share, on
// unstuffed bodies at and around the accepted lengths.
TEST(CheckFrameBody, LengthFirstThenCheckSequence) {
    Bytes swapped = make_body({0x77, 0x77, 1}, 0x10, 0x20, "AB1CD ");
    std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
    Bytes too_short = make_body({}, 0x10, 0x20, "AB1CD ");
    // Dropping one byte leaves 19, and the new FCS makes them consistent, so the verdict can come
    // only from the length.
    too_short.erase(too_short.begin());
    reseal(too_short);
    struct Case {
        const char *rule;
        Bytes body;
        int32_t verdict;
    };
    const Case cases[] = {
        {"an empty payload: 20 bytes", make_body({}, 0x10, 0x20, "AB1CD "), AX25_FCS_OK},
        {"19 bytes are too short whatever they hold", too_short, AX25_BAD_LENGTH},
        {"the longest payload: 316 bytes", make_body(Bytes(296, 0x7E), 0, 0, "AB1CD "),
         AX25_FCS_OK},
        {"317 bytes are too long", make_body(Bytes(297, 0x7E), 0, 0, "AB1CD "), AX25_BAD_LENGTH},
        {"the check sequence is stored low byte first", swapped, AX25_FCS_MISMATCH},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(check_frame_body(c.body.data(), static_cast<int32_t>(c.body.size())), c.verdict)
            << c.rule;
    }
}

// --- frame finder ---------------------------------------------------------

// The garbage report for exactly these discarded bytes.
std::string report(const Bytes &garbage) {
    // The byte count, a line break, each byte as two lowercase hex digits and a space, and a line
    // break. For the single byte 0x12 the second line is "12 ".
    std::string text =
        "MODEM_API: Removing garbage from ax25 buffer: " + std::to_string(garbage.size()) + "\n";
    for (uint8_t b : garbage) {
        // Two digits, a space and the terminating NUL.
        char cell[4];
        std::snprintf(cell, sizeof cell, "%02x ", b);
        text += cell;
    }
    return text + "\n";
}

// One call of the finder after `append` has been added to the ring.
struct FinderStep {
    // When empty, the finder is called again on what the previous call left in the ring.
    Bytes append;
    // In the cases below, 0 means too few bytes to examine, 1 that just garbage was removed, 2
    // that a started frame waits, and 3 that a frame came out. Garbage may also be reported along
    // with 2 and 3.
    int32_t result;
    Bytes frame;  // the bytes extracted; empty when none
    // Bytes left in the ring after the call.
    int32_t fill;
    std::string printed;
};

struct FinderCase {
    const char *name;
    // Run in order on one ring, so each step depends on the fill the one before it left.
    std::vector<FinderStep> steps;
};

const Bytes START = {0x7E, 0xAA, 0x92};
// With the three START bytes and a closing flag this makes 1024 bytes, exactly the frame buffer's
// size. The cases around that limit are built from it.
const Bytes RUN_1020(1020, 0x11);

// For the run without a closing flag, 1025 bytes go in. The first call discards 0x01 and the
// opening 0x7E, leaving 1023. With the start pattern broken, the second discards 1020 more (0xAA,
// 0x92 and 1018 of the run) and keeps the last three, which could still begin a pattern.
std::vector<FinderCase> finder_cases() {
    return {
        {"three bytes are not examined, even the start pattern", {{START, 0, {}, 3, ""}}},
        {"only position 0 is tested at a fill of 4",
         {{{0x12, 0x7E, 0xAA, 0x92}, 1, {}, 3, report({0x12})}, {{0x55}, 2, {}, 4, ""}}},
        {"all but the last three bytes of pattern-free input are garbage",
         {{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, {}, 3, report({1, 2, 3, 4, 5, 6, 7})}}},
        {"a 0x7E followed by anything else is garbage",
         {{{0x7E, 0x7E, 0x7E, 0x7E}, 1, {}, 3, report({0x7E})}}},
        {"a started frame waits, silently, until its closing flag arrives",
         {{{0x7E, 0xAA, 0x92, 0x01, 0x02}, 2, {}, 5, ""},
          {{0x03}, 2, {}, 6, ""},
          {{0x7E, 0x44}, 3, {0x7E, 0xAA, 0x92, 0x01, 0x02, 0x03, 0x7E}, 1, ""}}},
        {"garbage in front of a started frame is reported once",
         {{{0x01, 0x02, 0x7E, 0xAA, 0x92, 0x03}, 2, {}, 4, report({0x01, 0x02})},
          {{0x04}, 2, {}, 5, ""}}},
        {"the smallest frame is four bytes",
         {{{0x7E, 0xAA, 0x92, 0x7E}, 3, {0x7E, 0xAA, 0x92, 0x7E}, 0, ""}}},
        {"idle flags before a frame are garbage and the frame comes out in the same call",
         {{{0x7E, 0x7E, 0x7E, 0xAA, 0x92, 0x55, 0x7E},
           3,
           {0x7E, 0xAA, 0x92, 0x55, 0x7E},
           0,
           report({0x7E, 0x7E})}}},
        {"a shared flag closes the first frame and the second is lost as garbage",
         {{{0x7E, 0xAA, 0x92, 0x11, 0x7E, 0xAA, 0x92, 0x22, 0x7E},
           3,
           {0x7E, 0xAA, 0x92, 0x11, 0x7E},
           4,
           ""},
          {{}, 1, {}, 3, report({0xAA})}}},
        {"two complete frames come out one per call, the encoder's 0x00 as garbage",
         {{{0x7E, 0xAA, 0x92, 0x11, 0x7E, 0x00, 0x7E, 0xAA, 0x92, 0x22, 0x7E},
           3,
           {0x7E, 0xAA, 0x92, 0x11, 0x7E},
           6,
           ""},
          {{}, 3, {0x7E, 0xAA, 0x92, 0x22, 0x7E}, 0, report({0x00})}}},
        {"a lost closing flag makes the next opening flag close the frame",
         {{{0x7E, 0xAA, 0x92, 0x11, 0x22, 0x7E, 0xAA, 0x92, 0x33, 0x7E},
           3,
           {0x7E, 0xAA, 0x92, 0x11, 0x22, 0x7E},
           4,
           ""},
          {{}, 1, {}, 3, report({0xAA})}}},
        {"a frame that fills the frame buffer exactly is extracted",
         {{concat({{0x01}, START, RUN_1020, {0x7E}}), 3, concat({START, RUN_1020, {0x7E}}), 0,
           report({0x01})}}},
        {"a run that fills the frame buffer without a closing flag loses its opening flag",
         {{concat({{0x01}, START, RUN_1020, {0x11}}), 1, {}, 1023, report({0x01, 0x7E})},
          {{}, 1, {}, 3, report(concat({{0xAA, 0x92}, Bytes(1018, 0x11)}))}}},
        {"a closing flag one byte past the frame buffer is not searched for",
         {{concat({START, RUN_1020, {0x11, 0x7E}}), 1, {}, 1024, report({0x7E})}}},
        {"a run one byte short of the frame buffer still waits",
         {{concat({START, RUN_1020}), 2, {}, 1023, ""}, {{0x11}, 1, {}, 1023, report({0x7E})}}},
    };
}

TEST(CheckAx25Buffer, FinderCases) {
    for (const auto &c : finder_cases()) {
        SCOPED_TRACE(c.name);
        ring_ptr rb = make_ring(2048);
        ASSERT_NE(rb, nullptr);
        // Start near the end of the storage so that the cases' bytes wrap.
        const Bytes filler(2040, 0);
        ASSERT_EQ(buf_write(rb.get(), filler.data(), 2040), 0);
        // Reading the filler back empties the ring and moves its read position along; the bytes
        // themselves are not looked at.
        Bytes sink(2040);
        ASSERT_EQ(buf_read(rb.get(), sink.data(), 2040), 0);

        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE(testing::Message() << "call " << i + 1);
            const FinderStep &step = c.steps[i];
            // Steps without new bytes skip the write and go straight to the finder.
            if (!step.append.empty()) {
                ASSERT_EQ(buf_write(rb.get(), step.append.data(),
                                    static_cast<int32_t>(step.append.size())),
                          0);
            }
            // Marked afresh for each call, so bytes of an earlier frame cannot pass for this
            // call's output.
            Bytes frame(AX25_FRAME_BUFFER_SIZE, 0xEE);
            int32_t len = 99;
            testing::internal::CaptureStdout();
            const int32_t result = check_ax25_buffer(rb.get(), frame.data(), &len);
            // Pushes out what stdio still buffers before the captured text is read.
            std::fflush(stdout);
            // The capture ends before the checks, so failure messages do not mix with the finder's
            // output.
            const std::string printed = testing::internal::GetCapturedStdout();

            EXPECT_EQ(result, step.result);
            // A step without a frame expects the length to be set to 0, not left at 99.
            EXPECT_EQ(len, static_cast<int32_t>(step.frame.size()));
            EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<long>(step.frame.size())),
                      step.frame);
            // A frame of 1024 bytes fills the buffer, and then there is no byte behind it to look
            // at.
            if (step.frame.size() < frame.size()) {
                EXPECT_EQ(frame[step.frame.size()], 0xEE) << "nothing written behind the frame";
            }
            EXPECT_EQ(bytes_in_buffer(rb.get()), step.fill);
            EXPECT_EQ(printed, step.printed);
        }
    }
}

}  // namespace
