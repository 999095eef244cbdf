// The whole program as a user runs it: beacon_decoder started in a fresh
// directory holding "raw_beacon_data.bin", its console output and
// "beacon.txt" compared with the expected text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture_builder.h"
#include "e2e_support.h"

namespace {

using e2e::count_of;
using e2e::lines_of;

// BEACON_DECODER_EXE is a macro that gives the program to start, so the tests run the built
// executable and not functions linked into the test.
const std::string exe = BEACON_DECODER_EXE;

struct decoder_run {
    e2e::run_result result;
    std::string log;  // "beacon.txt", empty when absent
    bool log_exists = false;
};

// Writes the capture into a fresh directory and runs the decoder there.
decoder_run run_capture(const bytes &capture) {
    e2e::scratch_dir dir;
    e2e::write_file(dir / "raw_beacon_data.bin", capture);
    // The values in a braced list are evaluated from left to right, so the decoder has finished
    // before the log is looked for. Moving the existence check in front of the run would make it
    // report no log.
    decoder_run r{e2e::run_in(dir.path, exe), "", std::filesystem::exists(dir / "beacon.txt")};
    // An absent log and an empty one both leave the string empty; log_exists tells them apart.
    if (r.log_exists) {
        r.log = e2e::read_file(dir / "beacon.txt");
    }
    return r;
}

std::string read_line(int n) {
    return std::to_string(n) + " bytes read from file\n";
}

std::string frame_line(size_t n) {
    return std::to_string(n) + " ax25 bytes read from ring buffer\n";
}

// Gives the four lines printed for a frame, from the verdict to the callsign. The spaces before
// the line ends are part of the output, and the callsign is followed by two of them: "Q9ZXW " ends
// up with three spaces after the W.
std::string report(const char *verdict, int payload_len, const char *rssi, const char *hferr,
                   const std::string &callsign) {
    return std::string(verdict) + ", raw_length " + std::to_string(payload_len) +
           " \nLast uplink RSSI " + rssi + " dBm \nLast uplink HFERR " + hferr +
           " kHz \nLast uplink callsign: " + callsign + "  \n";
}

// Takes the bytes as the dump writes them, two hex digits and a space each, so the count is the
// length divided by 3: 47 cells of "00 " are 141 characters.
std::string garbage(const std::string &hex_cells) {
    return "MODEM_API: Removing garbage from ax25 buffer: " + std::to_string(hex_cells.size() / 3) +
           "\n" + hex_cells + "\n";
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

// The dump line of the two payload bytes 0x34 0x12.
const std::string dump_3412 =
    "34 12 " + std::string(18 + 1 + 24 + 2, ' ') + "4." + std::string(6 + 1 + 8, ' ') + "\n";

// A missing capture is no error: the decoder creates it with 0 bytes, prints nothing and ends with
// status 0.
TEST(Driver, MissingCaptureIsCreatedEmptyAndNothingIsPrinted) {
    e2e::scratch_dir dir;
    e2e::run_result r = e2e::run_in(dir.path, exe);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir / "raw_beacon_data.bin"));
    EXPECT_EQ(std::filesystem::file_size(dir / "raw_beacon_data.bin"), 0u);
}

