// decode_ax25 on arbitrary frame bytes: the input is the frame and its size
// the length, from 0 to far past the 600-byte work areas. The outputs go into
// heap buffers of exactly the promised sizes, pre-filled with a marker, so a
// write past them or into an output that must stay untouched is caught. The
// decoder's two kernels, unstuffing and the check sequence, are held to their
// bit-by-bit forms on the same bytes. The bit-error repair runs on every input
// too: what it repairs passes its check, and on short inputs its result is
// the plain search's; so do the repairs of a hidden closing flag and of a
// start pattern with a flipped bit.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ax25.h"
#include "crc.h"
#include "fuzz_check.h"
#include "reference_kernels.h"
#include "repair.h"

namespace {

constexpr uint8_t MARK = 0xA5;

struct decoded {
    int32_t result = 0;
    int32_t payload_len = -1;
    uint8_t rssi = MARK;
    uint8_t hferr = MARK;
    std::unique_ptr<uint8_t[]> payload;
    std::unique_ptr<char[]> callsign;
};

// Decodes into fresh marked buffers: a payload of exactly 296 bytes and the
// caller's cleared callsign buffer of seven.
decoded decode(const uint8_t *frame, int32_t length) {
    decoded d;
    d.payload = std::make_unique<uint8_t[]>(AX25_MAX_PAYLOAD);
    std::memset(d.payload.get(), MARK, AX25_MAX_PAYLOAD);
    d.callsign = std::make_unique<char[]>(7);
    std::memset(d.callsign.get(), 0, 7);
    d.result = decode_ax25(d.payload.get(), frame, length, &d.payload_len, &d.rssi, &d.hferr,
                           d.callsign.get());
    return d;
}

// True when none of the n bytes from p was written.
bool untouched(const uint8_t *p, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        if (p[i] != MARK) {
            return false;
        }
    }
    return true;
}

// The verdict and what each verdict promises about the outputs.
void check_outputs(const decoded &d) {
    FUZZ_CHECK(d.result == AX25_FCS_OK || d.result == AX25_FCS_MISMATCH ||
               d.result == AX25_BAD_LENGTH);
    FUZZ_CHECK(d.callsign[6] == 0);
    for (int32_t k = 0; k < 6; k++) {
        FUZZ_CHECK(static_cast<unsigned char>(d.callsign[k]) <= 0x7F);
    }
    if (d.result == AX25_BAD_LENGTH) {
        FUZZ_CHECK(d.payload_len == 0);
        FUZZ_CHECK(d.rssi == MARK && d.hferr == MARK);
        FUZZ_CHECK(untouched(d.payload.get(), AX25_MAX_PAYLOAD));
        return;
    }
    FUZZ_CHECK(d.payload_len >= 0 && d.payload_len <= AX25_MAX_PAYLOAD);
    FUZZ_CHECK(untouched(d.payload.get() + d.payload_len, AX25_MAX_PAYLOAD - d.payload_len));
}

// A frame that passes its check sequence is one the encoder could have sent:
// encoding what came out and decoding that gives the same outputs again.
void check_reencodes(const decoded &d) {
    auto frame = std::make_unique<uint8_t[]>(AX25_ENCODE_BUFFER_SIZE);
    int32_t len = 0;
    FUZZ_CHECK(encode_ax25(frame.get(), d.payload.get(), d.payload_len, &len,
                           static_cast<char>(d.rssi), static_cast<char>(d.hferr),
                           d.callsign.get()) == 0);
    decoded again = decode(frame.get(), len - 1);
    FUZZ_CHECK(again.result == AX25_FCS_OK);
    FUZZ_CHECK(again.payload_len == d.payload_len);
    FUZZ_CHECK(
        std::memcmp(again.payload.get(), d.payload.get(), static_cast<size_t>(d.payload_len)) == 0);
    FUZZ_CHECK(again.rssi == d.rssi && again.hferr == d.hferr);
    FUZZ_CHECK(std::memcmp(again.callsign.get(), d.callsign.get(), 7) == 0);
}

// bit_unstuff writes within count bytes exactly what the bit-by-bit rule
// writes, a partial last byte's other bits kept, and counts the same bytes.
void check_unstuff(const uint8_t *in, int32_t count) {
    const size_t room = count > 0 ? static_cast<size_t>(count) : 1;
    auto fast = std::make_unique<uint8_t[]>(room);
    auto slow = std::make_unique<uint8_t[]>(room);
    std::memset(fast.get(), MARK, room);
    std::memset(slow.get(), MARK, room);
    int32_t fast_count = -1;
    bit_unstuff(fast.get(), in, count, &fast_count);
    int32_t slow_count = 0;
    reference_unstuff(slow.get(), in, count, &slow_count);
    FUZZ_CHECK(fast_count == slow_count);
    FUZZ_CHECK(std::memcmp(fast.get(), slow.get(), room) == 0);
}

// Inputs up to this long are also searched the plain way, every flip
// decoded in full, which costs a decode per bit.
constexpr int32_t PLAIN_REPAIR_MAX = 40;

// A repair hands over what decode_ax25 gives for the repaired frame, d.
void check_repaired_content(const frame_content *c, const decoded &d) {
    FUZZ_CHECK(c->payload_len == d.payload_len);
    FUZZ_CHECK(std::memcmp(c->payload, d.payload.get(), static_cast<size_t>(d.payload_len)) == 0);
    FUZZ_CHECK(c->rssi == d.rssi && c->hferr == d.hferr);
    FUZZ_CHECK(std::memcmp(c->callsign, d.callsign.get(), sizeof c->callsign) == 0);
}

