// The check of a repaired beacon against the pass it came in. One flipped
// bit sometimes makes the check sequence of a frame with two or more wrong
// bits match, and the frame comes back "repaired" with content that was
// never sent. A beacon is not random bytes: within a pass its Header texts
// and boot count stay, its clock runs with its uptime and its housekeeping
// values drift slowly. A wrong repair nearly always breaks one of these, a
// true one never does, so a repaired beacon is kept only when it agrees with
// the beacons received before it in the same capture.
//
// The rule: each checked value of the repaired beacon is compared with the
// same value in each of the last PASS_CHECK_WINDOW complete beacons before
// it, whatever their verdicts, and it agrees when it agrees with at least
// one of them. One is enough: for an earlier beacon to excuse a wrong bit,
// the same bit of the same value would have to be wrong in it too, while
// asking more would lose the many true repairs whose neighbours arrived
// with a few wrong bits of their own:
// - the callsign, the four Header texts, the Valid and PDU flags, the
//   software version, the log status, the ADCS mode and the battery
//   thresholds: equal;
// - the boot count: equal, or higher with the boot after that beacon
//   (CurrentTime - Uptime not before that beacon's CurrentTime): a reboot;
// - the clock: CurrentTime - Uptime within PASS_CLOCK_TOLERANCE_S seconds,
//   unless the satellite rebooted since that beacon;
// - slowly drifting values (temperatures, battery and rail voltages, memory,
//   packet counters, average RSSI): within a tolerance that grows with the
//   seconds between the two CurrentTimes; memory and counters start again at
//   a reboot and are not compared across one;
// - readings that scatter from beacon to beacon (currents, solar voltage,
//   gyros, magnetometers, last uplink, payload) are not compared.
// Before the first complete beacon of a capture there is nothing to agree
// with, and a repaired beacon is rejected. The check uses earlier frames
// only, so a followed capture gives the same verdicts as the whole file.
//
// Only the repairing finder calls these (looks_like_beacon,
// remember_beacon, check_repaired_beacon), for beacon_tool --repair.
#pragma once

#include <cstdint>

#include "ax25.h"
#include "beacon.h"

// Beacons a repaired beacon is compared with: the last ones before it.
inline constexpr int32_t PASS_CHECK_WINDOW = 5;
// How far CurrentTime - Uptime may move within one boot: the two counters
// are read at slightly different moments.
inline constexpr int32_t PASS_CLOCK_TOLERANCE_S = 2;

// One earlier beacon as received (or as repaired, when the repair was kept).
struct pass_beacon {
    uint8_t payload[AX25_MAX_PAYLOAD];
    int32_t payload_len;
    beacon_record beacon;
};

// Callsigns whose beacons are kept: the most recently heard few. A second
// satellite heard between the beacons of the first keeps its own window, and
// a stream of made-up callsigns costs no more than this many windows.
inline constexpr int32_t PASS_CALLSIGNS = 8;

// The last complete beacons of one callsign.
struct pass_window {
    char callsign[7];
    pass_beacon recent[PASS_CHECK_WINDOW];
    int32_t count;  // beacons held, up to PASS_CHECK_WINDOW
    int32_t first;  // slot of the oldest, which the next beacon replaces once all are taken
    int64_t heard;  // when its newest beacon came, counted in beacons remembered
};

// The last complete beacons of the capture, per callsign, for the
// PASS_CALLSIGNS callsigns heard last. Zero-initialise before the first
// frame.
struct pass_memory {
    pass_window windows[PASS_CALLSIGNS];
    int32_t count;    // windows in use, up to PASS_CALLSIGNS
    int64_t beacons;  // beacons remembered so far
};

// True for a payload that is checked as a beacon when repaired: its command
// ID is the beacon's, or one bit away from it. A frame of the pass with a
// wrong bit in its command ID is far more likely a damaged beacon than a
// frame of another kind.
bool looks_like_beacon(const uint8_t *payload, int32_t len);

// Notes a complete beacon (is_complete_beacon) of any verdict as the newest
// of its callsign's window. callsign: the source callsign without padding
// blanks. A callsign not held takes a free window, or the one heard longest
// ago.
void remember_beacon(pass_memory *m, const char *callsign, const uint8_t *payload, int32_t len);

// Judges a repaired payload of len bytes that looks like a beacon against
// the remembered beacons. Returns null when it agrees; otherwise the reason,
// a short name: "no_earlier_beacon", "command_id", "payload_length",
// "callsign", "clock", "undecoded_bytes", or the telemetry name of the first
// value that disagrees (e.g. "cdh_boots", "eps_v_bat_v").
const char *check_repaired_beacon(const pass_memory *m, const char *callsign,
                                  const uint8_t *payload, int32_t len);