// Runs the same capture in two directories, once without arguments and once with them, and expects
// the note on standard error to be the only difference.
TEST(Driver, ArgumentsAreIgnoredWithOneLineOnStandardError) {
    const std::string note =
        "beacon_decoder: takes no arguments; reads raw_beacon_data.bin in the working directory\n";
    const bytes beacon = make_frame(make_beacon_payload(1), 0, 0, "Q9ZXW ");
    struct Case {
        const char *rule;
        bytes capture;  // empty: none, created empty by the run
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a missing capture", {}, {"ignored", "--arguments"}},
        {"a capture named as an argument", beacon, {"raw_beacon_data.bin"}},
        {"a request for help", beacon, {"--help"}},
    };
    for (const Case &c : cases) {
        // Two directories, because a run can leave a capture and a log behind and a second run
        // appends to that log.
        e2e::scratch_dir plain, given;
        if (!c.capture.empty()) {
            e2e::write_file(plain / "raw_beacon_data.bin", c.capture);
            e2e::write_file(given / "raw_beacon_data.bin", c.capture);
        }
        e2e::run_result without = e2e::run_in(plain.path, exe);
        e2e::run_result with = e2e::run_in(given.path, exe, c.args);
        EXPECT_EQ(with.err, note) << c.rule;
        EXPECT_EQ(with.status, without.status) << c.rule;
        EXPECT_EQ(with.out, without.out) << c.rule;
        EXPECT_EQ(e2e::read_file(given / "raw_beacon_data.bin"),
                  std::string(c.capture.begin(), c.capture.end()))
            << c.rule << ": the capture is created empty or left as it was";
        // Only the number of log lines is compared, since each logged beacon carries the time of
        // its own run.
        EXPECT_EQ(lines_of(e2e::read_file(given / "beacon.txt")).size(),
                  lines_of(e2e::read_file(plain / "beacon.txt")).size())
            << c.rule;
    }
}

// The last three bytes are held back after a read, as they could still begin a frame. Of 120 zeros
// the first read discards 47, the second 3 + 50 - 3 = 50 and the third 3 + 20 - 3 = 20; the final
// three are never reported.
TEST(Driver, ReadsInChunksOfFiftyAndReportsStrayBytes) {
    decoder_run r = run_capture(bytes(120, 0x00));
    EXPECT_EQ(r.result.status, 0);
    EXPECT_EQ(r.result.out, read_line(50) + garbage(repeat("00 ", 47)) + read_line(50) +
                                garbage(repeat("00 ", 50)) + read_line(20) +
                                garbage(repeat("00 ", 20)));
}

// A capture file is read ahead in large blocks; the chunks stay those that
// reads of 50 bytes give, across the ends of the blocks too.
TEST(Driver, ChunksStayFiftyBytesOverALongCapture) {
    // 200017 is 4000 * 50 + 17, so 4001 reads are expected and the last one is short.
    decoder_run r = run_capture(bytes(200017, 0x00));
    std::vector<std::string> reads;
    for (const std::string &line : lines_of(r.result.out)) {
        if (line.ends_with(" bytes read from file")) {
            reads.push_back(line + "\n");
        }
    }
    // Fatal, because the checks below use end() - 1 and back(), which need a list that isn't
    // empty.
    ASSERT_EQ(reads.size(), 4001u);
    EXPECT_EQ(std::count(reads.begin(), reads.end() - 1, read_line(50)), 4000);
    EXPECT_EQ(reads.back(), read_line(17));
}

TEST(Driver, FrameInTheFirstChunkIsReportedBeforeTheNextRead) {
    bytes frame = make_frame(make_command_payload(0x1234, 2), 100, 100, "Q9ZXW ");
    // Fills the first chunk to exactly 50 bytes. The frame must not be longer than that, or the
    // unsigned subtraction would wrap to a huge length.
    bytes capture = concat({frame, bytes(50 - frame.size(), 0x11), bytes(10, 0x22)});
    decoder_run r = run_capture(capture);
    EXPECT_EQ(r.result.status, 0);
    // The report of the frame comes between the two read lines, so the decoder doesn't wait for
    // more input. The 0x11 bytes left over from the first chunk are discarded together with the
    // second chunk, whose last three bytes are held back: 10 - 3 = 7. The payload bytes 34 12 give
    // the ID 0x1234, low byte first.
    EXPECT_EQ(r.result.out,
              read_line(50) + frame_line(frame.size()) +
                  report("Checksum match", 2, "-102.390625", "-36.517082", "Q9ZXW ") + dump_3412 +
                  "Command ID: 0x1234\n" + read_line(10) +
                  garbage(repeat("11 ", static_cast<int>(50 - frame.size())) + repeat("22 ", 7)));
    EXPECT_FALSE(r.log_exists);
}

