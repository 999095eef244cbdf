// Capture building blocks; see capture_builder.h.
#include "capture_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ax25.h"
#include "beacon.h"
#include "crc.h"

// Builds captures in memory: beacon payloads, frames around payloads, noise, and bit errors in any
// of them. The field writers fill payloads at fixed byte offsets, and the frame makers turn a
// payload into a stuffed body with a check sequence between two flags. A satellite is drawn once
// and then advanced, idled or rebooted between beacons, while make_satellite_beacon only reads it.
// Randomness comes from the caller's generator, so the same seed gives the same bytes only while
// the draws keep their order. The flip functions number bits as 8 x byte + bit, least significant
// first.
void put_u8(bytes &p, int32_t offset, uint8_t v) {
    // Nothing is checked and p does not grow here, so p must already reach past offset.
    p[static_cast<size_t>(offset)] = v;
}

void put_u16(bytes &p, int32_t offset, uint16_t v) {
    put_u8(p, offset, static_cast<uint8_t>(v));
    put_u8(p, offset + 1, static_cast<uint8_t>(v >> 8));
}

// The low half goes first, and put_u16 does the same with its bytes: 0x12345678 is stored as 78 56
// 34 12.
void put_u32(bytes &p, int32_t offset, uint32_t v) {
    put_u16(p, offset, static_cast<uint16_t>(v));
    put_u16(p, offset + 2, static_cast<uint16_t>(v >> 16));
}

// Copies text into a fixed-width field; a shorter text leaves zero bytes behind.
void put_text(bytes &p, int32_t offset, int32_t width, const char *text) {
    // The search for the terminator stops at width, so a longer text is cut, and one of exactly
    // width characters gets no zero byte behind it.
    size_t n = strnlen(text, static_cast<size_t>(width));
    // Only the n characters are written. The rest of the field keeps what it held, so the zero
    // bytes depend on p having been zeroed.
    std::memcpy(p.data() + offset, text, n);
}

// Encloses s stuffed bytes in an opening and a closing flag.
static bytes flagged(const uint8_t *stuffed, int32_t s) {
    // A length of zero or less gives just the two flags.
    const size_t n = s > 0 ? static_cast<size_t>(s) : 0;
    // The fill sets both flags at once; the copy then overwrites everything between the first and
    // the last byte.
    bytes frame(n + 2, 0x7E);
    std::memcpy(frame.data() + 1, stuffed, n);
    return frame;
}

bytes make_frame(const bytes &payload, uint8_t rssi, uint8_t hferr, const char *callsign) {
    uint8_t frame[600];
    int32_t frame_len = 0;
    encode_ax25(frame, payload.data(), static_cast<int32_t>(payload.size()), &frame_len,
                static_cast<char>(rssi), static_cast<char>(hferr), callsign);
    // The encoder counts one 0x00 behind the closing flag; the modem's frame ends at the flag.
    return bytes(frame, frame + frame_len - 1);
}

bytes make_bad_crc_frame(const bytes &payload, uint8_t rssi, uint8_t hferr, const char *callsign) {
    uint8_t body[600] = {};
    // The returned length m is where the trailer starts: RSSI at m, hferr at m + 1, and the check
    // sequence at m + 2 and m + 3, low byte first.
    int32_t m =
        encode_frame(body, payload.data(), static_cast<int32_t>(payload.size()), 0, callsign);
    body[m] = rssi;
    body[m + 1] = hferr;
    uint16_t fcs = crc(body, m + 2);
    body[m + 2] = static_cast<uint8_t>(fcs);
    body[m + 3] = static_cast<uint8_t>(fcs >> 8);
    // This must come after crc and before bit_stuff. An RSSI of 112 goes out as 113 under a check
    // sequence computed for 112, while the stuffing matches the changed byte, so the frame still
    // unstuffs cleanly.
    body[m] ^= 0x01;  // the RSSI trailer byte changes after the fact
    uint8_t stuffed[800] = {};
    int32_t s = 0;
    bit_stuff(stuffed, body, m + 4, &s);
    return flagged(stuffed, s);
}

