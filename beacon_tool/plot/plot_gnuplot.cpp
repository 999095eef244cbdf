// Running gnuplot for beacon_tool plot; see plot_gnuplot.h.
#include "plot/plot_gnuplot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

#include "plot/sheet.h"

namespace {

// Looked in when PATH is not set, as the C library's exec does.
constexpr char DEFAULT_PATH[] = "/bin:/usr/bin";
// How often a running gnuplot is looked at for its end or a stop, and how
// long a stopped one has to end before it is killed.
constexpr int32_t POLL_INTERVAL_MS = 10;
constexpr int32_t STOP_GRACE_MS = 500;

// The signal that asked for a stop while gnuplot ran (SIGINT or SIGTERM), or 0.
volatile sig_atomic_t stop_signal = 0;
// The signals that stop a drawing, and what they did before it began.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM};
struct sigaction stop_previous[std::size(STOP_SIGNALS)];

// Notes the stop and passes it on to the handler that was there before (the
// follower's, which ends the read loop), so that both see it.
void note_stop(int sig) {
    stop_signal = sig;
    for (size_t i = 0; i < std::size(STOP_SIGNALS); i++) {
        void (*previous)(int) = stop_previous[i].sa_handler;
        if (STOP_SIGNALS[i] == sig && previous != SIG_DFL && previous != SIG_IGN) {
            previous(sig);
        }
    }
}

// Writes all of text to fd, which does not block, waiting at most
// POLL_INTERVAL_MS at a time for room, so that a stop is seen at once.
// Stops early when the reader has gone: a gnuplot that stopped reading its
// script tells why on its own, and its exit status says that it failed.
void write_script(int fd, const std::string &text) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    while (done < text.size() && stop_signal == 0) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (errno == EAGAIN) {
            struct pollfd room = {fd, POLLOUT, 0};
            poll(&room, 1, POLL_INTERVAL_MS);
        } else if (errno != EINTR) {
            return;
        }
    }
}

// Ends a gnuplot that was asked to stop: SIGTERM, and SIGKILL when it has
// not ended within STOP_GRACE_MS. Returns its wait status.
int stop_child(pid_t pid) {
    kill(pid, SIGTERM);
    int ws = 0;
    for (int32_t waited = 0; waited < STOP_GRACE_MS; waited += POLL_INTERVAL_MS) {
        if (waitpid(pid, &ws, WNOHANG) == pid) {
            return ws;
        }
        struct timespec pause = {0, POLL_INTERVAL_MS * 1000L * 1000L};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return ws;
}

// Waits for gnuplot to end, looking every POLL_INTERVAL_MS for a stop, which
// ends it. Returns its wait status, or -1 (message printed) when it cannot
// be waited for.
int wait_for_child(pid_t pid) {
    int ws = 0;
    for (;;) {
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) {
            return ws;
        }
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "beacon_tool: cannot wait for gnuplot: %s\n", strerror(errno));
            return -1;
        }
        if (stop_signal != 0) {
            return stop_child(pid);
        }
        struct timespec pause = {0, POLL_INTERVAL_MS * 1000L * 1000L};
        nanosleep(&pause, nullptr);
    }
}

// In the child: the script pipe becomes standard input and out_fd standard
// output, both kept across exec; standard error stays ours. The stop
// signals are beacon_tool's to act on: gnuplot ignores Ctrl-C from the
// terminal and is ended by beacon_tool when a drawing is to stop. A file
// size limit stays ignored, so that a cut drawing is seen as incomplete.
[[noreturn]] void exec_gnuplot(const char *exe, int script_fd, int out_fd) {
    dup2(script_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    fcntl(STDIN_FILENO, F_SETFD, 0);
    fcntl(STDOUT_FILENO, F_SETFD, 0);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    char *const argv[] = {const_cast<char *>("gnuplot"), nullptr};
    execv(exe, argv);
    _exit(127);
}

// Says why gnuplot could not be started. Returns -1, run_gnuplot's result for it.
int start_failed(int error) {
    fprintf(stderr, "beacon_tool: cannot start gnuplot: %s\n", strerror(error));
    return -1;
}

}  // namespace