// The repair writes nothing but on success, and then exactly the input with
// the one bit it names flipped, a frame that decode_ax25 accepts. It takes on
// exactly the frames that decode_ax25 answers AX25_FCS_MISMATCH for. The
// search for one flipped bit alone, without the cuts at a hidden closing
// flag. Returns its result, and the bit it named in *found_bit.
int32_t check_repair(const uint8_t *frame, int32_t length, int32_t decoded, int32_t *found_bit) {
    const size_t room = length > 0 ? static_cast<size_t>(length) : 1;
    auto repaired = std::make_unique<uint8_t[]>(room);
    std::memset(repaired.get(), MARK, room);
    int32_t bit = -1;
    auto c = std::make_unique<frame_content>();
    int32_t r = repair_ax25_frame(repaired.get(), nullptr, &bit, c.get(), frame, length);
    FUZZ_CHECK(r == REPAIR_DONE || r == REPAIR_NO_CANDIDATE || r == REPAIR_AMBIGUOUS ||
               r == REPAIR_NOT_NEEDED);
    FUZZ_CHECK((r == REPAIR_NOT_NEEDED) == (decoded != AX25_FCS_MISMATCH));
    if (r != REPAIR_DONE) {
        FUZZ_CHECK(bit == -1);
        FUZZ_CHECK(untouched(repaired.get(), static_cast<int32_t>(room)));
    } else {
        FUZZ_CHECK(bit >= REPAIR_FIRST_BIT && bit < 8 * (length - 1));
        for (int32_t k = 0; k < length; k++) {
            uint8_t mask = k == bit / 8 ? static_cast<uint8_t>(1u << (bit % 8)) : 0;
            FUZZ_CHECK(repaired[k] == (frame[k] ^ mask));
        }
        auto d = decode(repaired.get(), length);
        FUZZ_CHECK(d.result == AX25_FCS_OK);
        check_repaired_content(c.get(), d);
    }
    if (length <= PLAIN_REPAIR_MAX) {
        auto plain = std::make_unique<uint8_t[]>(room);
        std::memset(plain.get(), MARK, room);
        int32_t plain_bit = -1;
        FUZZ_CHECK(reference_repair(plain.get(), &plain_bit, frame, length) == r);
        FUZZ_CHECK(plain_bit == bit);
        FUZZ_CHECK(std::memcmp(plain.get(), repaired.get(), room) == 0);
    }
    *found_bit = bit;
    return r;
}

// repair_ax25_frame with its cuts repairs what the flips alone repair (plain, at flip_bit),
// and otherwise only by a cut: the input up to a byte one bit away from 0x7E, that bit flipped,
// a frame that decode_ax25 accepts, as the plain form of the cuts finds.
void check_frame_repair(const uint8_t *frame, int32_t length, int32_t decoded, int32_t plain,
                        int32_t flip_bit) {
    if (decoded != AX25_FCS_MISMATCH) {
        return;
    }
    auto repaired = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
    auto c = std::make_unique<frame_content>();
    int32_t bit = -1;
    int32_t n = -1;
    int32_t r = repair_ax25_frame(repaired.get(), &n, &bit, c.get(), frame, length);
    if (plain != REPAIR_NO_CANDIDATE) {
        FUZZ_CHECK(r == plain);
        FUZZ_CHECK(r != REPAIR_DONE || (n == length && bit == flip_bit));
        return;
    }
    int32_t cut_length = 0;
    FUZZ_CHECK(reference_cut(frame, length, &cut_length) == r);
    if (r != REPAIR_DONE) {
        FUZZ_CHECK(r == REPAIR_NO_CANDIDATE || r == REPAIR_AMBIGUOUS);
        return;
    }
    FUZZ_CHECK(n == cut_length);
    FUZZ_CHECK(n >= 4 && n < length && bit / 8 == n - 1);
    FUZZ_CHECK(std::memcmp(repaired.get(), frame, static_cast<size_t>(n - 1)) == 0);
    FUZZ_CHECK(repaired[n - 1] == 0x7E && (frame[n - 1] ^ (1u << (bit % 8))) == 0x7E);
    FUZZ_CHECK(decode(repaired.get(), n).result == AX25_FCS_OK);
}

// repair_ax25_start restores the bit it is given and accepts only a frame
// that then matches as it stands.
void check_start_repair(const uint8_t *frame, int32_t length) {
    if (length < 4) {
        return;
    }
    const int32_t start_bit = frame[length - 1] % REPAIR_FIRST_BIT;
    auto repaired = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
    auto c = std::make_unique<frame_content>();
    if (repair_ax25_start(repaired.get(), c.get(), frame, length, start_bit) != REPAIR_DONE) {
        return;
    }
    for (int32_t k = 0; k < length; k++) {
        uint8_t mask = k == start_bit / 8 ? static_cast<uint8_t>(1u << (start_bit % 8)) : 0;
        FUZZ_CHECK(repaired[k] == (frame[k] ^ mask));
    }
    FUZZ_CHECK(decode(repaired.get(), length).result == AX25_FCS_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > INT32_MAX) {
        return 0;
    }
    const int32_t length = static_cast<int32_t>(size);
    check_unstuff(data, length);
    FUZZ_CHECK(crc(data, length) ==
               reference_crc(data, static_cast<size_t>(length > 0 ? length : 0)));
    decoded d = decode(data, length);
    check_outputs(d);
    if (d.result == AX25_FCS_OK) {
        check_reencodes(d);
    }
    int32_t flip_bit = -1;
    int32_t r = check_repair(data, length, d.result, &flip_bit);
    check_frame_repair(data, length, d.result, r, flip_bit);
    check_start_repair(data, length);
    return 0;
}