bytes make_overlong_frame(std::mt19937 &rng, int32_t body_len) {
    bytes body(static_cast<size_t>(body_len));
    for (auto &b : body) {
        b = static_cast<uint8_t>(rng());
    }
    // The header replaces the first random bytes so that the run begins like a frame. body_len
    // must be at least AX25_HEADER_LEN.
    std::memcpy(body.data(), AX25_FRAME_HEADER, AX25_HEADER_LEN);
    // Stuffing adds at most one bit for every five, so twice the body leaves ample room.
    bytes stuffed(static_cast<size_t>(body_len) * 2 + 8, 0);
    int32_t s = 0;
    bit_stuff(stuffed.data(), body.data(), body_len, &s);
    return flagged(stuffed.data(), s);
}

// ADC counts for a voltage on an EPS channel with divider factor k.
static uint16_t volts(double v, double k) {
    // Adding 0.5 before the cast rounds to the nearest count; v must not be negative.
    return static_cast<uint16_t>(v / k / 3.3 * 1023 + 0.5);
}

// ADC counts for an EPS temperature in degrees C.
static uint16_t eps_celsius(double t) {
    // The scale is 310 counts for each 100 degrees, offset by half: 20 C gives 0.7 x 310 = 217.
    // Below -50 C the result would be negative and not fit the field.
    return static_cast<uint16_t>((t / 100 + 0.5) * 1023 / 3.3 + 0.5);
}

bytes make_beacon_payload(uint32_t index) {
    bytes p(BEACON_MIN_PAYLOAD + 1, 0);
    // Sensor values repeat every seven beacons, while the clocks and packet counters keep growing
    // with index. Index 8 has drift 1, an uptime of 8400 and a first CDH temperature of 2160.
    const uint16_t drift = static_cast<uint16_t>(index % 7);
    put_u16(p, 0, BEACON_COMMAND_ID);
    put_text(p, 33, 3, "OK");
    put_text(p, 41, 3, "2.1");
    put_text(p, 54, 6, "Q9ZXW");
    put_text(p, 61, 24, "Ground Station Club");
    // CDH
    put_u8(p, 86, 0x1F);
    put_u8(p, 87, 0x0A);
    put_u16(p, 88, 12);
    put_u32(p, 90, 3600 + 600 * index);
    put_u32(p, 94, 1765800000u + 600 * index);
    put_u16(p, 98, 1024);
    put_u16(p, 100, 512);
    put_u16(p, 102, static_cast<uint16_t>(2150 + 10 * drift));
    put_u16(p, 104, static_cast<uint16_t>(2230 - 10 * drift));
    // LOG/FLASH
    put_u16(p, 106, 4096);
    put_u8(p, 108, 0x01);
    // EPS
    put_u16(p, 109, static_cast<uint16_t>(367 + drift));
    put_u16(p, 111, volts(4.8, VOLTAGE_K_V_SA));
    put_u16(p, 113, eps_celsius(20 + drift));
    put_u16(p, 115, eps_celsius(21));
    put_u16(p, 117, static_cast<uint16_t>(volts(7.4, VOLTAGE_K_BAT) - drift));
    put_u16(p, 119, 400);
    put_u16(p, 121, eps_celsius(24));
    put_u16(p, 123, volts(5.0, VOLTAGE_K_V5));
    put_u16(p, 125, volts(3.3, VOLTAGE_K_V3));
    put_u16(p, 127, eps_celsius(19.5));
    put_u16(p, 129, volts(7.38, VOLTAGE_K_BAT));
    const double thresholds[4] = {6.5, 6.8, 7.0, 7.2};
    const double warnings[4] = {6.0, 6.2, 6.4, 6.6};
    // The two tables are not adjacent: thresholds fill 131 to 138 and warnings 141 to 148, with
    // two single-byte fields between them at 139 and 140.
    for (int32_t i = 0; i < 4; i++) {
        put_u16(p, 131 + 2 * i, volts(thresholds[i], VOLTAGE_K_BAT));
        put_u16(p, 141 + 2 * i, volts(warnings[i], VOLTAGE_K_BAT));
    }
    put_u8(p, 139, 0x3F);
    put_u8(p, 140, 21);
    // ADCS
    put_u8(p, 149, 2);
    for (int32_t i = 0; i < 6; i++) {
        put_u8(p, 150 + i, static_cast<uint8_t>(126 + i + drift));
        put_u8(p, 156 + i, static_cast<uint8_t>(20 + i));
    }
    for (int32_t i = 0; i < 3; i++) {
        put_u8(p, 162 + i, static_cast<uint8_t>(100 + 20 * i));
        put_u8(p, 165 + i, static_cast<uint8_t>(10 + i));
        // Gives -1, 0 and 1, stored in two's complement as 255, 0 and 1.
        put_u8(p, 168 + i, static_cast<uint8_t>(i - 1));
    }
    // COM
    put_u8(p, 171, static_cast<uint8_t>(100 + drift));
    put_u16(p, 172, 110);
    put_u16(p, 174, static_cast<uint16_t>(42 + index));
    put_u16(p, 176, static_cast<uint16_t>(40 + index));
    put_u16(p, 178, static_cast<uint16_t>(17 + index));
    put_u8(p, 180, 128);
    put_u8(p, 181, 45);
    // PL
    put_u8(p, 182, 85);
    put_u8(p, 183, 86);
    put_u8(p, 184, 84);
    return p;
}