// An empty entry of PATH is the working directory, as for the shell.
std::string find_gnuplot() {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : DEFAULT_PATH;
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/gnuplot";
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            return "";
        }
        start = end + 1;
    }
}

// No SA_RESTART: a wait is cut short at once.
void watch_stop_signals() {
    stop_signal = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_stop;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(STOP_SIGNALS); i++) {
        sigaction(STOP_SIGNALS[i], nullptr, &stop_previous[i]);
        if (stop_previous[i].sa_handler != SIG_IGN) {
            sigaction(STOP_SIGNALS[i], &sa, nullptr);
        }
    }
}

// The default action is taken by raising the signal once more, with the
// disposition put back.
void unwatch_stop_signals() {
    int sig = stop_signal;
    bool by_default = false;
    for (size_t i = 0; i < std::size(STOP_SIGNALS); i++) {
        by_default |= STOP_SIGNALS[i] == sig && stop_previous[i].sa_handler == SIG_DFL;
        sigaction(STOP_SIGNALS[i], &stop_previous[i], nullptr);
    }
    if (by_default) {
        raise(sig);
    }
}

int32_t stop_signal_caught() {
    return stop_signal;
}

std::string signal_name(int sig) {
    const char *abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

// No shell: no text of the script can become a command line.
int run_gnuplot(const std::string &exe, const std::string &script, int out_fd) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return start_failed(errno);
    }
    pid_t pid = fork();
    if (pid == 0) {
        exec_gnuplot(exe.c_str(), in[0], out_fd);
    }
    int error = errno;
    close(in[0]);
    if (pid < 0) {
        close(in[1]);
        return start_failed(error);
    }
    write_script(in[1], script);
    close(in[1]);
    return wait_for_child(pid);
}

int32_t gnuplot_result(const std::string &exe, int ws) {
    if (ws < 0) {
        return EXIT_RUNTIME;
    }
    if (WIFSIGNALED(ws)) {
        fprintf(stderr, "beacon_tool: %s was killed by signal %s\n", exe.c_str(),
                signal_name(WTERMSIG(ws)).c_str());
        return EXIT_RUNTIME;
    }
    if (WEXITSTATUS(ws) != 0) {
        fprintf(stderr, "beacon_tool: %s failed with exit status %d\n", exe.c_str(),
                WEXITSTATUS(ws));
        return EXIT_RUNTIME;
    }
    return EXIT_OK;
}

// The list is a few hundred bytes: it fits the pipe, which is read once
// gnuplot has ended.
int32_t gnuplot_terminals(const std::string &exe, std::string *names) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        start_failed(errno);
        return EXIT_RUNTIME;
    }
    int ws = run_gnuplot(exe, "set print '-'\nprint GPVAL_TERMINALS\n", out[1]);
    close(out[1]);
    names->assign(1, ' ');
    char block[4096];
    for (ssize_t n; (n = read(out[0], block, sizeof block)) != 0;) {
        if (n > 0) {
            names->append(block, static_cast<size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    std::replace(names->begin(), names->end(), '\n', ' ');
    *names += ' ';
    return gnuplot_result(exe, ws);
}

bool drawing_complete(int fd, const std::string &terminal) {
    constexpr std::string_view PNG_END("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    constexpr off_t TAIL_BYTES = 64;
    struct stat st;
    char tail[TAIL_BYTES];
    if (fstat(fd, &st) != 0) {
        return false;
    }
    ssize_t n = pread(fd, tail, sizeof tail, std::max<off_t>(0, st.st_size - TAIL_BYTES));
    if (n < 0) {
        return false;
    }
    std::string_view end(tail, static_cast<size_t>(n));
    if (terminal == "png" || terminal == "pngcairo") {
        return end.ends_with(PNG_END);
    }
    while (!end.empty() && std::isspace(static_cast<unsigned char>(end.back()))) {
        end.remove_suffix(1);
    }
    return end.ends_with(terminal == "pdfcairo" ? "%%EOF" : "</svg>");
}
