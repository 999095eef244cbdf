// beacon_tool status: how the satellite is now, on one screen. For each
// callsign, its latest beacon that passed its check: when it was made and
// how old it is, the boot count, the uptime, the reboots seen (rises of the
// boot count between consecutive beacons), then every field's latest value
// with its unit and, given a limits file, its state after judging every
// beacon in CurrentTime order as check does.
#pragma once

#include <cstdint>

#include "cli/command_line.h"

// The status of the command line's captures or archive. Returns the exit
// status: 0, 1 when an input could not be read or no beacon passed its
// check, 2 for a usage error (a limits file refused).
int32_t run_status(const tool_options *opt);