// A mission day in late 2025, some hundreds of boots in, up for a while.
satellite make_satellite(std::mt19937 &rng) {
    satellite s{};
    s.boots = static_cast<uint16_t>(100 + rng() % 400);
    s.uptime = static_cast<int32_t>(1000 + rng() % 500000);
    // The present moment is drawn and the uptime taken off it, so boot_time + uptime lies between
    // 1765000000 and 1766999999 whatever the uptime.
    s.boot_time = static_cast<int32_t>(1765000000u + rng() % 2000000) - s.uptime;
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    s.v_bat = 7.4 + 0.3 * spread(rng);
    s.t_bat = 19.5 + 5 * spread(rng);
    // The battery sensors start at fixed distances from t_bat, but advance_satellite moves each by
    // its own draw, so the distances do not last.
    s.bat1_t = s.t_bat + 0.5;
    s.bat2_t = s.t_bat + 1.0;
    s.t_pru = 24 + 5 * spread(rng);
    s.cdh_temp1 = 21.5 + 5 * spread(rng);
    s.cdh_temp2 = s.cdh_temp1 + 0.8;
    s.eps_temp = 21 + 4 * spread(rng);
    s.com_temp = 45 + 10 * spread(rng);
    for (int32_t i = 0; i < 6; i++) {
        s.adcs_temp[i] = 20 + i + 3 * spread(rng);
    }
    s.cdh_free = static_cast<uint16_t>(900 + rng() % 200);
    s.cdh_largest = static_cast<uint16_t>(s.cdh_free / 2);
    s.log_free = static_cast<uint16_t>(3000 + rng() % 2000);
    s.rx_tot = static_cast<uint16_t>(rng() % 2000);
    // One packet in twenty counts as lost, so rx_ok never exceeds rx_tot: 1999 received gives 1900
    // good.
    s.rx_ok = static_cast<uint16_t>(s.rx_tot - s.rx_tot / 20);
    s.tx = static_cast<uint16_t>(rng() % 5000);
    s.avg_rssi = static_cast<uint16_t>(100 + rng() % 20);
    return s;
}