// Both conversions are linear. A step of the raw byte is about 0.696 dBm and 0.365 kHz, so 100
// gives -172 + 69.6 = -102.4 dBm and -73 + 36.5 = -36.5 kHz. The cases include both ends of the
// byte's range.
TEST(Driver, UplinkConversionsOfTheTrailerBytes) {
    struct Case {
        uint8_t raw;
        const char *rssi, *hferr;
    };
    const Case cases[] = {
        {0, "-172.000000", "-73.000000"},
        {100, "-102.390625", "-36.517082"},
        {128, "-82.900000", "-26.301865"},
        {255, "5.503906", "20.031441"},
    };
    for (const Case &c : cases) {
        bytes frame = make_frame(make_command_payload(0x1234, 2), c.raw, c.raw, "Q9ZXW ");
        decoder_run r = run_capture(frame);
        EXPECT_NE(r.result.out.find(report("Checksum match", 2, c.rssi, c.hferr, "Q9ZXW ")),
                  std::string::npos)
            << int{c.raw} << "\n"
            << r.result.out;
    }
}

TEST(Driver, IdleFlagsAndNoiseBeforeAFrameAreDiscardedAsGarbage) {
    bytes frame = make_frame(make_command_payload(0x8001, 2), 0, 0, "DL0GS ");
    // The two idle flags are the same byte that opens a frame, so the decoder must not take either
    // of them, or the 0x41 after them, as part of the frame.
    decoder_run r = run_capture(concat({{0x7E, 0x7E, 0x41}, frame}));
    const std::string out = r.result.out;
    EXPECT_EQ(lines_of(out)[1], "MODEM_API: Removing garbage from ax25 buffer: 3");
    EXPECT_EQ(lines_of(out)[2], "7e 7e 41 ");
    EXPECT_NE(out.find(frame_line(frame.size()) + "Checksum match, raw_length 2 "),
              std::string::npos);
    EXPECT_NE(out.find("Last uplink callsign: DL0GS   \n"), std::string::npos);
    EXPECT_NE(out.find("Command ID: 0x8001\n"), std::string::npos);
}

TEST(Driver, BeaconIsReportedAndLoggedWithTheHeaderBlock) {
    bytes frame = make_frame(make_beacon_payload(0), 128, 128, "Q9ZXW ");
    decoder_run r = run_capture(frame);
    const std::string out = r.result.out;
    EXPECT_EQ(r.result.status, 0);
    EXPECT_NE(out.find(report("Checksum match", 186, "-82.900000", "-26.301865", "Q9ZXW ")),
              std::string::npos);
    // Besides the read lines there are one frame line, four lines of report, the dump and the
    // command ID. At 16 bytes a line, 186 bytes take eleven full lines and one of 10 bytes. The
    // exact count also shows that no garbage line was printed.
    EXPECT_EQ(count_of(out, "\n"), count_of(out, "bytes read from file") + 1 + 4 + 12 + 1)
        << "186 bytes dump as 12 lines";
    EXPECT_NE(out.find("Command ID: 0x7777\n"), std::string::npos);

    std::vector<std::string> log = lines_of(r.log);
    // A new log starts with a header block of three lines, followed by one line for each beacon.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].substr(0, 30), "                    | Header  ");
    EXPECT_EQ(log[2].substr(0, 21), "--------------------+");
    // The logging time is the run's own; everything after it is the beacon's.
    EXPECT_EQ(log[3].substr(19),
              " | OK  2.1  Q9ZXW  Ground Station Club | 11111 | 0A       12   3600s  Mon Dec 15 "
              "12:00:00   32768    16384  21.50  22.30 |  131072  01   | 151.61  4.80  20.00   "
              "20.97   7.40   258.06   23.87  5.00  3.30  19.35    7.38    6.50    6.80    7.00  "
              "  7.20  111111    21    6.00    6.20    6.40    6.60 |    2  126 127 128 129 130 "
              "131   20  21  22  23  24  25  100 120 140   10  11  12    -1    0    1 | "
              "-102.4dBm      110     42     40     17  -26.3   24.81 |  19.82   20.85   18.79");
}

