// Both programs in a hostile environment, as users meet it: standard streams
// closed, an output that fails or whose reader leaves, a FIFO for a capture,
// a file size limit, a log that cannot be written, an output that is the
// capture, a followed capture that is stopped or rotated, radio texts bound
// for a spreadsheet. Nothing the user gave may be written to, and a failure
// ends with a non-zero status only after all that could be done was done.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_builder.h"
#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::count_of;
using e2e::lines_of;
using std::chrono::milliseconds;

const std::string decoder = BEACON_DECODER_EXE;
const std::string tool = BEACON_TOOL_EXE;

// ---- children with standard streams of the test's choosing

// Runs in the child between fork and exec, after its standard streams were
// set to /dev/null, ".stdout" and ".stderr" of its directory.
using child_setup = std::function<void()>;

// Opens path with flags on descriptor fd of the child.
void open_as(int fd, const char *path, int flags) {
    int opened = open(path, flags, 0600);
    if (opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
}

// Starts exe with args in dir as e2e::spawn_in does, SIGPIPE and SIGXFSZ at
// their defaults whatever the test process does with them, then setup.
// Returns the pid.
pid_t start(
    const fs::path &dir, const std::string &exe, const std::vector<std::string> &args,
    const child_setup &setup = [] {}) {
    return e2e::spawn_in(dir, exe, args, "/dev/null", [&] {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        setup();
    });
}

struct outcome {
    bool in_time = false;  // ended before the deadline; killed otherwise
    int status = -1;       // exit status; -1 when a signal ended it
    int signal = 0;        // the signal that ended it
    std::string out;       // ".stdout", or what the test read from its pipe
    std::string err;       // ".stderr"
};

// Waits up to timeout for the child to end, killing it after that, and
// collects its ".stdout" and ".stderr".
outcome finish(pid_t pid, const fs::path &dir, milliseconds timeout = milliseconds(10000)) {
    outcome o;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int ws = 0;
    while (!(o.in_time = waitpid(pid, &ws, WNOHANG) == pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    o.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    o.out = e2e::read_file(dir / ".stdout");
    o.err = e2e::read_file(dir / ".stderr");
    return o;
}

// A started child that is killed and reaped when the test leaves before it
// is finished, so that a failed assertion leaves no process running.
struct child {
    pid_t pid;
    ~child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits for the child as finish does; the guard is then done with it.
    outcome finish(const fs::path &dir, milliseconds timeout = milliseconds(10000)) {
        return ::finish(std::exchange(pid, -1), dir, timeout);
    }
};

// Everything the child writes into the pipe's read end fd until it closes
// its end, or until the deadline.
std::string read_all(int fd, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    char block[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) {
            continue;
        }
        ssize_t n = read(fd, block, sizeof block);
        if (n <= 0) {
            break;
        }
        text.append(block, static_cast<size_t>(n));
    }
    return text;
}

// Everything the children write into the pipes' read ends fds, read side
// by side, until each closes its end, or until the deadline.
std::vector<std::string> read_each(const std::vector<int> &fds, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> texts(fds.size());
    std::vector<pollfd> open_ends;
    for (int fd : fds) {
        open_ends.push_back({fd, POLLIN, 0});
    }
    char block[65536];
    while (std::chrono::steady_clock::now() < deadline &&
           std::any_of(open_ends.begin(), open_ends.end(),
                       [](const pollfd &p) { return p.fd >= 0; })) {
        if (poll(open_ends.data(), open_ends.size(), 10) <= 0) {
            continue;
        }
        for (size_t i = 0; i < open_ends.size(); i++) {
            if (open_ends[i].fd < 0 || open_ends[i].revents == 0) {
                continue;
            }
            ssize_t n = read(open_ends[i].fd, block, sizeof block);
            if (n <= 0) {
                open_ends[i].fd = -1;
                continue;
            }
            texts[i].append(block, static_cast<size_t>(n));
        }
    }
    return texts;
}

// Runs exe with its standard output into a pipe that the test reads to the
// end; setup runs in the child as for start.
outcome run_piped(
    const fs::path &dir, const std::string &exe, const std::vector<std::string> &args,
    const child_setup &setup = [] {}) {
    int pipe_fds[2];
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t pid = start(dir, exe, args, [&] {
        dup2(pipe_fds[1], 1);
        setup();
    });
    close(pipe_fds[1]);
    std::string out = read_all(pipe_fds[0], milliseconds(10000));
    close(pipe_fds[0]);
    outcome o = finish(pid, dir);
    o.out = out;
    return o;
}

// Polls until ready() holds or the timeout passes; true when it held.
bool eventually(const std::function<bool()> &ready, milliseconds timeout = milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// ---- a pass of 300 beacons, every tenth frame a command, and its reference

// 300 frames, each behind two stray bytes: beacons, and every tenth a
// command. Its report (about 330 KB) is far more than a pipe and the
// console's 64 KiB block hold.
bytes pass_capture() {
    bytes capture;
    for (uint32_t i = 0; i < 300; i++) {
        bytes payload = i % 10 == 9 ? make_command_payload(0x1234, 40) : make_beacon_payload(i);
        capture = concat({capture, {0x00, 0x11}, make_frame(payload, 100, 128, "Q9ZXW ")});
    }
    return capture;
}

const bytes PASS = pass_capture();
const std::string PASS_TEXT(PASS.begin(), PASS.end());
const int PASS_BEACONS = 270;

// The lines of a beacon log with the logging time cut off the rows, the one
// column that differs from run to run.
std::vector<std::string> log_without_time(const std::string &log) {
    std::vector<std::string> lines = lines_of(log);
    for (std::string &line : lines) {
        if (line.rfind("    ", 0) != 0 && line.rfind("----", 0) != 0) {
            line = line.substr(std::min(line.size(), size_t{19}));
        }
    }
    return lines;
}

struct reference {
    std::string out;
    std::string log;  // beacon.txt
};

// The decoder's report and log of the pass in a plain directory.
const reference &pass_reference() {
    static const reference ref = [] {
        e2e::scratch_dir dir;
        e2e::write_file(dir / "raw_beacon_data.bin", PASS);
        e2e::run_result r = e2e::run_in(dir.path, decoder);
        EXPECT_EQ(r.status, 0);
        return reference{r.out, e2e::read_file(dir / "beacon.txt")};
    }();
    return ref;
}

// The reference report with message after every beacon's command ID line
// from beacon number first (0-based) on.
std::string with_message_after_beacons(const std::string &report, const std::string &message,
                                       int first) {
    std::string out;
    int beacon = 0;
    for (const std::string &line : lines_of(report)) {
        out += line + "\n";
        if (line == "Command ID: 0x7777" && beacon++ >= first) {
            out += message;
        }
    }
    return out;
}

// A scratch directory holding the pass as the decoder's capture.
struct pass_dir : e2e::scratch_dir {
    pass_dir() { e2e::write_file(*this / "raw_beacon_data.bin", PASS); }
    std::string capture() const { return e2e::read_file(*this / "raw_beacon_data.bin"); }
    std::string log() const { return e2e::read_file(*this / "beacon.txt"); }
};

// ---- beacon_decoder

TEST(DecoderStreams, ClosedStandardStreamsNeverReachTheCapture) {
    struct Case {
        const char *rule;
        std::vector<int> closed;
    };
    const Case cases[] = {
        {"standard input closed", {0}},
        {"standard output closed", {1}},
        {"standard error closed", {2}},
        {"all three closed", {0, 1, 2}},
    };
    for (const Case &c : cases) {
        pass_dir dir;
        outcome o = finish(start(dir.path, decoder, {},
                                 [&] {
                                     for (int fd : c.closed) {
                                         close(fd);
                                     }
                                 }),
                           dir.path);
        EXPECT_EQ(o.status, 0) << c.rule;
        EXPECT_EQ(dir.capture(), PASS_TEXT) << c.rule << ": the capture is never written";
        EXPECT_EQ(log_without_time(dir.log()), log_without_time(pass_reference().log)) << c.rule;
        bool out_open = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
        EXPECT_EQ(o.out, out_open ? pass_reference().out : "") << c.rule;
        EXPECT_EQ(o.err, "") << c.rule;
    }
}

TEST(DecoderStreams, FailingConsoleEndsWithStatusOneAfterTheWholePass) {
    struct Case {
        const char *rule;
        const char *path;
        int flags;
        std::string err;
    };
    const Case cases[] = {
        {"a full device", "/dev/full", O_WRONLY,
         "beacon_decoder: standard output: No space left on device\n"},
        {"a descriptor open for reading only", "/dev/null", O_RDONLY,
         "beacon_decoder: standard output: Bad file descriptor\n"},
    };
    for (const Case &c : cases) {
        pass_dir dir;
        outcome o =
            finish(start(dir.path, decoder, {}, [&] { open_as(1, c.path, c.flags); }), dir.path);
        EXPECT_EQ(o.status, 1) << c.rule;
        EXPECT_EQ(o.err, c.err) << c.rule;
        EXPECT_EQ(log_without_time(dir.log()), log_without_time(pass_reference().log)) << c.rule;
    }
}

TEST(DecoderStreams, ConsoleThatIsTheCaptureIsRefusedAndThePassGoesOn) {
    pass_dir dir;
    outcome o = finish(start(dir.path, decoder, {},
                             [] { open_as(1, "raw_beacon_data.bin", O_WRONLY | O_APPEND); }),
                       dir.path);
    EXPECT_TRUE(o.in_time) << "a report read back as capture never ends";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "beacon_decoder: standard output is the capture raw_beacon_data.bin itself; no "
              "report written\n");
    EXPECT_EQ(dir.capture(), PASS_TEXT);
    EXPECT_EQ(log_without_time(dir.log()), log_without_time(pass_reference().log));
}

// True when a copy of message in text spans byte at: the console's first
// block write fails while that message is being printed.
bool message_spans(const std::string &text, const std::string &message, size_t at) {
    for (size_t i = text.find(message); i != std::string::npos; i = text.find(message, i + 1)) {
        if (i < at && at < i + message.size()) {
            return true;
        }
    }
    return false;
}

TEST(DecoderStreams, FailingConsoleIsReportedWithItsOwnCauseWhenTheLogFailsToo) {
    // 200 stray bytes shift the report so that the log's message for a beacon
    // spans the end of the first 64 KiB console block.
    const bytes capture = concat({bytes(200, 0x00), PASS});
    const std::string message = "Could not open beacon.txt\n";
    e2e::scratch_dir dir;
    e2e::write_file(dir / "raw_beacon_data.bin", capture);
    fs::create_directory(dir / "beacon.txt");  // every beacon fails: EISDIR
    ASSERT_TRUE(message_spans(e2e::run_in(dir.path, decoder).out, message, 1 << 16))
        << "the fixture no longer puts the first failed console write into the log's message";
    outcome o =
        finish(start(dir.path, decoder, {}, [] { open_as(1, "/dev/full", O_WRONLY); }), dir.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "beacon_decoder: standard output: No space left on device\n");
}

TEST(Streams, ReaderThatLeavesEarlyEndsTheRunQuietlyWithStatusOne) {
    struct Case {
        const char *rule;
        const std::string &exe;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"the decoder's report", decoder, {}},
        {"frames as JSON Lines", tool, {"frames", "raw_beacon_data.bin"}},
        {"telemetry as CSV", tool, {"telemetry", "--format=csv", "raw_beacon_data.bin"}},
    };
    for (const Case &c : cases) {
        pass_dir dir;
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        pid_t pid = start(dir.path, c.exe, c.args, [&] { dup2(pipe_fds[1], 1); });
        close(pipe_fds[1]);
        char first[100];
        EXPECT_GT(read(pipe_fds[0], first, sizeof first), 0) << c.rule;
        close(pipe_fds[0]);  // the reader leaves; far more output is still to come
        outcome o = finish(pid, dir.path);
        EXPECT_EQ(o.signal, 0) << c.rule << ": not killed by a signal";
        EXPECT_EQ(o.status, 1) << c.rule;
        EXPECT_EQ(o.err, "") << c.rule << ": no message for a reader that left";
        if (c.exe == decoder) {
            EXPECT_EQ(log_without_time(dir.log()), log_without_time(pass_reference().log))
                << c.rule << ": every beacon is logged all the same";
        }
    }
}

TEST(DecoderCapture, FifoFedSlowlyIsReadToItsEnd) {
    signal(SIGPIPE, SIG_IGN);  // a decoder that died must fail the test, not end it
    e2e::scratch_dir dir;
    ASSERT_EQ(mkfifo((dir / "raw_beacon_data.bin").c_str(), 0600), 0);
    child decoding{start(dir.path, decoder, {})};
    int fifo = -1;
    ASSERT_TRUE(eventually([&] {
        fifo = open((dir / "raw_beacon_data.bin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo >= 0;
    })) << "the decoder opens the FIFO for reading";
    fcntl(fifo, F_SETFL, 0);
    const size_t pieces[] = {1, 49, 50, 51, 700, 3, 2500, 97};
    for (size_t at = 0, k = 0; at < PASS.size(); k++) {
        size_t n = std::min(pieces[k % std::size(pieces)], PASS.size() - at);
        ASSERT_EQ(write(fifo, PASS.data() + at, n), static_cast<ssize_t>(n));
        at += n;
        std::this_thread::sleep_for(milliseconds(k % 16 == 0 ? 5 : 0));
    }
    close(fifo);
    outcome o = decoding.finish(dir.path);
    ASSERT_TRUE(o.in_time) << "the decoder ends when the writer is done";
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, pass_reference().out);
    EXPECT_EQ(log_without_time(e2e::read_file(dir / "beacon.txt")),
              log_without_time(pass_reference().log));
}

// The size of the first n lines of text.
size_t size_of_lines(const std::string &text, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        at = text.find('\n', at) + 1;
    }
    return at;
}

TEST(DecoderLog, RowThatCannotBeWrittenWholeIsTakenBack) {
    struct Case {
        const char *rule;
        size_t whole_lines;  // lines of the reference log below the limit
        int rows;            // beacons among them
        bool cut_in_header;  // the limit cuts a header block (1509 bytes), else a row
    };
    const Case cases[] = {
        {"the limit cuts the first header block", 0, 0, true},
        {"the limit cuts a row", 3 + 7, 7, false},
        {"the limit cuts the second header block", 3 + 20, 20, true},
    };
    const std::string &ref_log = pass_reference().log;
    for (const Case &c : cases) {
        size_t kept = size_of_lines(ref_log, c.whole_lines);
        size_t next = size_of_lines(ref_log, c.whole_lines + 1) - kept;
        rlim_t limit = kept + (c.cut_in_header ? 600 : next / 2);
        pass_dir dir;
        outcome o = run_piped(dir.path, decoder, {}, [&] {
            rlimit r = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &r);
        });
        EXPECT_EQ(o.signal, 0) << c.rule;
        EXPECT_EQ(o.status, 1) << c.rule;
        std::vector<std::string> ref_lines = log_without_time(ref_log);
        ref_lines.resize(c.whole_lines);
        EXPECT_EQ(log_without_time(dir.log()), ref_lines) << c.rule;
        EXPECT_EQ(dir.log().size(), kept) << c.rule << ": nothing of a torn line is left";
        EXPECT_EQ(o.out, with_message_after_beacons(pass_reference().out,
                                                    "Could not write beacon.txt\n", c.rows))
            << c.rule;
        EXPECT_EQ(count_of(o.out, "Could not write"), PASS_BEACONS - c.rows) << c.rule;
        EXPECT_EQ(o.err, "") << c.rule;
    }
}

