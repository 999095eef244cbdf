// The stop flag and the waits that look at it; see waits.h.
#include "cli/waits.h"

#include <csignal>
#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t stop_flag = 0;

// Only sets the flag: nothing else is safe inside a signal handler.
void request_stop(int) {
    stop_flag = 1;
}

}  // namespace

void install_stop_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() {
    return stop_flag != 0;
}

void pause_ms(int64_t ms) {
    struct timespec pause = {static_cast<time_t>(ms / 1000),
                             static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
