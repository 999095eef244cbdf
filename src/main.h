// The ground-station driver: one pass over the capture "raw_beacon_data.bin",
// chunk by chunk through the ring buffer to the frame finder, and a report of
// every frame taken out, beacons logged to "beacon.txt".
//
// beacon_decoder's entry point runs decode_capture on the capture it opens;
// the fuzz harness and the tests drive it on captures of their own.
// report_frame is specified and unused by the program: the frame report as
// an operation of its own, which the tests call, while the loop writes the
// same report into its console text without it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "buffers.h"

inline constexpr char CAPTURE_FILE_NAME[] = "raw_beacon_data.bin";
inline constexpr int32_t CAPTURE_RING_SIZE = 2048;
inline constexpr int32_t CAPTURE_CHUNK_SIZE = 50;
inline constexpr int32_t PAYLOAD_BUFFER_SIZE = 1024;
inline constexpr int32_t CALLSIGN_BUFFER_SIZE = 10;

// Specified; unused by the program. Decodes one flagged frame and prints its
// report: verdict and payload length, uplink RSSI and frequency error,
// callsign, payload dump and command ID; a beacon long enough for its
// telemetry is logged to "beacon.txt".
void report_frame(const uint8_t *frame, int32_t frame_len);

// Reads the open capture to its end through rb and reports every frame found,
// the frames still waiting at the end included. A console that fails is
// stopped, with its cause on standard error unless its reader left, and the
// pass goes on. Returns the exit status: 0 after a complete pass, 1 after a
// read error, a failed console write, a beacon that could not be logged, or
// a regular file that ended before its size at the start or before the bytes
// already read (cut by another program; standard error says so).
int32_t decode_capture(FILE *capture, ring_buffer *rb);