// Temperatures wander by about 0.1 C and the battery by a few millivolts a
// minute; the log fills and the heap shifts now and then; an uplink packet
// arrives every half minute or so, and every beacon is one more sent.
void advance_satellite(satellite *s, std::mt19937 &rng, int32_t seconds) {
    // The spread of a random walk grows with the square root of time, so four steps of 15 seconds
    // (0.5 each) wander as far as one of 60 (1.0). seconds must be positive, since the
    // distribution needs a deviation above zero.
    std::normal_distribution<double> step(0.0, std::sqrt(seconds / 60.0));
    s->uptime += seconds;
    s->v_bat += 0.004 * step(rng);
    for (double *t : {&s->t_bat, &s->bat1_t, &s->bat2_t, &s->t_pru, &s->cdh_temp1, &s->cdh_temp2,
                      &s->eps_temp, &s->com_temp}) {
        *t += 0.1 * step(rng);
    }
    for (double &t : s->adcs_temp) {
        t += 0.1 * step(rng);
    }
    // This chance and the log's below are per call, not per second, so they follow the number of
    // beacons.
    if (rng() % 4 == 0) {
        s->cdh_free = static_cast<uint16_t>(s->cdh_free + rng() % 5 - 2);
        s->cdh_largest = static_cast<uint16_t>(s->cdh_free / 2);
    }
    if (rng() % 3 == 0) {
        s->log_free--;
    }
    // Each second has a one in thirty chance of a packet, two a minute on average. The draw for a
    // good packet is made only when one arrives.
    for (int32_t k = 0; k < seconds; k++) {
        if (rng() % 30 == 0) {
            s->rx_tot++;
            s->rx_ok = static_cast<uint16_t>(s->rx_ok + (rng() % 20 != 0));
        }
    }
    // One call stands for one beacon, whatever the seconds.
    s->tx++;
}

// One uplink packet in thirty seconds, one in twenty lost; a beacon every
// five seconds; a log entry every ten minutes.
void idle_satellite(satellite *s, int32_t seconds) {
    s->uptime += seconds;
    // Whole packets only: 3600 seconds give 120 packets, 114 of them good, 720 beacons and 6 log
    // entries. Remainders are dropped, so many short calls count less than one long call.
    auto packets = static_cast<uint16_t>(seconds / 30);
    s->rx_tot = static_cast<uint16_t>(s->rx_tot + packets);
    s->rx_ok = static_cast<uint16_t>(s->rx_ok + packets - packets / 20);
    s->tx = static_cast<uint16_t>(s->tx + seconds / 5);
    // The decrease is capped at what is left, so a full log stays at 0 instead of wrapping.
    s->log_free =
        static_cast<uint16_t>(s->log_free - std::min<int32_t>(s->log_free, seconds / 600));
}

void reboot_satellite(satellite *s) {
    s->boots++;
    // The uptime must be added before it is cleared; this keeps boot_time + uptime, the clock the
    // beacons carry, unchanged across the restart.
    s->boot_time += s->uptime;
    s->uptime = 0;
    s->rx_tot = s->rx_ok = s->tx = 0;
}

// Degrees C to the hundredths of a CDH temperature, and to whole degrees.
static uint16_t hundredths(double t) {
    // Rounds to nearest: 21.504 gives 2150. A negative temperature is stored in two's complement.
    return static_cast<uint16_t>(std::lround(t * 100));
}

static uint8_t whole_degrees(double t) {
    return static_cast<uint8_t>(std::lround(t));
}

