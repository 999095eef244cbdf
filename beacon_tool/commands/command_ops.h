// The operations of each command, for the table that picks them
// (commands.cpp), and what several commands share.
#pragma once

#include <cstdint>

#include "commands/commands.h"
#include "reader/capture_reader.h"

extern const frame_consumer_ops FRAMES_OPS;
extern const frame_consumer_ops TELEMETRY_OPS;
extern const frame_consumer_ops KISS_OPS;
extern const frame_consumer_ops SUMMARY_OPS;
extern const frame_consumer_ops PLOT_OPS;

// Tells a user who sees no records why, after a read that went well: the
// capture held no frame at all. Only the commands that report every frame
// say so; KISS and the plot have their own rules. Returns status.
int32_t tell_if_no_frame(const command_run *run, const capture_state *cap, int32_t status);

// Flushes what the read brought, so that a follower sees each record as
// its frame completes. Returns 0, or the runtime status with the message
// printed.
int32_t flush_records(void *self, const capture_progress *progress);
