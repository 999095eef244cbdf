// Every wait of beacon_tool, for more of a followed capture or for another
// run's lock on the archive, ends when the user asks the run to stop: SIGINT
// or SIGTERM only set a flag, and each wait looks at it. The flag is the one
// piece of state outside the run's records, as a signal handler reaches
// nothing else.
#pragma once

#include <cstdint>

// SIGINT and SIGTERM request a stop. No SA_RESTART: a read blocked on a pipe
// and a pause return early, so that the stop is seen at once.
void install_stop_handlers();

// True once SIGINT or SIGTERM arrived after install_stop_handlers.
bool stop_requested();

// Sleeps for ms milliseconds; a stop signal cuts it short.
void pause_ms(int64_t ms);

// Milliseconds of the monotonic clock, which no change of the date moves.
int64_t monotonic_ms();