TEST(DecoderLog, OnlyARegularFileOrACharacterDeviceIsWrittenAndNothingHangs) {
    struct Case {
        const char *rule;
        // Makes the log; returns a descriptor to close after the run, or -1.
        std::function<int(const fs::path &)> make_log;
        int status;
        std::string message;  // after each beacon's command ID line
    };
    const Case cases[] = {
        {"beacon.txt is a directory", [](const fs::path &p) { return fs::create_directory(p), -1; },
         1, "Could not open beacon.txt\n"},
        {"beacon.txt is a FIFO without a reader",
         [](const fs::path &p) { return mkfifo(p.c_str(), 0600), -1; }, 1,
         "Could not open beacon.txt\n"},
        {"beacon.txt is a FIFO with a reader",
         [](const fs::path &p) {
             mkfifo(p.c_str(), 0600);
             return open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         1, "Could not open beacon.txt\n"},
        {"beacon.txt is a full device",
         [](const fs::path &p) { return fs::create_symlink("/dev/full", p), -1; }, 1,
         "Could not write beacon.txt\n"},
        {"beacon.txt is /dev/null, which discards the log",
         [](const fs::path &p) { return fs::create_symlink("/dev/null", p), -1; }, 0, ""},
    };
    for (const Case &c : cases) {
        pass_dir dir;
        int keep = c.make_log(dir / "beacon.txt");
        outcome o = finish(start(dir.path, decoder, {}), dir.path, milliseconds(5000));
        if (keep >= 0) {
            char got[64];
            EXPECT_LE(read(keep, got, sizeof got), 0) << c.rule << ": nothing reached the FIFO";
            close(keep);
        }
        EXPECT_TRUE(o.in_time) << c.rule << ": the log never makes the decoder wait";
        EXPECT_EQ(o.status, c.status) << c.rule;
        EXPECT_EQ(o.out, with_message_after_beacons(pass_reference().out, c.message, 0))
            << c.rule << ": the whole pass is reported";
        EXPECT_EQ(o.err, "") << c.rule;
    }
}

TEST(DecoderLog, LogThatIsTheCaptureIsRefusedAndThePassGoesOn) {
    struct Case {
        const char *rule;
        std::function<void(const fs::path &dir)> make_log;
    };
    const Case cases[] = {
        {"a symlink to the capture",
         [](const fs::path &dir) {
             fs::create_symlink("raw_beacon_data.bin", dir / "beacon.txt");
         }},
        {"a hard link to the capture",
         [](const fs::path &dir) {
             fs::create_hard_link(dir / "raw_beacon_data.bin", dir / "beacon.txt");
         }},
    };
    for (const Case &c : cases) {
        pass_dir dir;
        c.make_log(dir.path);
        outcome o = finish(start(dir.path, decoder, {}), dir.path);
        EXPECT_EQ(o.status, 1) << c.rule;
        EXPECT_EQ(dir.capture(), PASS_TEXT) << c.rule << ": the capture is never written";
        EXPECT_EQ(o.out, with_message_after_beacons(pass_reference().out,
                                                    "Could not open beacon.txt\n", 0))
            << c.rule;
        EXPECT_EQ(o.err,
                  "beacon_decoder: beacon.txt is the capture raw_beacon_data.bin itself; no "
                  "beacon logged\n")
            << c.rule << ": the reason, once per run";
    }
}

TEST(DecoderStreams, StandardErrorThatIsTheCaptureIsTreatedAsClosed) {
    struct Case {
        const char *rule;
        child_setup setup;  // an error to report, and standard error appending to the capture
    };
    const Case cases[] = {
        {"the console on a full device",
         [] {
             open_as(1, "/dev/full", O_WRONLY);
             open_as(2, "raw_beacon_data.bin", O_WRONLY | O_APPEND);
         }},
        {"beacon.txt a link to the capture",
         [] {
             symlink("raw_beacon_data.bin", "beacon.txt");
             open_as(2, "raw_beacon_data.bin", O_WRONLY | O_APPEND);
         }},
    };
    for (const Case &c : cases) {
        pass_dir dir;
        outcome o = finish(start(dir.path, decoder, {}, c.setup), dir.path);
        EXPECT_EQ(o.status, 1) << c.rule << ": the exit status still tells";
        EXPECT_EQ(dir.capture(), PASS_TEXT) << c.rule << ": no message lands in the capture";
    }
}

// The lines of the pass's log, logging time cut off: every whole line a run
// on the pass (or on copies of it) can write.
const std::set<std::string> &known_log_lines() {
    static const std::set<std::string> known = [] {
        std::vector<std::string> lines = log_without_time(pass_reference().log);
        return std::set<std::string>(lines.begin(), lines.end());
    }();
    return known;
}

// True when a header line or row of text (time cut off) is one a run writes.
bool is_known_line(const std::string &line) {
    return known_log_lines().count(line) == 1;
}

TEST(DecoderLog, TwoDecodersOnOneLogUnderSizeLimitsInterleaveWholeLinesOnly) {
    const size_t full = pass_reference().log.size();
    for (int round = 0; round < 8; round++) {
        pass_dir dir;
        fs::create_directory(dir / "b");
        e2e::write_file(dir / "b" / "raw_beacon_data.bin", PASS);
        fs::create_symlink("../beacon.txt", dir / "b" / "beacon.txt");
        // The first limit cuts an entry of the first decoder while the other
        // still writes; the second may cut one of the other's.
        // The reports go into pipes, which no size limit cuts.
        rlim_t limits[2] = {full / 2 + 100 * static_cast<rlim_t>(round), full + full / 3};
        int pipe_a[2], pipe_b[2];
        ASSERT_EQ(pipe2(pipe_a, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(pipe_b, O_CLOEXEC), 0);
        auto piped = [&](int fd, rlim_t limit) {
            return [fd, limit] {
                dup2(fd, 1);
                rlimit r = {limit, limit};
                setrlimit(RLIMIT_FSIZE, &r);
            };
        };
        child a{start(dir.path, decoder, {}, piped(pipe_a[1], limits[0]))};
        child b{start(dir / "b", decoder, {}, piped(pipe_b[1], limits[1]))};
        close(pipe_a[1]);
        close(pipe_b[1]);
        std::vector<std::string> outs = read_each({pipe_a[0], pipe_b[0]}, milliseconds(10000));
        close(pipe_a[0]);
        close(pipe_b[0]);
        outcome oa = a.finish(dir.path);
        outcome ob = b.finish(dir / "b");
        oa.out = outs[0];
        ob.out = outs[1];
        std::string log = dir.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n') << round;
        size_t rows = 0;
        for (const std::string &line : log_without_time(log)) {
            EXPECT_TRUE(is_known_line(line)) << round << ": a torn or glued line\n" << line;
            rows += line.rfind("    ", 0) != 0 && line.rfind("----", 0) != 0 ? 1 : 0;
        }
        int failed = count_of(oa.out, "Could not write") + count_of(ob.out, "Could not write");
        EXPECT_EQ(rows, static_cast<size_t>(2 * PASS_BEACONS - failed))
            << round << ": every row reported as written is there";
        EXPECT_GT(count_of(oa.out, "Could not write"), 0) << round;
        EXPECT_EQ(oa.status, 1) << round;
        EXPECT_EQ(ob.status, count_of(ob.out, "Could not write") > 0 ? 1 : 0) << round;
    }
}

TEST(DecoderLog, LogWhoseLastRowWasCutShortKeepsItOnALineOfItsOwn) {
    const std::string &ref = pass_reference().log;
    const size_t cut = size_of_lines(ref, 3 + 4) + 100;  // 100 bytes into the fifth row
    pass_dir dir;
    const std::string torn = ref.substr(0, cut);
    e2e::write_file(dir / "beacon.txt", bytes(torn.begin(), torn.end()));
    outcome o = finish(start(dir.path, decoder, {}), dir.path);
    EXPECT_EQ(o.status, 0);
    const std::string log = dir.log();
    ASSERT_GT(log.size(), cut);
    EXPECT_EQ(log.substr(0, cut + 1), torn + "\n") << "what was there stays, ended by a newline";
    EXPECT_EQ(log_without_time(log.substr(cut + 1)), log_without_time(ref))
        << "the run's header block starts a line";
}

// A capture ten passes long, whose report fills a pipe that nobody reads
// long before the decoder reads its second block.
const bytes LONG_PASS = [] {
    bytes capture;
    for (int i = 0; i < 10; i++) {
        capture = concat({capture, PASS});
    }
    return capture;
}();

TEST(DecoderLog, RunKilledWhileLoggingLeavesTheNextRunWholeLines) {
    for (size_t kill_after : {size_t{40000}, size_t{160000}}) {
        e2e::scratch_dir dir;
        e2e::write_file(dir / "raw_beacon_data.bin", LONG_PASS);
        child killed_run{start(dir.path, decoder, {})};
        ASSERT_TRUE(
            eventually([&] { return e2e::read_file(dir / "beacon.txt").size() > kill_after; }));
        kill(killed_run.pid, SIGKILL);
        killed_run.finish(dir.path);
        const std::string before = e2e::read_file(dir / "beacon.txt");
        outcome o = finish(start(dir.path, decoder, {}), dir.path);
        EXPECT_EQ(o.status, 0) << kill_after;
        const std::string log = e2e::read_file(dir / "beacon.txt");
        ASSERT_EQ(log.substr(0, before.size()), before) << kill_after << ": nothing is removed";
        std::string after = log.substr(before.size());
        if (before.back() != '\n') {
            ASSERT_EQ(after.front(), '\n') << kill_after << ": a torn row is ended first";
            after.erase(0, 1);
        }
        std::vector<std::string> lines = log_without_time(after);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_known_line),
                  static_cast<long>(lines.size()))
            << kill_after << ": the next run writes whole lines, its header block first";
        const size_t rows = 10 * PASS_BEACONS;
        EXPECT_EQ(lines.size(), rows + 3 * (rows / 20)) << kill_after << ": every beacon logged";
    }
}

