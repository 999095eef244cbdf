// Building blocks for captures: frames made with the link layer's own encoder,
// beacon payloads with realistic telemetry, noise that never holds a flag.
// Used by the capture builder, the tests, the fuzz seeds and the benchmarks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

using bytes = std::vector<uint8_t>;

// A flagged frame as the modem delivers it: opening flag through closing
// flag, without the encoder's trailing 0x00. callsign: six characters.
bytes make_frame(const bytes &payload, uint8_t rssi, uint8_t hferr, const char *callsign);

// The same frame with one bit of its RSSI trailer byte flipped after the
// check sequence was computed: it decodes as a check sequence mismatch with
// the payload intact.
bytes make_bad_crc_frame(const bytes &payload, uint8_t rssi, uint8_t hferr, const char *callsign);

// A flagged run that the decoder rejects on length: a start pattern and a
// stuffed body of body_len bytes (over 316 for a length failure).
bytes make_overlong_frame(std::mt19937 &rng, int32_t body_len);

// A 186-byte beacon payload, command ID 0x7777, with realistic telemetry
// that drifts a little with index (battery near 7.4 V, temperatures near 20 C).
bytes make_beacon_payload(uint32_t index);

// The satellite during a pass, as its beacons show it: fixed Header texts and
// boot count, a clock that runs with the uptime, housekeeping values that
// drift slowly and sensor readings that scatter from beacon to beacon.
struct satellite {
    uint16_t boots;
    int32_t uptime;     // seconds since the last boot
    int32_t boot_time;  // CurrentTime - Uptime: when it booted
    // Slow values, in their shown units: volts and degrees C.
    double v_bat, t_bat, bat1_t, bat2_t, t_pru, cdh_temp1, cdh_temp2, eps_temp, com_temp;
    double adcs_temp[6];
    uint16_t cdh_free, cdh_largest, log_free;  // 32-byte blocks
    uint16_t rx_tot, rx_ok, tx, avg_rssi;
};

// A satellite some way into its mission, drawn from rng.
satellite make_satellite(std::mt19937 &rng);
// The satellite seconds later: the clock runs, slow values drift, counters
// count the packets.
void advance_satellite(satellite *s, std::mt19937 &rng, int32_t seconds);
// The satellite out of sight for seconds: the clock runs, the counters
// count the uplink packets and beacons of that time (wrapping as the
// satellite's do), the log fills; the slow values keep theirs.
void idle_satellite(satellite *s, int32_t seconds);
// A restart: the boot count goes up by one, the uptime and the packet
// counters start again from 0.
void reboot_satellite(satellite *s);
// The satellite's next beacon payload (186 bytes, the layout of
// make_beacon_payload): its state, with fresh scatter on the fast readings
// (currents, solar voltage, gyros, magnetometers, uplink signal, payload).
bytes make_satellite_beacon(const satellite *s, std::mt19937 &rng);

// A frame received with one flipped bit (frame bit 217) that two single
// flips turn into frames with matching check sequences and different
// payloads: bit 217 itself, and one that changes the stuffing. The repair
// must leave it alone.
bytes make_ambiguous_frame();

// A non-beacon payload of n bytes with the given command ID.
bytes make_command_payload(uint16_t command_id, int32_t n);

// n random payload bytes, any value.
bytes make_random_payload(std::mt19937 &rng, int32_t n);

// Flips k distinct bits of a flagged frame, anywhere from the bit after its
// start pattern (bit 24) to the last bit before its closing flag, or k
// neighbouring bits when adjacent. Bits count 8 x byte + bit, least
// significant first. Returns the positions flipped, ascending.
std::vector<int32_t> flip_frame_bits(bytes &frame, std::mt19937 &rng, int32_t k, bool adjacent);

// The frame with the given frame bits flipped (8 x byte + bit from the
// opening flag, least significant first).
bytes flipped_bits(bytes frame, const std::vector<int32_t> &bits);

// The unstuffed body of a flagged frame, check sequence included, in whole
// bytes.
bytes unstuffed_body(const bytes &frame);

// A noisy channel: flips every bit of data with probability p (0 to 1).
// Returns the number of bits flipped.
int64_t flip_bits(bytes &data, std::mt19937 &rng, double p);

// n random bytes with no 0x7E among them, so they can neither start nor end
// a frame.
bytes make_noise(std::mt19937 &rng, int32_t n);

// The parts one after another, as one capture.
bytes concat(std::initializer_list<bytes> parts);

// Little-endian field writers for payloads.
void put_u8(bytes &p, int32_t offset, uint8_t v);
void put_u16(bytes &p, int32_t offset, uint16_t v);
void put_u32(bytes &p, int32_t offset, uint32_t v);
void put_text(bytes &p, int32_t offset, int32_t width, const char *text);