// The fixed part is make_beacon_payload's; every value that changes is
// written over it.
bytes make_satellite_beacon(const satellite *s, std::mt19937 &rng) {
    // Index 0 has no drift. Fields not overwritten below, such as the texts and the battery
    // thresholds, therefore stay the same in every beacon.
    bytes p = make_beacon_payload(0);
    // Draws evenly from centre - spread to centre + spread, both included: scatter(367, 12) gives
    // 355 to 379.
    auto scatter = [&rng](int32_t centre, int32_t spread) {
        return centre + static_cast<int32_t>(rng() % static_cast<uint32_t>(2 * spread + 1)) -
               spread;
    };
    put_u16(p, 88, s->boots);
    put_u32(p, 90, static_cast<uint32_t>(s->uptime));
    // The clock is derived, not stored, so it cannot disagree with the uptime sent beside it.
    put_u32(p, 94, static_cast<uint32_t>(s->boot_time + s->uptime));
    put_u16(p, 98, s->cdh_free);
    put_u16(p, 100, s->cdh_largest);
    put_u16(p, 102, hundredths(s->cdh_temp1));
    put_u16(p, 104, hundredths(s->cdh_temp2));
    put_u16(p, 106, s->log_free);
    put_u16(p, 109, static_cast<uint16_t>(scatter(367, 12)));
    put_u16(p, 111, static_cast<uint16_t>(scatter(volts(4.8, VOLTAGE_K_V_SA), 6)));
    put_u16(p, 113, eps_celsius(s->bat1_t));
    put_u16(p, 115, eps_celsius(s->bat2_t));
    put_u16(p, 117, volts(s->v_bat, VOLTAGE_K_BAT));
    put_u16(p, 119, static_cast<uint16_t>(scatter(400, 10)));
    put_u16(p, 121, eps_celsius(s->t_pru));
    put_u16(p, 123, static_cast<uint16_t>(scatter(volts(5.0, VOLTAGE_K_V5), 1)));
    put_u16(p, 125, static_cast<uint16_t>(scatter(volts(3.3, VOLTAGE_K_V3), 1)));
    put_u16(p, 127, eps_celsius(s->t_bat));
    // Kept 0.02 V under the first battery reading, as 7.38 is to 7.4 in the fixed payload.
    put_u16(p, 129, volts(s->v_bat - 0.02, VOLTAGE_K_BAT));
    put_u8(p, 140, whole_degrees(s->eps_temp));
    for (int32_t i = 0; i < 6; i++) {
        put_u8(p, 150 + i, static_cast<uint8_t>(scatter(128, 4)));
        put_u8(p, 156 + i, whole_degrees(s->adcs_temp[i]));
    }
    for (int32_t i = 0; i < 3; i++) {
        put_u8(p, 162 + i, static_cast<uint8_t>(scatter(100 + 20 * i, 6)));
        put_u8(p, 165 + i, static_cast<uint8_t>(scatter(10 + i, 2)));
        put_u8(p, 168 + i, static_cast<uint8_t>(scatter(0, 1)));
    }
    put_u8(p, 171, static_cast<uint8_t>(scatter(100, 10)));
    put_u16(p, 172, s->avg_rssi);
    put_u16(p, 174, s->rx_tot);
    put_u16(p, 176, s->rx_ok);
    put_u16(p, 178, s->tx);
    put_u8(p, 180, static_cast<uint8_t>(scatter(128, 3)));
    // The sensor voltage is 0.00625 V per degree plus 0.425 V, on a scale of 256 steps to 3.3 V:
    // 45 C gives 21.8 + 33.0, rounded to 55.
    put_u8(
        p, 181,
        static_cast<uint8_t>(std::lround(s->com_temp * 0.00625 / 3.3 * 256 + 0.425 / 3.3 * 256)));
    for (int32_t i = 0; i < 3; i++) {
        put_u8(p, 182 + i, static_cast<uint8_t>(scatter(85, 2)));
    }
    return p;
}

