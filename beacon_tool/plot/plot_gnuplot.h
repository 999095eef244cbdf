// Running gnuplot for beacon_tool plot: found on PATH, started without a
// shell on a script that goes through a pipe, judged by its exit status and
// by the file it drew, and ended at once when SIGINT or SIGTERM asks for a
// stop while it draws.
#pragma once

#include <cstdint>
#include <string>

// gnuplot's path: the first regular, executable "gnuplot" in the directories
// of PATH (an empty entry is the working directory, as for the shell). Empty
// when there is none.
std::string find_gnuplot();

// A stop signal (SIGINT, SIGTERM) ends a running drawing from now on, and
// is passed on to the handler that was there before; one that was ignored
// stays ignored.
void watch_stop_signals();

// Puts the stop signals back as they were. A stop that the program had left
// to the default action then takes that action (the program ends as the
// signal says), once the drawing has been cleaned up.
void unwatch_stop_signals();

// The stop signal caught since the drawing began (SIGINT or SIGTERM), or 0.
int32_t stop_signal_caught();

// A signal's name as kill -l gives it, with its SIG prefix.
std::string signal_name(int sig);

// Runs gnuplot, without a shell, on script with its standard output on
// out_fd; a stop signal ends it. Returns its wait status, or -1 when it
// could not be started or waited for (message printed).
int run_gnuplot(const std::string &exe, const std::string &script, int out_fd);

// Says how gnuplot failed, when it did: an exit status other than 0 or a
// signal, named. Its own message, if any, is on standard error already.
// Returns EXIT_OK for a gnuplot that ended well, else EXIT_RUNTIME.
int32_t gnuplot_result(const std::string &exe, int ws);

// The terminals this gnuplot has, from its GPVAL_TERMINALS, as " name name ".
// Returns EXIT_OK or EXIT_RUNTIME (message printed).
int32_t gnuplot_terminals(const std::string &exe, std::string *names);

// True when the drawing in fd ends as a whole file of its format ends: an
// SVG closes its root element and a PDF ends in its end-of-file marker (each
// perhaps followed by blanks), a PNG ends in its IEND chunk. gnuplot exits
// with 0 even when its writes failed (a full disk, a file size limit), so
// only the file itself shows that it was cut off.
bool drawing_complete(int fd, const std::string &terminal);