TEST(Driver, BeaconWithABadCheckSequenceIsStillLogged) {
    // The mismatch changes the verdict on the console but doesn't keep the beacon out of the log.
    decoder_run r = run_capture(make_bad_crc_frame(make_beacon_payload(0), 128, 128, "Q9ZXW "));
    EXPECT_NE(r.result.out.find("Checksum mismatch, raw_length 186 \n"), std::string::npos);
    EXPECT_NE(r.result.out.find("Command ID: 0x7777\n"), std::string::npos);
    EXPECT_EQ(lines_of(r.log).size(), 4u);
}

// The two cases fail at different steps. A directory can't be opened for writing, while /dev/full
// opens and then refuses the data, so each has its own message. The search text joins the message
// to the command ID line, so nothing may come between them.
TEST(Driver, ALogThatCannotBeWrittenIsReportedAfterTheCommandId) {
    struct Case {
        const char *rule;
        bool directory;  // else a link to a full device
        const char *message;
    };
    const Case cases[] = {
        {"a directory in the log's place", true, "Could not open beacon.txt\n"},
        {"a full device", false, "Could not write beacon.txt\n"},
    };
    for (const Case &c : cases) {
        e2e::scratch_dir dir;
        e2e::write_file(dir / "raw_beacon_data.bin",
                        make_frame(make_beacon_payload(0), 0, 0, "Q9ZXW "));
        if (c.directory) {
            std::filesystem::create_directory(dir / "beacon.txt");
        } else {
            std::filesystem::create_symlink("/dev/full", dir / "beacon.txt");
        }
        e2e::run_result r = e2e::run_in(dir.path, exe);
        EXPECT_NE(r.out.find(std::string("Command ID: 0x7777\n") + c.message), std::string::npos)
            << c.rule << "\n"
            << r.out;
    }
}

// Of a one-byte payload the command ID's high byte is 0, whatever the
// beacon before it left in the payload buffer.
TEST(Driver, OneBytePayloadAfterABeaconShowsAZeroHighByte) {
    // A beacon's payload begins with the bytes 77 77. If its second byte were still in the buffer,
    // the one-byte payload 0x77 after it would read as 0x7777, another beacon, instead of 0x0077.
    bytes beacon = make_frame(make_beacon_payload(0), 200, 200, "Q9ZXW ");
    decoder_run r = run_capture(concat({beacon, make_frame({0x77}, 0, 0, "Q9ZXW ")}));
    const std::string tail = "Command ID: 0x0077\n";
    ASSERT_GE(r.result.out.size(), tail.size());
    EXPECT_EQ(r.result.out.substr(r.result.out.size() - tail.size()), tail);
    EXPECT_EQ(lines_of(r.log).size(), 4u) << "the earlier beacon is logged once";
}