// The capture bytes that a report says were read: the sum of its read lines.
size_t bytes_reported(const std::string &report) {
    size_t n = 0;
    for (const std::string &line : lines_of(report)) {
        if (line.size() > 21 && line.compare(line.size() - 21, 21, " bytes read from file") == 0) {
            n += std::stoul(line);
        }
    }
    return n;
}

TEST(DecoderCapture, CaptureCutDuringTheRunEndsWithStatusOneAfterWhatWasRead) {
    struct Case {
        const char *rule;
        size_t cut_to;     // the capture's size once the decoder has begun
        bool read_to_cut;  // the report reaches the cut; else it stops where reading stopped
    };
    const Case cases[] = {
        {"cut behind what was read", 100000, true},
        {"cut before what was read", 0, false},
    };
    for (const Case &c : cases) {
        e2e::scratch_dir dir;
        e2e::write_file(dir / "raw_beacon_data.bin", LONG_PASS);
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        child decoding{start(dir.path, decoder, {}, [&] { dup2(pipe_fds[1], 1); })};
        close(pipe_fds[1]);
        pollfd p = {pipe_fds[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << c.rule << ": the decoder has begun";
        ASSERT_EQ(truncate((dir / "raw_beacon_data.bin").c_str(), static_cast<off_t>(c.cut_to)), 0);
        std::string out = read_all(pipe_fds[0], milliseconds(10000));
        close(pipe_fds[0]);
        outcome o = decoding.finish(dir.path);
        EXPECT_EQ(o.status, 1) << c.rule;
        EXPECT_EQ(o.err,
                  "beacon_decoder: raw_beacon_data.bin: the capture shrank while being read\n")
            << c.rule;
        size_t read = bytes_reported(out);
        EXPECT_LT(read, LONG_PASS.size()) << c.rule;
        if (c.read_to_cut) {
            EXPECT_EQ(read, c.cut_to) << c.rule;
        }
        e2e::scratch_dir ref;
        e2e::write_file(ref / "raw_beacon_data.bin",
                        bytes(LONG_PASS.begin(), LONG_PASS.begin() + static_cast<long>(read)));
        EXPECT_EQ(out, e2e::run_in(ref.path, decoder).out)
            << c.rule << ": everything read is reported";
    }
}

// ---- beacon_tool

// A scratch directory holding the pass as "cap.bin".
struct tool_dir : e2e::scratch_dir {
    tool_dir() { e2e::write_file(*this / "cap.bin", PASS); }
    std::string capture() const { return e2e::read_file(*this / "cap.bin"); }
};

// The tool's JSON Lines of the pass, as it writes them to a plain file.
const std::string &frames_reference() {
    static const std::string text = [] {
        tool_dir dir;
        return e2e::run_in(dir.path, tool, {"frames", "cap.bin"}).out;
    }();
    return text;
}

TEST(ToolOutput, OutputThatIsTheCaptureIsRefusedBeforeItIsOpened) {
    struct Case {
        const char *rule;
        std::vector<std::string> args;
        std::string err;
        child_setup setup = [] {};
    };
    const Case cases[] = {
        {"-o names the capture",
         {"frames", "-o", "cap.bin", "cap.bin"},
         "beacon_tool: cap.bin is the capture itself; the output must go elsewhere\n"},
        {"another path to it",
         {"kiss", "--output=./cap.bin", "cap.bin"},
         "beacon_tool: ./cap.bin is the capture itself; the output must go elsewhere\n"},
        {"a symlink to it",
         {"telemetry", "-o", "link.bin", "cap.bin"},
         "beacon_tool: link.bin is the capture itself; the output must go elsewhere\n"},
        {"a hard link to it",
         {"frames", "--format=csv", "-o", "hard.bin", "cap.bin"},
         "beacon_tool: hard.bin is the capture itself; the output must go elsewhere\n"},
        {"following",
         {"frames", "--follow", "-o", "hard.bin", "cap.bin"},
         "beacon_tool: hard.bin is the capture itself; the output must go elsewhere\n"},
        {"standard output appends to it",
         {"frames", "cap.bin"},
         "beacon_tool: standard output is the capture itself; the output must go elsewhere\n",
         [] { open_as(1, "cap.bin", O_WRONLY | O_APPEND); }},
        {"standard input is the capture",
         {"frames", "-o", "link.bin", "-"},
         "beacon_tool: link.bin is the capture itself; the output must go elsewhere\n",
         [] { open_as(0, "cap.bin", O_RDONLY); }},
    };
    for (const Case &c : cases) {
        tool_dir dir;
        fs::create_symlink("cap.bin", dir / "link.bin");
        fs::create_hard_link(dir / "cap.bin", dir / "hard.bin");
        outcome o = finish(start(dir.path, tool, c.args, c.setup), dir.path, milliseconds(5000));
        EXPECT_EQ(o.status, 2) << c.rule;
        EXPECT_EQ(o.err, c.err) << c.rule;
        EXPECT_EQ(dir.capture(), PASS_TEXT) << c.rule << ": the capture is unchanged";
    }
}

TEST(ToolStreams, ClosedStandardStreamsTakeNoFileOfTheTool) {
    struct Case {
        const char *rule;
        std::vector<std::string> args;
        child_setup setup;
        int status;
        std::string out_file;  // what out.jsonl holds afterwards
    };
    const Case cases[] = {
        {"standard output closed, records to a file",
         {"frames", "-o", "out.jsonl", "cap.bin"},
         [] { close(1); },
         0,
         frames_reference()},
        {"all three closed, records to a file",
         {"frames", "-o", "out.jsonl", "cap.bin"},
         [] { close(0), close(1), close(2); },
         0,
         frames_reference()},
        {"standard output closed, records to it", {"frames", "cap.bin"}, [] { close(1); }, 0, ""},
        // The message about the unreadable input must not land in the output.
        {"standard error closed, an error to report",
         {"frames", "-o", "out.jsonl", "-"},
         [] { open_as(0, ".", O_RDONLY), close(2); },
         1,
         ""},
    };
    for (const Case &c : cases) {
        tool_dir dir;
        outcome o = finish(start(dir.path, tool, c.args, c.setup), dir.path);
        EXPECT_EQ(o.status, c.status) << c.rule;
        EXPECT_EQ(e2e::read_file(dir / "out.jsonl"), c.out_file) << c.rule;
        EXPECT_EQ(dir.capture(), PASS_TEXT) << c.rule;
    }
}

TEST(ToolStreams, StandardOutputOnAFullDeviceEndsWithStatusOne) {
    const std::vector<std::string> cases[] = {
        {"--help"}, {"--version"}, {"kiss", "--help"}, {"frames", "cap.bin"}};
    for (const std::vector<std::string> &args : cases) {
        tool_dir dir;
        outcome o = finish(start(dir.path, tool, args, [] { open_as(1, "/dev/full", O_WRONLY); }),
                           dir.path);
        EXPECT_EQ(o.status, 1) << args[0];
        EXPECT_EQ(o.err, "beacon_tool: standard output: No space left on device\n") << args[0];
    }
}

// ---- beacon_tool --follow

// The offset column of the frames CSV written so far, header row left out.
std::vector<std::string> reported_offsets(const fs::path &csv) {
    std::vector<std::string> offsets;
    for (const std::string &row : lines_of(e2e::read_file(csv))) {
        offsets.push_back(row.substr(0, row.find(',')));
    }
    return offsets.empty() ? offsets : std::vector<std::string>(offsets.begin() + 1, offsets.end());
}

// Appends bytes to the file at path with one write, as a receiver does.
void append_to(const fs::path &path, const bytes &data) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// A frame of the follow tests: two stray bytes, then a beacon.
bytes follow_piece(uint32_t i) {
    return concat({{0x00, 0x11}, make_frame(make_beacon_payload(i), 0, 0, "Q9ZXW ")});
}

// Offsets of the frames of follow pieces first, first + 1, ... last, one
// after another from offset 0.
std::vector<std::string> piece_offsets(uint32_t first, uint32_t last) {
    std::vector<std::string> offsets;
    size_t at = 0;
    for (uint32_t i = first; i <= last; i++) {
        offsets.push_back(std::to_string(at + 2));
        at += follow_piece(i).size();
    }
    return offsets;
}

const std::vector<std::string> FOLLOW_ARGS = {"frames", "--follow", "--format=csv",
                                              "-o",     "out.csv",  "cap.bin"};

TEST(ToolFollow, StopRightAfterTheCaptureGrewReportsEveryFrame) {
    for (int sig : {SIGINT, SIGTERM}) {
        e2e::scratch_dir dir;
        e2e::write_file(dir / "cap.bin", follow_piece(0));
        child follower{start(dir.path, tool, FOLLOW_ARGS)};
        ASSERT_TRUE(eventually([&] { return reported_offsets(dir / "out.csv").size() == 1; }));
        bytes more = concat({follow_piece(1), follow_piece(2), follow_piece(3)});
        append_to(dir / "cap.bin", more);
        kill(follower.pid, sig);  // at once: the follower is still asleep
        outcome o = follower.finish(dir.path, milliseconds(2000));
        EXPECT_TRUE(o.in_time) << sig;
        EXPECT_EQ(o.status, 0) << sig;
        EXPECT_EQ(reported_offsets(dir / "out.csv"), piece_offsets(0, 3)) << sig;
        EXPECT_EQ(o.err, "") << sig;
    }
}

TEST(ToolFollow, RotatedCaptureIsReadToItsEndAndTheNewOneFromItsStart) {
    struct Case {
        const char *rule;
        std::function<void(const fs::path &dir)> rotate;  // takes cap.bin away
        const char *old_name;                             // where the old file is written on
    };
    const Case cases[] = {
        {"moved away", [](const fs::path &dir) { fs::rename(dir / "cap.bin", dir / "cap.1"); },
         "cap.1"},
        {"deleted", [](const fs::path &dir) { fs::remove(dir / "cap.bin"); }, nullptr},
    };
    for (const Case &c : cases) {
        e2e::scratch_dir dir;
        e2e::write_file(dir / "cap.bin", follow_piece(0));
        child follower{start(dir.path, tool, FOLLOW_ARGS)};
        ASSERT_TRUE(eventually([&] { return reported_offsets(dir / "out.csv").size() == 1; }))
            << c.rule;
        int old_fd = open((dir / "cap.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        c.rotate(dir.path);
        // The receiver still finishes the old file before it starts the new one.
        bytes last = follow_piece(1);
        ASSERT_EQ(write(old_fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
        close(old_fd);
        append_to(dir / "cap.bin", concat({follow_piece(2), follow_piece(3)}));
        ASSERT_TRUE(eventually([&] { return reported_offsets(dir / "out.csv").size() == 4; }))
            << c.rule;
        kill(follower.pid, SIGTERM);
        outcome o = follower.finish(dir.path, milliseconds(2000));
        EXPECT_EQ(o.status, 0) << c.rule;
        std::vector<std::string> expected = piece_offsets(0, 1);
        for (const std::string &offset : piece_offsets(2, 3)) {
            expected.push_back(offset);  // offsets start again in the new file
        }
        EXPECT_EQ(reported_offsets(dir / "out.csv"), expected) << c.rule;
        EXPECT_EQ(o.err,
                  "beacon_tool: cap.bin: replaced by a new file; following it from its start\n")
            << c.rule;
    }
}

TEST(ToolFollow, RotatedCaptureIsReadOnWhileItsWriterFinishesIt) {
    // The writer switches files on a signal: the new file is there at once,
    // the old one still gets a frame every 20 ms for a second.
    constexpr uint32_t OLD_PIECES = 50;
    struct Case {
        const char *rule;
        bool stop_in_quiet_time;  // SIGTERM before the old file has been quiet long enough
    };
    const Case cases[] = {
        {"the new file is read once the old one is quiet", false},
        {"a stop reads both files to their ends", true},
    };
    std::vector<std::string> expected = piece_offsets(0, OLD_PIECES);
    for (const std::string &offset : piece_offsets(100, 101)) {
        expected.push_back(offset);  // the new file's own offsets, after the old file's
    }
    for (const Case &c : cases) {
        e2e::scratch_dir dir;
        e2e::write_file(dir / "cap.bin", follow_piece(0));
        child follower{start(dir.path, tool, FOLLOW_ARGS)};
        ASSERT_TRUE(eventually([&] { return reported_offsets(dir / "out.csv").size() == 1; }));
        int old_fd = open((dir / "cap.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        fs::rename(dir / "cap.bin", dir / "cap.1");
        e2e::write_file(dir / "cap.bin", follow_piece(100));
        std::this_thread::sleep_for(milliseconds(200));  // the new file is seen
        for (uint32_t i = 1; i <= OLD_PIECES; i++) {
            bytes piece = follow_piece(i);
            ASSERT_EQ(write(old_fd, piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
            std::this_thread::sleep_for(milliseconds(20));
        }
        close(old_fd);
        append_to(dir / "cap.bin", follow_piece(101));
        if (!c.stop_in_quiet_time) {
            EXPECT_TRUE(eventually(
                [&] { return reported_offsets(dir / "out.csv").size() == expected.size(); },
                milliseconds(10000)))
                << c.rule;
        }
        kill(follower.pid, SIGTERM);
        outcome o = follower.finish(dir.path, milliseconds(2000));
        EXPECT_TRUE(o.in_time) << c.rule;
        EXPECT_EQ(o.status, 0) << c.rule;
        EXPECT_EQ(reported_offsets(dir / "out.csv"), expected) << c.rule;
        EXPECT_EQ(o.err,
                  "beacon_tool: cap.bin: replaced by a new file; following it from its start\n")
            << c.rule;
    }
}

TEST(ToolFollow, CaptureThatDoesNotExistYetIsWaitedFor) {
    e2e::scratch_dir dir;
    child follower{start(dir.path, tool, FOLLOW_ARGS)};
    const std::string waiting = "beacon_tool: cap.bin: waiting for the capture to appear\n";
    ASSERT_TRUE(eventually([&] { return e2e::read_file(dir / ".stderr") == waiting; }));
    append_to(dir / "cap.bin", concat({follow_piece(0), follow_piece(1)}));
    ASSERT_TRUE(eventually([&] { return reported_offsets(dir / "out.csv").size() == 2; }));
    kill(follower.pid, SIGTERM);
    outcome o = follower.finish(dir.path, milliseconds(2000));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, waiting);
    EXPECT_EQ(reported_offsets(dir / "out.csv"), piece_offsets(0, 1));
}

// ---- beacon_tool CSV and the radio's texts

TEST(ToolCsv, RadioTextsAreDefusedForSpreadsheetsAndExactInJson) {
    struct Case {
        const char *rule;
        const char *callsign;  // six characters
        const char *sponsor;   // at most 24
        std::string callsign_csv, sponsor_csv, sponsor_json;
    };
    const Case cases[] = {
        {"plain texts stand as they are", "Q9ZXW ", "Ground Station Club", "Q9ZXW",
         "Ground Station Club", "\"Ground Station Club\""},
        {"a formula gets an apostrophe", "=A1   ", "=HYPERLINK(\"h://x\",\"y\")", "'=A1",
         "\"'=HYPERLINK(\"\"h://x\"\",\"\"y\"\")\"", "\"=HYPERLINK(\\\"h://x\\\",\\\"y\\\")\""},
        {"plus, minus and at start formulas too", "+1    ", "-2+3", "'+1", "'-2+3", "\"-2+3\""},
        {"at sign", "@SUM  ", "@A1", "'@SUM", "'@A1", "\"@A1\""},
        {"inside a text they are harmless", "A=1   ", "x=1+2", "A=1", "x=1+2", "\"x=1+2\""},
        {"control bytes and DEL become dots",
         "A\x1b"
         "B\x07  ",
         "\x1b[2J\x7f", "A.B.", ".[2J.", "\"\\u001b[2J\\u007f\""},
        {"a control byte before = leaves no formula", "\x07=A   ", "\t=1", ".=A", ".=1",
         "\"\\u0009=1\""},
    };
    for (const Case &c : cases) {
        bytes payload = make_beacon_payload(0);
        std::fill(payload.begin() + 61, payload.begin() + 85, 0);
        put_text(payload, 61, 24, c.sponsor);
        e2e::scratch_dir dir;
        e2e::write_file(dir / "cap.bin", make_frame(payload, 0, 0, c.callsign));
        std::vector<std::string> telemetry =
            lines_of(e2e::run_in(dir.path, tool, {"telemetry", "--format=csv", "cap.bin"}).out);
        std::vector<std::string> frames =
            lines_of(e2e::run_in(dir.path, tool, {"frames", "--format=csv", "cap.bin"}).out);
        std::string json = e2e::run_in(dir.path, tool, {"telemetry", "cap.bin"}).out;
        ASSERT_EQ(telemetry.size(), 2u) << c.rule;
        ASSERT_EQ(frames.size(), 2u) << c.rule;
        EXPECT_EQ(telemetry[1].rfind(
                      "0,ok," + c.callsign_csv + ",OK,2.1,Q9ZXW," + c.sponsor_csv + ",", 0),
                  0u)
            << c.rule << "\n"
            << telemetry[1];
        EXPECT_NE(frames[1].find(",ok," + c.callsign_csv + ","), std::string::npos)
            << c.rule << "\n"
            << frames[1];
        EXPECT_NE(json.find("\"header_sponsor\":" + c.sponsor_json + ","), std::string::npos)
            << c.rule << "\n"
            << json;
    }
}

}  // namespace