// Found by trying random 8 to 31 byte payloads with one random flip each.
bytes make_ambiguous_frame() {
    // The payload, the trailer values, the callsign and the flip position belong together:
    // changing any of them changes the check sequence or the stuffing, and the ambiguity would
    // have to be found anew.
    const bytes payload = {0xCE, 0xE2, 0x00, 0x75, 0x67, 0x7B, 0xA6, 0x92, 0xFD, 0xFF,
                           0xE5, 0x75, 0xD1, 0x24, 0x30, 0x83, 0xB3, 0x75, 0xF3, 0x64,
                           0xF3, 0xB0, 0x83, 0x58, 0x39, 0x10, 0x57, 0x3F, 0x56, 0x15};
    constexpr int32_t flip = 217;
    bytes frame = make_frame(payload, 112, 33, "Q9ZXW ");
    // Bit 217 is bit 1 of byte 27, since 27 x 8 = 216.
    frame[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
    return frame;
}

bytes make_command_payload(uint16_t command_id, int32_t n) {
    bytes p(static_cast<size_t>(n), 0);
    // Letters start at C for byte 2 and wrap after Z, so byte 26 is A.
    for (int32_t i = 2; i < n; i++) {
        p[static_cast<size_t>(i)] = static_cast<uint8_t>('A' + i % 26);
    }
    // With fewer than two bytes there is no room for the ID, and the payload is empty or a single
    // zero.
    if (n >= 2) {
        put_u16(p, 0, command_id);
    }
    return p;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

bytes make_noise(std::mt19937 &rng, int32_t n) {
    bytes b(static_cast<size_t>(n));
    for (auto &x : b) {
        x = static_cast<uint8_t>(rng());
        // The flag value is replaced rather than drawn again, so each byte costs exactly one draw.
        if (x == 0x7E) {
            x = 0x7F;
        }
    }
    return b;
}

bytes make_random_payload(std::mt19937 &rng, int32_t n) {
    bytes p(static_cast<size_t>(n));
    for (auto &x : p) {
        // Flag values may stay here, unlike in make_noise, because the encoder's stuffing hides
        // them.
        x = static_cast<uint8_t>(rng());
    }
    return p;
}

// Distinct positions are drawn again until they differ; k is small against
// the frame's bits.
std::vector<int32_t> flip_frame_bits(bytes &frame, std::mt19937 &rng, int32_t k, bool adjacent) {
    constexpr int32_t first = 24;
    // Leaves out the closing flag as well as the start pattern: a frame of 100 bytes has 768 bits
    // to choose from, 24 to 791.
    const int32_t span = 8 * (static_cast<int32_t>(frame.size()) - 1) - first;
    std::vector<int32_t> bits;
    // Without this test a k above span would keep the drawing loop running forever, as there are
    // too few distinct positions.
    if (k <= 0 || k > span) {
        return bits;
    }
    if (adjacent) {
        // The last possible start is span - k past first, so the run ends before the closing flag.
        // It fills bits completely, and the loop below then draws nothing.
        int32_t start = first + static_cast<int32_t>(rng() % static_cast<uint32_t>(span - k + 1));
        for (int32_t b = start; b < start + k; b++) {
            bits.push_back(b);
        }
    }
    while (static_cast<int32_t>(bits.size()) < k) {
        int32_t b = first + static_cast<int32_t>(rng() % static_cast<uint32_t>(span));
        if (std::find(bits.begin(), bits.end(), b) == bits.end()) {
            bits.push_back(b);
        }
    }
    std::sort(bits.begin(), bits.end());
    for (int32_t b : bits) {
        frame[static_cast<size_t>(b / 8)] ^= static_cast<uint8_t>(1u << (b % 8));
    }
    return bits;
}

// The gaps between flipped bits are geometric, so the cost follows the
// flips, not the bits.
int64_t flip_bits(bytes &data, std::mt19937 &rng, double p) {
    // Written as a negation so that NaN also flips nothing.
    if (!(p > 0.0)) {
        return 0;
    }
    std::geometric_distribution<int64_t> gap(p < 1.0 ? p : 1.0);
    const auto nbits = static_cast<int64_t>(data.size()) * 8;
    int64_t flipped = 0;
    // gap counts the bits left alone before the next flip, and the extra 1 steps past the bit just
    // flipped, so none is flipped twice. Gaps of 3, 0 and 5 flip bits 3, 4 and 10.
    for (int64_t b = gap(rng); b < nbits; b += 1 + gap(rng)) {
        data[static_cast<size_t>(b / 8)] ^= static_cast<uint8_t>(1u << (b % 8));
        flipped++;
    }
    return flipped;
}

// Works on its own copy. Since flipping is an exclusive or, the positions from flip_frame_bits
// restore the frame, and a position listed twice cancels out.
bytes flipped_bits(bytes frame, const std::vector<int32_t> &bits) {
    for (int32_t b : bits) {
        frame[static_cast<size_t>(b / 8)] ^= static_cast<uint8_t>(1u << (b % 8));
    }
    return frame;
}

bytes unstuffed_body(const bytes &frame) {
    bytes body(AX25_WORK_AREA, 0);
    int32_t n = 0;
    // Starts behind the opening flag and leaves out both flags, so frame must hold at least those
    // two bytes.
    bit_unstuff(body.data(), frame.data() + 1, static_cast<int32_t>(frame.size()) - 2, &n);
    body.resize(static_cast<size_t>(n));
    return body;
}