// The log's message stands right after its beacon's command ID line, in a
// report that goes on after it: the report and the messages reach the
// console by different ways.
TEST(Driver, EveryMessageOfTheLogStandsInItsPlaceInTheReport) {
    // Two beacons with a command between them, then 300 bytes of noise, so that both messages have
    // further output after them. Console output written out of order would put them somewhere
    // else.
    bytes capture = concat({make_frame(make_beacon_payload(0), 0, 0, "Q9ZXW "),
                            make_frame(make_command_payload(0x1234, 2), 0, 0, "Q9ZXW "),
                            make_frame(make_beacon_payload(1), 0, 0, "Q9ZXW "), bytes(300, 0x11)});
    // The expected text is the output of a run whose log works, with the message inserted behind
    // each beacon's command ID. The inserted text doesn't contain the string searched for, so the
    // loop moves on and ends.
    std::string expected = run_capture(capture).result.out;
    for (size_t at = expected.find("Command ID: 0x7777\n"); at != std::string::npos;
         at = expected.find("Command ID: 0x7777\n", at + 1)) {
        expected.insert(at + std::string("Command ID: 0x7777\n").size(),
                        "Could not open beacon.txt\n");
    }
    e2e::scratch_dir dir;
    e2e::write_file(dir / "raw_beacon_data.bin", capture);
    std::filesystem::create_directory(dir / "beacon.txt");
    e2e::run_result r = e2e::run_in(dir.path, exe);
    // The decoder carries on to the end of the capture and reports the failed log through its exit
    // status.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, expected);
}

TEST(Driver, FrameFailingOnLengthShowsClearedValuesAndIsNotLogged) {
    // A good beacon first: nothing of it may show up in the report of the bad frame.
    bytes beacon = make_frame(make_beacon_payload(0), 200, 200, "Q9ZXW ");
    // The second frame is two bytes between two flags, too short for its fixed parts. Its values
    // are shown as zeros: the raw bytes 0 convert to -172 and -73, and the callsign is empty. The
    // beacon before it has 200 in its trailer, about -32.8 dBm, so a value left over from it would
    // be noticed.
    decoder_run r = run_capture(concat({beacon, {0x7E, 0xAA, 0x92, 0x7E}}));
    const std::string tail = frame_line(4) +
                             report("Checksum mismatch", 0, "-172.000000", "-73.000000", "") +
                             "Command ID: 0x0000\n";
    // Fatal, because with a shorter output the subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(r.result.out.size(), tail.size());
    EXPECT_EQ(r.result.out.substr(r.result.out.size() - tail.size()), tail);
    EXPECT_EQ(lines_of(r.log).size(), 4u) << "the earlier beacon is logged once";
}

// The 50 zeros fill the first chunk, so both frames come with the second and last one. A loop that
// took a single frame per read would leave the other unreported, as no further read follows.
TEST(Driver, EveryFrameIsReportedWhenTheLastChunkCompletesSeveral) {
    bytes a = make_frame(make_command_payload(0x1111, 2), 0, 0, "Q9ZXW ");
    bytes b = make_frame(make_command_payload(0x2222, 2), 0, 0, "Q9ZXW ");
    ASSERT_LE(a.size() + b.size(), 50u) << "both frames arrive in the second chunk";
    decoder_run r = run_capture(concat({bytes(50, 0x00), a, b}));
    EXPECT_EQ(count_of(r.result.out, "bytes read from file"), 2);
    EXPECT_LT(r.result.out.find("Command ID: 0x1111"), r.result.out.find("Command ID: 0x2222"));
    // This count is needed beside the order check: if the second ID were missing, find would
    // return npos, the largest value, and the comparison above would still hold.
    EXPECT_EQ(count_of(r.result.out, "Checksum match"), 2);
}

// Frames without a payload are the shortest that make_frame builds. Two frames with 2-byte
// payloads fit into 50 bytes, so a read brings more than two of these on average, and the decoder
// has to empty its buffer as fast as it fills.
TEST(Driver, BackToBackShortFramesAreNeverDropped) {
    bytes capture;
    for (int i = 0; i < 400; i++) {
        capture = concat({capture, make_frame({}, 0, 0, "Q9ZXW ")});
    }
    decoder_run r = run_capture(capture);
    EXPECT_EQ(count_of(r.result.out, "Checksum match, raw_length 0"), 400);
    EXPECT_EQ(count_of(r.result.out, "dropped"), 0);
    EXPECT_EQ(count_of(r.result.out, "MODEM_API"), 0);
}

