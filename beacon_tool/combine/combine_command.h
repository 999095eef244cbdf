// frames --combine and telemetry --combine: the captures as one pass heard
// by several stations (combine_pass.h), each frame handed to the command's
// consumer once, at the offset of its first copy in the first capture that
// holds one, its records ending in the copies.
#pragma once

#include <cstdint>
#include <vector>

#include "reader/frame_consumer.h"

// Reads all of the capture open on fd into *data. Returns 0, or -1 with
// errno set.
int32_t read_whole_capture(int fd, std::vector<uint8_t> *data);

// Combines the captures and hands every frame of the pass to consumer, then
// finishes it. Returns the exit status.
int32_t feed_combined(const std::vector<std::vector<uint8_t>> &captures,
                      const frame_consumer *consumer);