TEST(Driver, LostClosingFlagDoesNotBlockLaterFrames) {
    // The fixed seed makes the noise the same in each run.
    std::mt19937 rng(3);
    bytes lost = make_frame(make_command_payload(0x4242, 40), 0, 0, "Q9ZXW ");
    // Removes the closing flag, which leaves a frame that begins but doesn't end.
    lost.pop_back();
    bytes capture = concat({lost, make_noise(rng, 1500)});
    for (int i = 0; i < 3; i++) {
        capture = concat(
            {capture, make_frame(make_beacon_payload(static_cast<uint32_t>(i)), 0, 0, "Q9ZXW ")});
    }
    decoder_run r = run_capture(capture);
    EXPECT_EQ(count_of(r.result.out, "Checksum match, raw_length 186"), 3);
    // Three frames in total: neither the unclosed frame nor the noise behind it is reported as
    // one, and the beacons after them come through whole.
    EXPECT_EQ(count_of(r.result.out, "ax25 bytes read"), 3);
    EXPECT_EQ(lines_of(r.log).size(), 3u + 3u);
}

TEST(Driver, ShortBeaconIsNotLogged) {
    // The ID 0x7777 marks a beacon, but 12 bytes are too few to read its fields from. The message
    // takes the place of logging, and the log isn't even created.
    decoder_run r = run_capture(make_frame(make_command_payload(0x7777, 12), 0, 0, "Q9ZXW "));
    EXPECT_NE(r.result.out.find("Command ID: 0x7777\nBeacon too short: 12 bytes, 185 needed\n"),
              std::string::npos);
    EXPECT_FALSE(r.log_exists);
}

TEST(Driver, CallsignControlCharactersAreShownAsDots) {
    // The literal is split because a hex escape takes in every hex digit that follows: \x01
    // directly before the B would be read as \x01B. The control characters 0x01 and 0x7F each
    // become one dot, so the callsign keeps its length.
    decoder_run r = run_capture(make_frame(make_command_payload(0x1234, 2), 0, 0,
                                           "A\x01"
                                           "B\x7f"
                                           "C "));
    EXPECT_NE(r.result.out.find("Last uplink callsign: A.B.C   \n"), std::string::npos);
}

TEST(Driver, CaptureThatCannotBeOpenedEndsWithStatusOne) {
    e2e::scratch_dir dir;
    // The capture is a link into a directory that doesn't exist. A plain missing file would be
    // created empty, but here creating it fails as well. Unlike removed permissions, this also
    // works when the tests run as root.
    std::filesystem::create_symlink(dir / "no-such-dir" / "capture", dir / "raw_beacon_data.bin");
    e2e::run_result r = e2e::run_in(dir.path, exe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "COM_CONTROL# Could not open file raw_beacon_data.bin\n");
}

TEST(Driver, CaptureThatCannotBeReadEndsWithStatusOne) {
    e2e::scratch_dir dir;
    // A directory can be opened for reading, but reading from it fails, which leads to the message
    // for a failed read instead of the one for a failed open.
    std::filesystem::create_directory(dir / "raw_beacon_data.bin");
    e2e::run_result r = e2e::run_in(dir.path, exe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "COM_CONTROL# Could not read file raw_beacon_data.bin\n");
}

TEST(Driver, CaptureIsLeftUnchanged) {
    bytes capture = make_frame(make_beacon_payload(1), 0, 0, "Q9ZXW ");
    e2e::scratch_dir dir;
    e2e::write_file(dir / "raw_beacon_data.bin", capture);
    e2e::run_in(dir.path, exe);
    e2e::run_in(dir.path, exe);
    EXPECT_EQ(e2e::read_file(dir / "raw_beacon_data.bin"),
              std::string(capture.begin(), capture.end()));
    // Each of the two runs adds three header lines and one beacon, which makes 8; a log that was
    // overwritten would have 4.
    EXPECT_EQ(lines_of(e2e::read_file(dir / "beacon.txt")).size(), 8u)
        << "a second run appends its own header block";
}

}  // namespace
