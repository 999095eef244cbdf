// beacon_tool: its record writers, the silent frame finder it drives, and the
// built tool run as a user runs it (command line, errors, follow mode). The
// output read back by real JSON and CSV parsers, and its agreement with
// beacon_decoder, are checked by beacon_tool_check.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_store.h"
#include "ax25.h"
#include "capture_builder.h"
#include "e2e_support.h"
#include "plot/sheet.h"
#include "reader/capture_reader.h"
#include "records/records.h"
#include "records/writers.h"
#include "repair_finder.h"
#include "ring.h"
#include "stream_text.h"
#include "summary/pass_summary.h"
#include "summary/summary_passes.h"
#include "textfmt.h"

namespace {

using e2e::lines_of;

const std::string tool = BEACON_TOOL_EXE;

TEST(Output, RealsTakeTheShortestFormThatReadsBack) {
    struct Case {
        const char *rule;
        double value;
        const char *text;
    };
    const Case cases[] = {
        {"a decimal is not padded", 8.58, "8.58"},
        {"an integral double has no fraction", -172.0, "-172"},
        {"every digit that the double needs is kept", -105.17500000000001, "-105.17500000000001"},
        {"a large value uses an exponent JSON reads", 1e21, "1e+21"},
        {"the smallest subnormal survives", 5e-324, "5e-324"},
        {"not a number has no JSON form", std::nan(""), "null"},
        {"infinity has no JSON form", std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case &c : cases) {
        char text[REAL_TEXT_SIZE];
        format_real(text, c.value);
        EXPECT_STREQ(text, c.text) << c.rule;
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(text, nullptr), c.value) << c.rule;
        }
    }
}

// The shortest form as std::to_chars gives it, the reference.
std::string to_chars_text(double v) {
    char text[REAL_TEXT_SIZE];
    std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

std::string real_text(double v) {
    char text[REAL_TEXT_SIZE];
    int32_t n = format_real(text, v);
    EXPECT_EQ(static_cast<size_t>(n), strlen(text));
    return text;
}

// Most reals take a cheaper way than std::to_chars, with its result: every
// value that a telemetry field or a frame's trailer byte can show, and
// values of every magnitude, short decimals and their neighbours, powers of
// ten, ties and values whose exponent form is shorter.
TEST(Output, RealsAreWhatToCharsWritesForEveryFieldValueAndMagnitude) {
    struct Conversion {
        const char *field;
        int32_t first, last;
        double (*convert)(int32_t);
    };
    static const auto v_sa = [](int32_t r) { return convert_voltage(r, VOLTAGE_K_V_SA); };
    static const auto v_bat = [](int32_t r) { return convert_voltage(r, VOLTAGE_K_BAT); };
    static const auto v5 = [](int32_t r) { return convert_voltage(r, VOLTAGE_K_V5); };
    static const auto v3 = [](int32_t r) { return convert_voltage(r, VOLTAGE_K_V3); };
    const Conversion conversions[] = {
        {"hundredths", 0, 65535, convert_hundredths},
        {"V_SA", 0, 65535, v_sa},
        {"V_BAT", 0, 65535, v_bat},
        {"V5_M", 0, 65535, v5},
        {"V3_M", 0, 65535, v3},
        {"currents", 0, 65535, convert_current},
        {"EPS temperatures", 0, 65535, convert_eps_temperature},
        {"RSSI", 0, 255, convert_signal_strength},
        {"HFERR", 0, 255, convert_frequency_error},
        {"COM temperature", 0, 255, convert_com_temperature},
        {"PL", -128, 127, convert_pl},
    };
    for (const Conversion &c : conversions) {
        for (int32_t r = c.first; r <= c.last; r++) {
            double v = c.convert(r);
            ASSERT_EQ(real_text(v), to_chars_text(v)) << c.field << " raw " << r;
        }
    }
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.01,
                                  0.001,
                                  1e-5,
                                  0.1,
                                  0.5,
                                  2.5,
                                  1.0,
                                  10.0,
                                  100.0,
                                  1e5,
                                  1e6,
                                  1.2e6,
                                  1e15,
                                  1e16,
                                  1e21,
                                  5e-324,
                                  123456789012345.6,
                                  999999999999999.9,
                                  0.099999999999999992};
    for (int e = -4; e <= 16; e++) {
        double p = std::pow(10.0, e);
        values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300)});
    }
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> exponent(-4, 16);
    for (int i = 0; i < 300000; i++) {
        double v = std::pow(10.0, exponent(rng)) * (rng() % 2 ? 1 : -1);
        double places = std::pow(10.0, static_cast<double>(rng() % 8));
        double decimal = std::round(v * places) / places;  // a short decimal
        values.insert(values.end(), {v, decimal, std::nextafter(decimal, 0.0),
                                     std::nextafter(decimal, 1e300), std::round(v) + 0.5});
    }
    for (double v : values) {
        ASSERT_EQ(real_text(v), to_chars_text(v)) << std::hexfloat << v;
    }
}

TEST(Output, RadioTextsAreEscapedForJsonAndQuotedForCsv) {
    struct Case {
        const char *rule;
        std::string text;
        std::string json;
        std::string csv;
    };
    const Case cases[] = {
        {"plain text stands as it is", "Q9ZXW", "\"Q9ZXW\"", "Q9ZXW"},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\"\"b\\c\""},
        {"comma needs CSV quotes", "a,b", "\"a,b\"", "\"a,b\""},
        {"line breaks are escaped and quoted", "a\r\nb", "\"a\\u000d\\u000ab\"", "\"a\r\nb\""},
        {"control bytes and DEL", "\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\"", "\x01\x1f\x7f"},
        {"high bytes are Latin-1 characters", "\xe9\xff", "\"\\u00e9\\u00ff\"", "\xc3\xa9\xc3\xbf"},
        {"empty text", "", "\"\"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(written_by([&](FILE *f) { write_json_text(f, c.text.c_str()); }), c.json)
            << c.rule;
        EXPECT_EQ(written_by([&](FILE *f) { write_csv_text(f, c.text.c_str()); }), c.csv) << c.rule;
    }
}

// A source callsign as the records, the console and the pass check take it:
// the six characters less their padding blanks, ended by a zero byte.
TEST(Output, CallsignTextLosesItsPaddingAndEndsAtAZeroByte) {
    struct Case {
        const char *rule;
        char six[6];
        const char *text;
    };
    const Case cases[] = {
        {"padding removed", {'D', 'L', '0', 'G', 'S', ' '}, "DL0GS"},
        {"all six used", {'D', 'L', '0', 'G', 'S', '7'}, "DL0GS7"},
        {"inner blank kept", {'A', ' ', 'B', ' ', ' ', ' '}, "A B"},
        {"all blanks", {' ', ' ', ' ', ' ', ' ', ' '}, ""},
        {"a zero byte ends it, blanks before it go", {'A', 'B', ' ', '\0', 'C', 'D'}, "AB"},
    };
    for (const Case &c : cases) {
        char text[7];
        textfmt::callsign_text(text, c.six);
        EXPECT_STREQ(text, c.text) << c.rule;
    }
}

// Bytes that stand as they are go eight at a time: every byte value, at
// every place of a text of plain ones long enough for whole words, is
// written by its own rule in JSON, in CSV and in CSV from the radio, and no
// byte beside it is touched.
TEST(Output, EveryByteAtEveryPlaceOfALongTextIsWrittenByItsOwnRule) {
    auto json_byte = [](unsigned char c) {
        char cell[8];
        if (c == '"' || c == '\\') {
            return std::string{'\\', static_cast<char>(c)};
        }
        if (c < 0x20 || c >= 0x7F) {
            snprintf(cell, sizeof cell, "\\u%04x", c);
            return std::string(cell);
        }
        return std::string(1, static_cast<char>(c));
    };
    auto csv_byte = [](unsigned char c, bool from_radio) {
        if (from_radio && (c < 0x20 || c == 0x7F)) {
            return std::string(".");
        }
        if (c == '"') {
            return std::string("\"\"");
        }
        if (c >= 0x80) {
            return std::string{static_cast<char>(0xC0 | (c >> 6)),
                               static_cast<char>(0x80 | (c & 0x3F))};
        }
        return std::string(1, static_cast<char>(c));
    };
    auto csv_field = [&](const std::string &text, bool from_radio) {
        std::string field =
            from_radio && std::string("=+-@").find(text[0]) != std::string::npos ? "'" : "";
        bool quoted = false;
        for (unsigned char c : text) {
            field += csv_byte(c, from_radio);
            quoted = quoted || c == ',' || c == '"' || (!from_radio && (c == '\r' || c == '\n'));
        }
        return quoted ? "\"" + field + "\"" : field;
    };
    const std::string background = "0123456789abcdef012";
    for (int c = 1; c < 256; c++) {
        for (size_t at = 0; at < background.size(); at++) {
            std::string text = background;
            text[at] = static_cast<char>(c);
            std::string json = "\"" + background.substr(0, at) +
                               json_byte(static_cast<unsigned char>(c)) +
                               background.substr(at + 1) + "\"";
            ASSERT_EQ(written_by([&](FILE *f) { write_json_text(f, text.c_str()); }), json)
                << "byte " << c << " at " << at;
            ASSERT_EQ(written_by([&](FILE *f) { write_csv_text(f, text.c_str()); }),
                      csv_field(text, false))
                << "byte " << c << " at " << at;
            ASSERT_EQ(written_by([&](FILE *f) { write_csv_radio_text(f, text.c_str()); }),
                      csv_field(text, true))
                << "byte " << c << " at " << at;
        }
    }
}

TEST(Output, RecordsAsJsonLinesAndCsvRows) {
    out_record rec{};
    add_integer(&rec, "offset", 12345678901LL);
    add_real(&rec, "v", 7.4);
    add_boolean(&rec, "ok", true);
    add_null(&rec, "none");
    add_text(&rec, "name", "a,b");
    add_text(&rec, "absent", nullptr);
    EXPECT_EQ(written_by([&](FILE *f) { write_record(f, out_format::jsonl, &rec); }),
              "{\"offset\":12345678901,\"v\":7.4,\"ok\":true,\"none\":null,\"name\":\"a,b\","
              "\"absent\":null}\n");
    EXPECT_EQ(written_by([&](FILE *f) {
                  write_csv_header(f, &rec);
                  write_record(f, out_format::csv, &rec);
              }),
              "offset,v,ok,none,name,absent\r\n12345678901,7.4,true,,\"a,b\",\r\n");
}

TEST(Output, IntegerListsAsJsonArraysAndBlankSeparatedCsv) {
    struct Case {
        const char *rule;
        std::vector<int32_t> values;
        const char *json;
        const char *csv;
    };
    const Case cases[] = {
        {"an empty list", {}, "{\"bits\":[]}\n", "\r\n"},
        {"one number", {1234}, "{\"bits\":[1234]}\n", "1234\r\n"},
        {"several numbers", {24, 7, -1}, "{\"bits\":[24,7,-1]}\n", "24 7 -1\r\n"},
    };
    for (const Case &c : cases) {
        out_record rec{};
        add_integer_list(&rec, "bits", c.values.data(), static_cast<int32_t>(c.values.size()));
        EXPECT_EQ(written_by([&](FILE *f) { write_record(f, out_format::jsonl, &rec); }), c.json)
            << c.rule;
        EXPECT_EQ(written_by([&](FILE *f) { write_record(f, out_format::csv, &rec); }), c.csv)
            << c.rule;
    }
}

TEST(Output, AFullRecordDropsFurtherFields) {
    out_record rec{};
    for (int32_t i = 0; i < OUT_MAX_FIELDS + 5; i++) {
        add_integer(&rec, "n", i);
    }
    EXPECT_EQ(rec.count, OUT_MAX_FIELDS);
    EXPECT_EQ(rec.fields[OUT_MAX_FIELDS - 1].integer, OUT_MAX_FIELDS - 1);
}

// What the capture reader told a consumer, one line per call, and a frame
// number at which on_frame fails with status 7.
struct recorded_reading {
    std::vector<std::string> calls;
    int64_t frame_bytes = 0;
    int64_t progress_bytes = 0;
    int64_t discarded = 0;
    size_t fail_at_frame = SIZE_MAX;
};

int32_t record_frame(void *self, const capture_frame *frame) {
    auto *r = static_cast<recorded_reading *>(self);
    found_frame f;
    decode_found_frame(&f, frame->bytes, frame->length, frame->offset);
    r->calls.push_back("frame " + std::to_string(frame->offset) + " " + verdict_name(f.verdict));
    r->frame_bytes += frame->length;
    return r->calls.size() == r->fail_at_frame ? 7 : 0;
}

int32_t record_progress(void *self, const capture_progress *progress) {
    auto *r = static_cast<recorded_reading *>(self);
    r->progress_bytes += progress->size;
    r->discarded += progress->discarded;
    if (r->calls.empty() || r->calls.back() != "progress") {
        r->calls.push_back("progress");
    }
    return 0;
}

int32_t record_idle(void *self, capture_idle why) {
    static_cast<recorded_reading *>(self)->calls.push_back(why == capture_idle::at_end ? "at_end"
                                                                                       : "waiting");
    return 0;
}

int32_t record_rotation(void *self) {
    static_cast<recorded_reading *>(self)->calls.push_back("rotate");
    return 0;
}

int32_t record_finish(void *self, const capture_state *cap, int32_t status) {
    static_cast<recorded_reading *>(self)->calls.push_back("finish " + std::to_string(cap->read) +
                                                           " " + std::to_string(status));
    return status;
}

constexpr frame_consumer_ops RECORDING_OPS = {.on_frame = record_frame,
                                              .on_progress = record_progress,
                                              .on_idle = record_idle,
                                              .on_rotate = record_rotation,
                                              .finish = record_finish};

// Reads the capture from a file with the recording consumer.
recorded_reading read_with_recorder(const bytes &capture, size_t fail_at_frame, int32_t *status) {
    e2e::scratch_dir dir;
    e2e::write_file(dir.path / "capture.bin", capture);
    recorded_reading r;
    r.fail_at_frame = fail_at_frame;
    const frame_consumer consumer = {.ops = &RECORDING_OPS, .self = &r};
    auto reader = std::make_unique<capture_reader>(
        capture_reader{.cap = {}, .repair = false, .pass = {}, .scratch = {}});
    int fd = open_capture((dir.path / "capture.bin").c_str());
    EXPECT_GE(fd, 0);
    begin_capture(&reader->cap, fd, "capture.bin", "capture.bin", false);
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    *status = run_capture(reader.get(), rb, &consumer);
    destroy_ring_buffer(rb);
    end_capture(&reader->cap);
    return r;
}

// The reader hands over, in capture order, each frame with its offset, the
// bytes of every read with what the finder threw away, the end, and the
// finish with the bytes read; a consumer's failure ends the read at once
// with its status, and the finish still comes.
TEST(Reader, EventsInCaptureOrderAndAConsumersFailureEndsTheRead) {
    const bytes good = make_frame(make_beacon_payload(1), 0, 0, "Q9ZXW ");
    const bytes bad = make_bad_crc_frame(make_command_payload(0x1234, 20), 0, 0, "Q9ZXW ");
    const bytes noise =
        bytes(40000, 0x00);  // more than a read: the second frame comes in a later read
    const bytes capture = concat({bytes(13, 0x00), good, noise, bad});
    const int64_t second = static_cast<int64_t>(13 + good.size() + noise.size());
    const std::string size = std::to_string(capture.size());

    int32_t status = -1;
    recorded_reading r = read_with_recorder(capture, SIZE_MAX, &status);
    EXPECT_EQ(status, 0);
    const std::vector<std::string> expected = {
        "frame 13 ok", "progress", "frame " + std::to_string(second) + " crc_mismatch",
        "progress",    "at_end",   "finish " + size + " 0"};
    EXPECT_EQ(r.calls, expected);
    EXPECT_EQ(r.progress_bytes, static_cast<int64_t>(capture.size()));
    EXPECT_EQ(r.discarded + r.frame_bytes, static_cast<int64_t>(capture.size()))
        << "every byte is a frame's or discarded";

    r = read_with_recorder(capture, 1, &status);
    EXPECT_EQ(status, 7);
    const std::vector<std::string> failed = {"frame 13 ok",
                                             "finish " + std::to_string(READ_BLOCK) + " 7"};
    EXPECT_EQ(r.calls, failed);
}

TEST(FindAx25Frame, CountsEveryDiscardedByteAndPrintsNothingWithoutAReport) {
    bytes frame = make_frame(make_command_payload(0x1234, 4), 0, 0, "Q9ZXW ");
    bytes overlong = concat({{0x7E, 0xAA, 0x92}, bytes(AX25_FRAME_BUFFER_SIZE, 0x11)});
    struct Case {
        const char *rule;
        bytes ring;
        int32_t result, discarded, len;
    };
    const Case cases[] = {
        {"garbage in front of a frame", concat({{1, 2, 3}, frame}), 3, 3,
         static_cast<int32_t>(frame.size())},
        {"no start pattern: all but three bytes", bytes(10, 0x00), 1, 7, 0},
        {"waiting for the closing flag", concat({{9}, {0x7E, 0xAA, 0x92, 0x01}}), 2, 1, 0},
        {"an over-long run loses its opening flag too", concat({{9, 9}, overlong}), 1, 3, 0},
        {"too few bytes", {0x7E, 0xAA, 0x92}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        ring_ptr ring = filled_ring(4096, c.ring);
        uint8_t out[AX25_FRAME_BUFFER_SIZE];
        int32_t len = -1, discarded = -1;
        testing::internal::CaptureStdout();
        int32_t result = find_ax25_frame(ring.get(), out, &len, &discarded, nullptr);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.rule;
        EXPECT_EQ(result, c.result) << c.rule;
        EXPECT_EQ(discarded, c.discarded) << c.rule;
        EXPECT_EQ(len, c.len) << c.rule;
        EXPECT_EQ(bytes_in_buffer(ring.get()),
                  static_cast<int32_t>(c.ring.size()) - discarded - len)
            << c.rule;
    }
}

TEST(FindAx25Frame, ReportStreamGetsTheDriversGarbageReport) {
    ring_ptr ring = filled_ring(4096, {0x12, 0xAB, 0x7E, 0xAA, 0x92});
    uint8_t out[AX25_FRAME_BUFFER_SIZE];
    int32_t len = 0, discarded = 0;
    std::string report =
        written_by([&](FILE *f) { find_ax25_frame(ring.get(), out, &len, &discarded, f); });
    EXPECT_EQ(report, "MODEM_API: Removing garbage from ax25 buffer: 2\n12 ab \n");
}

// The decoded frame and its `frames` record, as JSON.
std::string frame_json(const bytes &frame, int64_t offset = 0) {
    found_frame f;
    decode_found_frame(&f, frame.data(), static_cast<int32_t>(frame.size()), offset);
    out_record rec{};
    frame_fields(&rec, &f);
    return written_by([&](FILE *out) { write_record(out, out_format::jsonl, &rec); });
}

TEST(FrameRecord, ValuesAFrameDoesNotCarryAreNull) {
    EXPECT_EQ(frame_json(make_frame(make_command_payload(0x1234, 3), 0, 255, "DL0GS "), 42),
              "{\"offset\":42,\"length\":26,\"verdict\":\"ok\",\"callsign\":\"DL0GS\","
              "\"uplink_rssi_dbm\":-172,\"uplink_hferr_khz\":20.031440820312497,"
              "\"command_id\":4660,\"payload_length\":3,\"payload_hex\":\"341243\"}\n");
    EXPECT_EQ(frame_json({0x7E, 0xAA, 0x92, 0x7E}),
              "{\"offset\":0,\"length\":4,\"verdict\":\"bad_length\",\"callsign\":\"\","
              "\"uplink_rssi_dbm\":null,\"uplink_hferr_khz\":null,\"command_id\":null,"
              "\"payload_length\":0,\"payload_hex\":\"\"}\n");
    EXPECT_NE(frame_json(make_frame({0x77}, 0, 0, "Q9ZXW ")).find("\"command_id\":null"),
              std::string::npos)
        << "one payload byte is no command ID";
    EXPECT_NE(frame_json(make_bad_crc_frame({0x01, 0x02}, 0, 0, "Q9ZXW "))
                  .find("\"verdict\":\"crc_mismatch\""),
              std::string::npos);
}

// The frame with one bit flipped: bit 8 x byte + bit from the opening flag.
bytes with_flip(bytes frame, int32_t bit) {
    frame[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1u << (bit % 8));
    return frame;
}

// The frame as the repairing finder of --repair delivers it, its record in
// f; the frame stands alone in the ring.
bytes repairing_finder_frame(const bytes &frame, found_frame *f) {
    ring_ptr ring = filled_ring(4096, frame);
    repair_finder finder = {};
    bytes out(AX25_FRAME_BUFFER_SIZE);
    repair_find found;
    EXPECT_EQ(find_frame_for_repair(&finder, nullptr, ring.get(), out.data(), &f->content, &found),
              1);
    take_repaired_frame(f, &found, 0);
    out.resize(static_cast<size_t>(found.length));
    return out;
}

// The `frames` record as JSON of the frame as --repair takes it.
std::string repaired_frame_json(const bytes &frame) {
    found_frame f;
    repairing_finder_frame(frame, &f);
    out_record rec{};
    frame_fields(&rec, &f);
    return written_by([&](FILE *out) { write_record(out, out_format::jsonl, &rec); });
}

TEST(FrameRecord, RepairGivesTheSentContentAndNamesTheFlippedBit) {
    const bytes sent = make_frame(make_command_payload(0x1234, 3), 0, 255, "DL0GS ");
    const std::string sent_json = frame_json(sent);
    // The sent frame's record with another verdict and repaired_bits behind it.
    const auto as = [&](const char *verdict, const char *bits) {
        std::string json = sent_json;
        json.replace(json.find("\"ok\""), 4, std::string("\"") + verdict + "\"");
        return json.substr(0, json.size() - 2) + ",\"repaired_bits\":" + bits +
               ",\"repair_rejected\":null}\n";
    };
    struct Case {
        const char *rule;
        bytes frame;
        std::string json;
    };
    const Case cases[] = {
        {"a good frame is taken as received", sent, as("ok", "[]")},
        {"a flipped payload bit", with_flip(sent, 154), as("repaired", "[154]")},
        {"a one of the 0xFF trailer byte made a zero", with_flip(sent, 172),
         as("repaired", "[172]")},
        {"the last bit of the check sequence", with_flip(sent, 192), as("repaired", "[192]")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(repaired_frame_json(c.frame), c.json) << c.rule;
    }
    const std::string two = repaired_frame_json(with_flip(with_flip(sent, 154), 180));
    EXPECT_NE(two.find("\"verdict\":\"crc_mismatch\""), std::string::npos) << two;
    EXPECT_NE(two.find("\"repaired_bits\":[],"), std::string::npos) << "two flips stay as received";
    // Two flips count here, with different payloads.
    const bytes ambiguous = make_ambiguous_frame();
    EXPECT_NE(repaired_frame_json(ambiguous).find("\"verdict\":\"crc_mismatch\""),
              std::string::npos);
}

// The record of a repaired frame is built from the content the search hands
// over; it must be, byte for byte, the record of the repaired frame decoded
// anew. Flips next to runs of ones change the stuffing, so the frame as
// received has its payload moved by a bit or a byte shorter or longer.
TEST(FrameRecord, RepairedRecordIsTheRepairedFrameDecoded) {
    const bytes payload = {0x1F, 0x00, 0xFF, 0x3E, 0x7C, 0xF8, 0x41, 0xFF, 0xFF, 0x0F, 0xFE, 0x7E};
    const bytes sent = make_frame(payload, 0xFF, 0x1F, "DL0GS ");
    int32_t repairs = 0;
    for (int32_t b = REPAIR_FIRST_BIT; b < 8 * static_cast<int32_t>(sent.size() - 1); b++) {
        found_frame f;
        const bytes repaired = repairing_finder_frame(with_flip(sent, b), &f);
        if (f.verdict != frame_verdict::repaired) {
            continue;
        }
        repairs++;
        found_frame g;
        decode_found_frame(&g, repaired.data(), static_cast<int32_t>(repaired.size()), 0);
        const std::string at = "flip " + std::to_string(b);
        const int32_t n = g.content.payload_len;
        EXPECT_EQ(f.content.payload_len, n) << at;
        EXPECT_EQ(0, std::memcmp(f.content.payload, g.content.payload, static_cast<size_t>(n)))
            << at;
        EXPECT_STREQ(f.payload_hex, g.payload_hex) << at;
        EXPECT_STREQ(f.callsign, g.callsign) << at;
        EXPECT_EQ(f.content.rssi, g.content.rssi) << at;
        EXPECT_EQ(f.content.hferr, g.content.hferr) << at;
    }
    EXPECT_GT(repairs, 8 * static_cast<int32_t>(payload.size())) << "most flips are repaired";
}

TEST(TelemetryRecord, BeaconsOnlyWithEveryFieldWhateverTheVerdict) {
    struct Case {
        const char *rule;
        bytes frame;
        bool telemetry;
    };
    const Case cases[] = {
        {"a beacon", make_frame(make_beacon_payload(0), 0, 0, "Q9ZXW "), true},
        {"a beacon with a bad check sequence",
         make_bad_crc_frame(make_beacon_payload(0), 0, 0, "Q9ZXW "), true},
        {"185 bytes hold every field",
         make_frame(make_command_payload(0x7777, 185), 0, 0, "A     "), true},
        {"184 bytes are too short", make_frame(make_command_payload(0x7777, 184), 0, 0, "A     "),
         false},
        {"another command", make_frame(make_command_payload(0x7778, 186), 0, 0, "A     "), false},
    };
    for (const Case &c : cases) {
        found_frame f;
        decode_found_frame(&f, c.frame.data(), static_cast<int32_t>(c.frame.size()), 0);
        EXPECT_EQ(holds_telemetry(&f), c.telemetry) << c.rule;
    }
}

TEST(TelemetryRecord, CurrentTimeIsIsoUtcAndNamesAreUnique) {
    bytes payload = make_beacon_payload(0);
    put_u32(payload, 94, 0xFFFFFFFFu);  // -1: one second before the epoch
    bytes frame = make_frame(payload, 0, 0, "Q9ZXW ");
    found_frame f;
    decode_found_frame(&f, frame.data(), static_cast<int32_t>(frame.size()), 0);
    out_record rec{};
    telemetry_view view;
    telemetry_fields(&rec, &f, &view);
    EXPECT_LT(rec.count, OUT_MAX_FIELDS) << "no field was dropped";
    std::map<std::string, const out_field *> by_name;
    for (int32_t i = 0; i < rec.count; i++) {
        EXPECT_TRUE(by_name.emplace(rec.fields[i].name, &rec.fields[i]).second)
            << rec.fields[i].name;
    }
    EXPECT_STREQ(by_name.at("cdh_current_time")->text, "1969-12-31T23:59:59Z");
    EXPECT_DOUBLE_EQ(by_name.at("eps_v_bat_v")->real,
                     convert_voltage(payload[117] | payload[118] << 8, VOLTAGE_K_BAT));
}

TEST(TelemetryRecord, IsoTimesAcrossTheSignedRange) {
    struct Case {
        int64_t t;
        const char *text;
    };
    const Case cases[] = {{0, "1970-01-01T00:00:00Z"},
                          {1765800000, "2025-12-15T12:00:00Z"},
                          {INT32_MAX, "2038-01-19T03:14:07Z"},
                          {INT32_MIN, "1901-12-13T20:45:52Z"}};
    for (const Case &c : cases) {
        char text[32];
        EXPECT_EQ(format_iso_utc(text, c.t), 0);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(Kiss, BodyWithoutCheckSequenceWithFendAndFescEscaped) {
    bytes payload = {0xC0, 0xDB, 0x01};
    bytes frame = make_frame(payload, 0xC0, 0xDB, "Q9ZXW ");
    uint8_t kiss[KISS_FRAME_MAX];
    int32_t n = kiss_encode(kiss, frame.data(), static_cast<int32_t>(frame.size()));
    bytes expected = {0xC0, 0x00};
    expected.insert(expected.end(), AX25_FRAME_HEADER, AX25_FRAME_HEADER + 6);
    expected.push_back(0xE0);  // command frame: destination C bit set
    for (char c : std::string("Q9ZXW ")) {
        expected.push_back(static_cast<uint8_t>(c << 1));
    }
    expected.insert(expected.end(), {0x61, 0x03, 0xF0});
    expected.insert(expected.end(), {0xDB, 0xDC, 0xDB, 0xDD, 0x01});  // payload
    expected.insert(expected.end(), {0xDB, 0xDC, 0xDB, 0xDD});        // trailer bytes
    expected.push_back(0xC0);
    EXPECT_EQ(bytes(kiss, kiss + n), expected);
}

TEST(Kiss, FramesTheDecoderRejectsGiveNoFrame) {
    std::mt19937 rng(5);
    struct Case {
        const char *rule;
        bytes frame;
    };
    const Case cases[] = {
        {"the shortest frame has no body", {0x7E, 0xAA, 0x92, 0x7E}},
        {"a body of 317 bytes is too long", make_overlong_frame(rng, 317)},
        {"a check sequence mismatch", make_bad_crc_frame({0x01, 0x02}, 0, 0, "Q9ZXW ")},
    };
    for (const Case &c : cases) {
        uint8_t kiss[KISS_FRAME_MAX];
        EXPECT_EQ(kiss_encode(kiss, c.frame.data(), static_cast<int32_t>(c.frame.size())), 0)
            << c.rule;
    }
}

TEST(Plot, TextsReachGnuplotOnlyAsSingleQuotedStringsOfPrintableUtf8ThatXmlHolds) {
    struct Case {
        const char *rule;
        const char *text;
        const char *quoted;
    };
    const Case cases[] = {
        {"plain text", "pass.bin", "'pass.bin'"},
        {"a quote is doubled, so the string cannot end early", "it's", "'it''s'"},
        {"a line break would end the command", "a\nset output 'x'", "'a\uFFFDset output ''x'''"},
        {"backquotes, macros and backslashes stay text in single quotes", "`rm x` @m \\n",
         "'`rm x` @m \\n'"},
        {"control bytes and DEL", "\x01\t\x7f", "'\uFFFD\uFFFD\uFFFD'"},
        {"well-formed UTF-8 stands", "\xc3\xbc \xe2\x82\xac \xf0\x9f\x9b\xb0",
         "'\xc3\xbc \xe2\x82\xac \xf0\x9f\x9b\xb0'"},
        {"a Latin-1 byte is no UTF-8", "caf\xe9", "'caf\uFFFD'"},
        {"an overlong form is no UTF-8", "\xc0\xa7", "'\uFFFD\uFFFD'"},
        {"a surrogate is no UTF-8", "\xed\xa0\x80", "'\uFFFD\uFFFD\uFFFD'"},
        {"a sequence cut short", "a\xe2\x82", "'a\uFFFD\uFFFD'"},
        {"U+FFFE and U+FFFF, which XML cannot hold", "\xef\xbf\xbe\xef\xbf\xbf", "'\uFFFD\uFFFD'"},
        {"\"]]>\" would end an XML section: a word joiner breaks it", "a]]]>>", "'a]]]\u2060>>'"},
        {"empty text", "", "''"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(gnuplot_quote(c.text), c.quoted) << c.rule;
    }
}

TEST(Plot, WindowTimesAreIso8601UtcAndNothingElse) {
    struct Case {
        const char *text;
        int64_t seconds;  // -1: refused
    };
    const Case cases[] = {
        {"2025-12-15T12:00:00Z", 1765800000},
        {"2025-12-15T12:00:00", 1765800000},
        {"2025-12-15 12:00", 1765800000},
        {"2025-12-15", 1765756800},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29", 1709164800},
        {"2025-02-29", -1},
        {"2025-13-01", -1},
        {"2025-12-15T24:00", -1},
        {"2025-12-15T12:60", -1},
        {"2025-12-15T12", -1},
        {"2025-1-15", -1},
        {"+025-12-15", -1},
        {"2025-12-15T12:00:00+01:00", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        int64_t t = -1;
        int32_t r = plot_parse_time(c.text, &t);
        EXPECT_EQ(r == 0 ? t : -1, c.seconds) << c.text;
        // as the end of a window, a date alone is the last second of its day
        int64_t end = -1;
        int32_t r_end = plot_parse_end_time(c.text, &end);
        int64_t day_end = std::strlen(c.text) == 10 ? 24 * 60 * 60 - 1 : 0;
        EXPECT_EQ(r_end == 0 ? end : -1, c.seconds < 0 ? -1 : c.seconds + day_end) << c.text;
    }
}

// The envelope against a plain reference: the least and greatest value of
// the beacons whose time falls in each column, found by looking at all.
TEST(Plot, EnvelopeHoldsTheLeastAndGreatestValueOfEachPixelColumn) {
    std::mt19937 rng(7);
    std::vector<plot_beacon> beacons;
    for (int32_t i = 0; i < 5000; i++) {
        int64_t t = 1765800000 + static_cast<int64_t>(rng() % 80000);  // within a day
        double v = static_cast<double>(rng() % 1000) / 10;
        beacons.push_back({t, rng() % 50 == 0, {v, i % 7 == 0 ? NAN : -v}, {}});
    }
    plot_selection sel;
    select_beacons(&sel, beacons, PLOT_NO_FROM, PLOT_NO_TO);
    ASSERT_EQ(sel.shown.size(), beacons.size());
    for (bool repaired_only : {false, true}) {
        constexpr size_t COLUMNS = 300;
        std::vector<envelope_row> rows;
        envelope_of(&rows, &sel, COLUMNS, repaired_only ? beacon_kind::repaired : beacon_kind::any);
        double first = static_cast<double>(sel.shown.front()->time);
        double width = (static_cast<double>(sel.shown.back()->time) - first) / COLUMNS;
        size_t checked = 0;
        for (const envelope_row &row : rows) {
            for (size_t v = 0; v < 2; v++) {
                double lo = INFINITY, hi = -INFINITY;
                for (const plot_beacon &b : beacons) {
                    double at = (static_cast<double>(b.time) - first) / width;
                    size_t column = std::min(COLUMNS - 1, static_cast<size_t>(at));
                    double middle = first + (static_cast<double>(column) + 0.5) * width;
                    if (middle == row.time && (!repaired_only || b.repaired) &&
                        !std::isnan(b.values[v])) {
                        lo = std::min(lo, b.values[v]);
                        hi = std::max(hi, b.values[v]);
                        checked++;
                    }
                }
                // a column without a value holds NaN
                EXPECT_EQ(std::isnan(row.lo[v]) ? INFINITY : row.lo[v], lo);
                EXPECT_EQ(std::isnan(row.hi[v]) ? -INFINITY : row.hi[v], hi);
            }
        }
        EXPECT_LE(rows.size(), COLUMNS);
        EXPECT_GT(checked, 0u);
    }
}

// Far-off clocks against hand-counted fences: the middle half of the clocks,
// widened by three times its span and a day, holds the usual ones.
TEST(Plot, FarOffClocksLieBeyondTheMiddleHalfOfAllClocks) {
    constexpr int64_t T = 1765800000;
    constexpr int64_t DAY = 24 * 60 * 60;
    constexpr int64_t YEARS = 10 * 365 * DAY;
    struct Case {
        const char *rule;
        std::vector<int64_t> times;
        size_t far_off;
    };
    const Case cases[] = {
        {"three clocks give no judgement", {T - YEARS, T, T + YEARS}, 0},
        {"four days of passes are all usual", {T, T + DAY, T + 2 * DAY, T + 3 * DAY}, 0},
        {"a clock years off among a pass", {T, T + 60, T - YEARS, T + 120, T + 180}, 1},
        {"one at either end", {T - YEARS, T, T + 60, T + 120, T + YEARS}, 2},
        {"a reset that stays is the satellite's own", {T, T + 60, T + 120, 0, 60, 120}, 0},
        {"a day and a half off a short pass is usual", {T, T + 60, T + 120, T + 180, T + DAY}, 0},
    };
    for (const Case &c : cases) {
        std::vector<plot_beacon> beacons;
        for (int64_t t : c.times) {
            beacons.push_back({t, false, {0.0}, {}});
        }
        plot_selection sel;
        select_beacons(&sel, beacons, PLOT_NO_FROM, PLOT_NO_TO);
        EXPECT_EQ(sel.far_off.size(), c.far_off) << c.rule;
        EXPECT_EQ(sel.shown.size() + sel.far_off.size(), c.times.size()) << c.rule;
    }
}

// Every pass gets its mark however narrow it is: least, median and greatest
// value of its beacons, at its middle time.
TEST(Plot, EachPassHasAMarkOfItsRangeAndMedian) {
    constexpr int64_t T = 1765800000;
    std::vector<plot_beacon> beacons;
    for (int64_t pass = 0; pass < 42; pass++) {  // a week, six passes a day of 3 beacons 5 s apart
        for (int64_t i = 0; i < 3; i++) {
            double v = static_cast<double>(pass * 10 + i * i);  // 0, 1, 4 above the pass's base
            beacons.push_back({T + pass * 14400 + i * 5, false, {v, i == 1 ? NAN : -v}, {}});
        }
    }
    plot_selection sel;
    select_beacons(&sel, beacons, PLOT_NO_FROM, PLOT_NO_TO);
    std::vector<pass_mark> marks;
    pass_marks(&marks, &sel);
    ASSERT_EQ(marks.size(), 42u);
    for (size_t p = 0; p < marks.size(); p++) {
        double base = static_cast<double>(p * 10);
        EXPECT_EQ(marks[p].time, static_cast<double>(T + static_cast<int64_t>(p) * 14400) + 5);
        EXPECT_EQ(std::vector<double>({marks[p].lo[0], marks[p].median[0], marks[p].hi[0]}),
                  std::vector<double>({base, base + 1, base + 4}));
        // a missing value is no value: the median of two is the upper one
        EXPECT_EQ(std::vector<double>({marks[p].lo[1], marks[p].median[1], marks[p].hi[1]}),
                  std::vector<double>({-base - 4, -base, -base}));
    }
}

// ---- the built tool, run as a user would

struct cli_case {
    const char *rule;
    std::vector<std::string> args;
    int status;
    std::string err_has;  // standard error holds this
};

TEST(Cli, UsageAndRuntimeErrorsGiveTheirStatusAndAClearMessage) {
    const cli_case cases[] = {
        {"no command", {}, 2, "beacon_tool: no command given\n\nusage: beacon_tool COMMAND"},
        {"unknown command", {"frame"}, 2, "beacon_tool: unknown command: frame\n\nusage:"},
        {"option before the command", {"--format", "csv"}, 2, "a command comes first"},
        {"unknown option", {"frames", "--fast"}, 2, "beacon_tool: unknown option: --fast\n"},
        {"a value given to a flag", {"frames", "--follow=yes"}, 2, "unknown option: --follow=yes"},
        {"a value given to --repair", {"kiss", "--repair=1"}, 2, "unknown option: --repair=1"},
        {"unknown format",
         {"telemetry", "--format", "xml"},
         2,
         "unknown format (jsonl, csv or influx): xml"},
        {"the line protocol is telemetry's",
         {"frames", "--format", "influx"},
         2,
         "unknown format (jsonl or csv): influx"},
        {"a station names the archive's receptions",
         {"frames", "--station", "gs"},
         2,
         "--station applies to archive and to reading an archive only"},
        {"or the feed's tag",
         {"telemetry", "--station", "gs"},
         2,
         "--station applies to archive, to reading an archive and to telemetry --format influx "
         "only"},
        {"format without its value", {"frames", "--format"}, 2, "option needs jsonl or csv"},
        {"output without its file", {"frames", "-o"}, 2, "option needs a file name: -o"},
        {"two captures", {"frames", "a.bin", "b.bin"}, 2, "more than one capture given: b.bin"},
        {"KISS has no record format", {"kiss", "--format=csv"}, 2, "--format does not apply"},
        {"a plot has no record format",
         {"plot", "--format", "csv"},
         2,
         "--format does not apply to plot"},
        {"fields are a plot's",
         {"telemetry", "--fields", "eps_v_bat_v"},
         2,
         "--fields applies to plot only"},
        {"fields without their list", {"plot", "--fields"}, 2, "option needs a list"},
        {"an unknown field lists the valid ones",
         {"plot", "--fields", "eps_v_bat_v,eps_vbat", "capture.bin"},
         2,
         "beacon_tool: plot: unknown telemetry field \"eps_vbat\"\nfields that can be plotted: "
         "offset valid_log"},
        {"a text field cannot be plotted",
         {"plot", "--fields=header_sponsor"},
         2,
         "unknown telemetry field \"header_sponsor\""},
        {"an empty name in the list",
         {"plot", "--fields", "eps_v_bat_v,"},
         2,
         "unknown telemetry field \"\""},
        {"missing capture",
         {"frames", "nosuch.bin"},
         1,
         "beacon_tool: nosuch.bin: No such file or directory\n"},
        {"missing default capture",
         {"telemetry"},
         1,
         "beacon_tool: raw_beacon_data.bin: No such file or directory\n"},
        {"unreadable capture", {"frames", "dir"}, 1, "beacon_tool: dir: Is a directory\n"},
        {"unwritable output",
         {"frames", "-o", "dir/none/out.jsonl", "capture.bin"},
         1,
         "beacon_tool: dir/none/out.jsonl: No such file or directory\n"},
        {"output that fills up",
         {"frames", "-o", "/dev/full", "capture.bin"},
         1,
         "beacon_tool: /dev/full: No space left on device\n"},
        {"output onto a directory",
         {"kiss", "--output=dir", "capture.bin"},
         1,
         "beacon_tool: dir: Is a directory\n"},
        {"\"--\" ends the options",
         {"frames", "--", "-x.bin"},
         1,
         "beacon_tool: -x.bin: No such file or directory\n"},
        {"a short option's value may follow it at once",
         {"frames", "-odir/none/out.csv", "capture.bin"},
         1,
         "beacon_tool: dir/none/out.csv: No such file or directory\n"},
    };
    for (const cli_case &c : cases) {
        e2e::scratch_dir dir;
        std::filesystem::create_directory(dir / "dir");
        e2e::write_file(dir / "capture.bin", make_frame({1, 2}, 0, 0, "Q9ZXW "));
        e2e::run_result r = e2e::run_in(dir.path, tool, c.args);
        EXPECT_EQ(r.status, c.status) << c.rule;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.rule << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.rule << ": nothing but data on standard output";
    }
}

// The second form of summary's usage, with the archive.
constexpr char SUMMARY_USAGE[] =
    "usage: beacon_tool summary [--format text|jsonl] [-o FILE] [--repair]\n"
    "                           [--limits FILE] [CAPTURE]\n"
    "       beacon_tool summary --db FILE [--from TIME] [--to TIME] [--station NAME]\n"
    "                           [--limits FILE] [--format text|jsonl] [-o FILE]\n";

TEST(Cli, AnOptionErrorAfterACommandShowsThatCommandsUsageOnly) {
    struct Case {
        const char *rule;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"an unknown option",
         {"frames", "--fast"},
         "beacon_tool: unknown option: --fast\n\nusage: beacon_tool frames [--format jsonl|csv] "
         "[-o FILE] [--follow] [--repair] [CAPTURE]\n"},
        {"a usage of two lines",
         {"telemetry", "-o"},
         "beacon_tool: option needs a file name: -o\n\nusage: beacon_tool telemetry [--format "
         "jsonl|csv|influx] [-o FILE] [--follow]\n                             [--repair] "
         "[--station NAME] [--limits FILE] [CAPTURE]\n"
         "       beacon_tool telemetry --combine [--format jsonl|csv] [-o FILE]\n"
         "                             CAPTURE CAPTURE...\n"
         "       beacon_tool telemetry --db FILE [--from TIME] [--to TIME]\n"
         "                             [--station NAME] [--limits FILE]\n"
         "                             [--format jsonl|csv|influx] [-o FILE]\n"},
        {"a summary's own formats",
         {"summary", "--format", "csv"},
         std::string("beacon_tool: unknown format (text or jsonl): csv\n\n") + SUMMARY_USAGE},
        {"a summary is of a finished capture",
         {"summary", "--follow"},
         std::string("beacon_tool: --follow does not apply to summary\n\n") + SUMMARY_USAGE},
    };
    for (const Case &c : cases) {
        e2e::scratch_dir dir;
        e2e::run_result r = e2e::run_in(dir.path, tool, c.args);
        EXPECT_EQ(r.status, 2) << c.rule;
        EXPECT_EQ(r.err, c.err) << c.rule;
    }
}

TEST(Cli, ACaptureWithoutAnyFrameIsToldOnStandardError) {
    std::mt19937 rng(3);
    const bytes noise = make_noise(rng, 1000);
    struct Case {
        const char *rule;
        std::vector<std::string> args;
        bytes capture;
        std::string err;
    };
    const std::string none = "beacon_tool: cap.bin: no frame found in 1000 bytes\n";
    const Case cases[] = {
        {"frames", {"frames"}, noise, none},
        {"telemetry", {"telemetry", "--format=csv"}, noise, none},
        {"summary", {"summary"}, noise, none},
        {"with repair", {"frames", "--repair"}, noise, none},
        {"an empty capture", {"frames"}, {}, "beacon_tool: cap.bin: no frame found in 0 bytes\n"},
        {"KISS carries good frames only, and says nothing", {"kiss"}, noise, ""},
        {"a frame that is no beacon is a frame",
         {"telemetry"},
         make_frame(make_command_payload(0x1234, 3), 0, 0, "Q9ZXW "),
         ""},
    };
    for (const Case &c : cases) {
        e2e::scratch_dir dir;
        e2e::write_file(dir / "cap.bin", c.capture);
        std::vector<std::string> args = c.args;
        args.push_back("cap.bin");
        e2e::run_result r = e2e::run_in(dir.path, tool, args);
        EXPECT_EQ(r.status, 0) << c.rule;
        EXPECT_EQ(r.err, c.err) << c.rule;
    }
}

TEST(Cli, HelpAndVersionGoToStandardOutput) {
    const cli_case cases[] = {
        {"tool help", {"--help"}, 0, "usage: beacon_tool COMMAND [options] [CAPTURE]"},
        {"command help", {"frames", "--help"}, 0, "uplink_rssi_dbm"},
        {"command help", {"telemetry", "-h"}, 0, "eps_v_bat_v"},
        {"command help", {"kiss", "--help"}, 0, "FEND, 0x00"},
        {"command help", {"plot", "--help"}, 0, "quicklook.svg"},
        {"version", {"--version"}, 0, "beacon_tool 1.0.0\n"},
    };
    for (const cli_case &c : cases) {
        e2e::scratch_dir dir;
        e2e::run_result r = e2e::run_in(dir.path, tool, c.args);
        EXPECT_EQ(r.status, c.status) << c.rule;
        EXPECT_NE(r.out.find(c.err_has), std::string::npos) << c.rule << "\n" << r.out;
        EXPECT_EQ(r.err, "") << c.rule;
    }
}

// A user reads a command's options in its help: every option the command
// takes stands in it.
TEST(Cli, HelpTextsListEveryOptionTheCommandTakes) {
    const struct {
        const char *command;
        std::vector<std::string> options;
    } cases[] = {
        {"frames", {"--format", "-o", "--follow", "--repair"}},
        {"telemetry",
         {"--format", "-o", "--follow", "--repair", "--db", "--from", "--to", "--station"}},
        {"kiss", {"-o", "--follow", "--repair"}},
        {"plot", {"-o", "--fields", "--from", "--to", "--repair", "--follow", "--db", "--station"}},
        {"summary",
         {"--format", "-o", "--repair", "--db", "--from", "--to", "--station", "--limits"}},
        {"archive", {"--db", "--station", "--repair", "--follow", "--redecode", "--verify"}},
    };
    for (const auto &c : cases) {
        e2e::scratch_dir dir;
        e2e::run_result r = e2e::run_in(dir.path, tool, {c.command, "--help"});
        EXPECT_EQ(r.status, 0) << c.command;
        for (const std::string &option : c.options) {
            bool listed = r.out.find("[" + option) != std::string::npos ||
                          r.out.find(" " + option + " ") != std::string::npos;
            EXPECT_TRUE(listed) << c.command << " " << option;
        }
    }
}

// The field names of a record, in order.
std::vector<std::string> names_of(const out_record &rec) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < rec.count; i++) {
        names.push_back(rec.fields[i].name);
    }
    return names;
}

// The words of a text that are written like field names with a part after
// an underscore (eps_v_bat_v, rssi_dbm_min), in order of appearance.
std::vector<std::string> underscored_words(const std::string &text) {
    static const std::regex word("[a-z][a-z0-9]*(_[a-z0-9]+)+");
    std::vector<std::string> words;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word);
         it != std::sregex_iterator(); ++it) {
        words.push_back(it->str());
    }
    return words;
}

// The names a help text lists one per line, "  name  what it is", in order.
std::vector<std::string> listed_names(const std::string &help) {
    static const std::regex line("^  ([a-z][a-z0-9_]*)  +\\S");
    std::vector<std::string> names;
    for (const std::string &l : lines_of(help)) {
        std::smatch m;
        if (std::regex_search(l, m, line)) {
            names.push_back(m[1]);
        }
    }
    return names;
}

// The part of the README under a heading, up to the next heading.
std::string readme_section(const std::string &heading) {
    const std::string readme = e2e::read_file(README_PATH);
    size_t at = readme.find("\n" + heading + "\n");
    EXPECT_NE(at, std::string::npos) << heading;
    size_t end = readme.find("\n#", at + heading.size() + 2);
    return readme.substr(at, end - at);
}

TEST(Cli, HelpTextsAndTheReadmeNameTheRecordsOwnFields) {
    out_record rec{};
    frame_names(&rec, true, true);
    std::vector<std::string> frame_fields = names_of(rec);
    telemetry_names(&rec, true, true);
    const std::vector<std::string> telemetry_fields = names_of(rec);
    pass_summary blank;
    summary_begin(&blank);
    summary_texts texts;
    summary_fields(&rec, &blank, "", &texts);
    // The lists of the beacons after the figures, and the members of their records.
    limits_config one_limit;
    char error[LIMITS_ERROR_SIZE];
    ASSERT_EQ(parse_limits_text(&one_limit, "[limits.eps_v_bat_v]\n", "l.toml", error), 0);
    summary_passes lists{.passes = {{}}, .callsigns = {{}}, .limits = &one_limit, .health = {{}}};
    passes_records list_records;
    passes_fields(&rec, &lists, &list_records);
    const std::vector<std::string> summary_names = names_of(rec);
    std::vector<std::string> summary_members;
    for (const auto *records :
         {&list_records.passes, &list_records.callsigns, &list_records.health}) {
        for (const std::string &name : names_of(records->front())) {
            summary_members.push_back(name);
        }
    }
    // Words written like field names that name something else.
    const std::vector<std::string> others = {"group_column_unit", "raw_beacon_data", "beacon_tool",
                                             "beacon_decoder",    "crc_mismatch",    "bad_length"};
    auto help = [](const char *command) {
        e2e::scratch_dir dir;
        return e2e::run_in(dir.path, tool, {command, "--help"}).out;
    };
    auto known = [](const std::vector<std::string> &names, const std::string &word) {
        return std::find(names.begin(), names.end(), word) != names.end();
    };

    const std::string frames_help = help("frames");
    out_record plain{};
    frame_names(&plain, false);
    const std::vector<std::string> plain_frame_fields = names_of(plain);
    std::vector<std::string> listed = listed_names(frames_help);
    EXPECT_EQ(listed, plain_frame_fields) << "frames --help lists every field, in record order";
    for (size_t i = plain_frame_fields.size(); i < frame_fields.size(); i++) {
        EXPECT_NE(frames_help.find(frame_fields[i]), std::string::npos)
            << "frames --help tells of " << frame_fields[i] << ", which --repair or --combine adds";
    }

    // A summary lists its figures one per line, then the beacon values whose
    // NAME_min and NAME_max it gives.
    const std::string summary_help = help("summary");
    listed = listed_names(summary_help);
    for (const std::string &word : underscored_words(summary_help)) {
        if (known(others, word) || known(summary_members, word)) {
            continue;
        }
        if (!known(listed, word) && !word.ends_with("_min")) {
            listed.push_back(word + "_min");
            listed.push_back(word + "_max");
        } else if (word.ends_with("_min")) {
            listed.push_back(word.substr(0, word.size() - 4) + "_max");
        }
    }
    std::vector<std::string> summary_told;
    for (const std::string &name : listed) {
        if (!known(summary_told, name)) {
            summary_told.push_back(name);
        }
    }
    std::vector<std::string> sorted_names = summary_names;
    std::sort(summary_told.begin(), summary_told.end());
    std::sort(sorted_names.begin(), sorted_names.end());
    EXPECT_EQ(summary_told, sorted_names) << "summary --help tells of every figure";
    for (const std::string &member : summary_members) {
        bool last = member.ends_with("_last");
        EXPECT_TRUE(last || summary_help.find(" " + member) != std::string::npos)
            << "summary --help tells of " << member;
    }

    struct Text {
        const char *where;
        std::string text;
        const std::vector<std::string> &fields;
        bool whole;  // names every field of the record
    };
    const Text texts_of_fields[] = {
        {"telemetry --help", help("telemetry"), telemetry_fields, false},
        {"plot --help", help("plot"), telemetry_fields, false},
        {"README frames", readme_section("### frames"), frame_fields, false},
        {"README telemetry", readme_section("### telemetry"), telemetry_fields, false},
        {"README summary", readme_section("### summary: how the pass went"), summary_names, false},
    };
    for (const Text &t : texts_of_fields) {
        for (const std::string &word : underscored_words(t.text)) {
            if (known(others, word)) {
                continue;
            }
            bool summary = &t.fields == &summary_names;
            bool range = summary && known(t.fields, word + "_min");
            bool member = summary && known(summary_members, word);
            EXPECT_TRUE(known(t.fields, word) || range || member)
                << t.where << " names no field " << word;
        }
    }
    for (const std::string &name : plain_frame_fields) {
        EXPECT_NE(readme_section("### frames").find("`" + name + "`"), std::string::npos)
            << "the README's frames list lacks " << name;
    }
}

TEST(Cli, OutputFileOptionsAnywhereAndNothingElseOnStandardOutput) {
    e2e::scratch_dir dir;
    bytes frame = make_frame(make_command_payload(0x1234, 2), 0, 0, "Q9ZXW ");
    e2e::write_file(dir / "cap.bin", concat({{0x00}, frame}));
    e2e::run_result r =
        e2e::run_in(dir.path, tool, {"frames", "cap.bin", "-o", "f.csv", "--format", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> rows = lines_of(e2e::read_file(dir / "f.csv"));
    ASSERT_EQ(rows.size(), 2u);
    const std::string start = "1," + std::to_string(frame.size()) + ",ok,Q9ZXW,";
    EXPECT_EQ(rows[1].substr(0, start.size()), start) << "the offset counts the stray byte";
}

TEST(Cli, EmptyCaptureGivesAHeaderOnlyCsvAndNoJsonLines) {
    e2e::scratch_dir dir;
    e2e::write_file(dir / "raw_beacon_data.bin", {});
    EXPECT_EQ(e2e::run_in(dir.path, tool, {"frames"}).out, "");
    EXPECT_EQ(e2e::run_in(dir.path, tool, {"frames", "--format=csv"}).out.substr(0, 16),
              "offset,length,ve");
    EXPECT_EQ(e2e::run_in(dir.path, tool, {"kiss"}).out, "");
}

// Standard output of the tool run on capture in a scratch directory.
std::string tool_output(const bytes &capture, std::vector<std::string> args) {
    e2e::scratch_dir dir;
    e2e::write_file(dir / "cap.bin", capture);
    args.push_back("cap.bin");
    e2e::run_result r = e2e::run_in(dir.path, tool, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(Cli, RepairOnlyWhenAskedAndOtherwiseTheSameRecords) {
    std::mt19937 rng(21);
    // A beacon received as sent first: a repaired beacon needs one before it.
    const bytes earlier = make_frame(make_beacon_payload(0), 9, 8, "Q9ZXW ");
    const bytes good = make_frame(make_command_payload(0x1234, 30), 1, 2, "DL0GS ");
    const bytes beacon = make_frame(make_beacon_payload(1), 9, 8, "Q9ZXW ");
    const bytes overlong = make_overlong_frame(rng, 320);
    const int32_t flip = 8 * 100 + 3;
    const bytes sent = concat({earlier, good, beacon, good, overlong});
    const bytes received = concat(
        {earlier, good, with_flip(beacon, flip), with_flip(with_flip(good, 163), 246), overlong});

    const std::vector<std::string> plain = lines_of(tool_output(received, {"frames"}));
    const std::vector<std::string> repaired =
        lines_of(tool_output(received, {"frames", "--repair"}));
    const std::vector<std::string> as_sent = lines_of(tool_output(sent, {"frames"}));
    ASSERT_EQ(plain.size(), 5u);
    ASSERT_EQ(repaired.size(), 5u);
    const char *verdicts[] = {"ok", "ok", "crc_mismatch", "crc_mismatch", "bad_length"};
    for (size_t k = 0; k < 5; k++) {
        EXPECT_NE(plain[k].find(std::string("\"verdict\":\"") + verdicts[k]), std::string::npos);
        EXPECT_EQ(plain[k].find("repair"), std::string::npos) << "nothing new without --repair";
        std::string expected = plain[k].substr(0, plain[k].size() - 1) +
                               ",\"repaired_bits\":[],\"repair_rejected\":null}";
        if (k == 2) {
            expected = as_sent[2];
            expected.replace(expected.find("\"ok\""), 4, "\"repaired\"");
            expected.pop_back();
            expected +=
                ",\"repaired_bits\":[" + std::to_string(flip) + "],\"repair_rejected\":null}";
        }
        EXPECT_EQ(repaired[k], expected) << k;
    }

    const std::vector<std::string> rows =
        lines_of(tool_output(received, {"telemetry", "--repair", "--format=csv"}));
    const std::vector<std::string> sent_rows =
        lines_of(tool_output(sent, {"telemetry", "--format=csv"}));
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(sent_rows.size(), 3u);
    EXPECT_EQ(rows[0],
              sent_rows[0].substr(0, sent_rows[0].size() - 1) + ",repaired_bits,repair_rejected\r");
    std::string row = sent_rows[2];
    row.replace(row.find(",ok,"), 4, ",repaired,");
    EXPECT_EQ(rows[2], row.substr(0, row.size() - 1) + "," + std::to_string(flip) + ",\r");

    EXPECT_EQ(tool_output(received, {"kiss"}), tool_output(concat({earlier, good}), {"kiss"}));
    EXPECT_EQ(tool_output(received, {"kiss", "--repair"}),
              tool_output(concat({earlier, good, beacon}), {"kiss"}))
        << "the repaired beacon joins the good frames, the frame with two flips stays out";
}

// ---- summary

// A real as the JSON records write it.
std::string json_real(double value) {
    char text[REAL_TEXT_SIZE];
    format_real(text, value);
    return text;
}

TEST(Summary, CountsAndRangesOfAPassBuiltToKnownFigures) {
    // Beacons 0, 6 and 3 carry CurrentTime 12:00, 13:00 and 12:30 on
    // 2025-12-15 and Temp1 21.5, 22.1 and 21.8 C; beacon 3 arrives with one
    // flipped bit, the second command with two, so only a repair gives back
    // beacon 3. 8 stray bytes stand in front of frames.
    std::mt19937 rng(5);
    const bytes capture = concat({
        make_noise(rng, 5),
        make_frame(make_beacon_payload(0), 10, 0, "Q9ZXW "),
        make_noise(rng, 3),
        make_frame(make_beacon_payload(6), 200, 255, "Q9ZXW "),
        with_flip(make_frame(make_beacon_payload(3), 5, 128, "Q9ZXW "), 8 * 100 + 3),
        make_frame(make_command_payload(0x1234, 30), 50, 60, "DL0GS "),
        with_flip(with_flip(make_frame(make_command_payload(0x1234, 30), 1, 2, "DL0GS "), 163),
                  246),
        make_overlong_frame(rng, 320),
    });
    const std::string uplink_to_200 =
        json_real(convert_signal_strength(200)) +
        ",\"hferr_khz_min\":" + json_real(convert_frequency_error(0)) +
        ",\"hferr_khz_max\":" + json_real(convert_frequency_error(255));
    struct Case {
        const char *rule;
        std::vector<std::string> args;
        std::string head;  // the record up to the uplink's ranges
        std::string pass;  // the one pass of its beacons
    };
    const std::string bytes_read =
        "{\"capture\":\"cap.bin\",\"bytes\":" + std::to_string(capture.size()) + ",\"frames\":6,";
    const Case cases[] = {
        {"as received",
         {"summary", "--format=jsonl"},
         bytes_read +
             "\"ok\":3,\"repaired\":0,\"repair_rejected\":0,\"crc_mismatch\":2,\"bad_length\":1,"
             "\"bytes_discarded\":8,\"beacons\":2,\"first_beacon_time\":\"2025-12-15T12:00:00Z\","
             "\"last_beacon_time\":\"2025-12-15T13:00:00Z\",\"rssi_dbm_min\":" +
             json_real(convert_signal_strength(10)) + ",\"rssi_dbm_max\":" + uplink_to_200,
         "\"first_time\":\"2025-12-15T12:00:00Z\",\"last_time\":\"2025-12-15T13:00:00Z\","
         "\"step_s\":3600,\"expected\":2,\"received\":2}"},
        {"with a repair the repaired beacon counts as one that passed",
         {"summary", "--repair", "--format", "jsonl"},
         bytes_read +
             "\"ok\":3,\"repaired\":1,\"repair_rejected\":0,\"crc_mismatch\":1,\"bad_length\":1,"
             "\"bytes_discarded\":8,\"beacons\":3,\"first_beacon_time\":\"2025-12-15T12:00:00Z\","
             "\"last_beacon_time\":\"2025-12-15T13:00:00Z\",\"rssi_dbm_min\":" +
             json_real(convert_signal_strength(5)) + ",\"rssi_dbm_max\":" + uplink_to_200,
         "\"first_time\":\"2025-12-15T12:00:00Z\",\"last_time\":\"2025-12-15T13:00:00Z\","
         "\"step_s\":1800,\"expected\":3,\"received\":3}"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> lines = lines_of(tool_output(capture, c.args));
        ASSERT_EQ(lines.size(), 1u) << c.rule << ": one JSON object";
        EXPECT_EQ(lines[0].substr(0, c.head.size()), c.head) << c.rule;
        EXPECT_NE(lines[0].find(",\"cdh_temp1_c_min\":21.5,\"cdh_temp1_c_max\":22.1,"),
                  std::string::npos)
            << c.rule;
        EXPECT_NE(lines[0].find(",\"passes\":[{\"station\":null,\"callsign\":\"Q9ZXW\"," + c.pass +
                                "],\"callsigns\":[{\"station\":null,\"callsign\":\"Q9ZXW\","),
                  std::string::npos)
            << c.rule << ": the passes after the figures\n"
            << lines[0];
        EXPECT_NE(lines[0].find(",\"cdh_temp1_c_last\":22.1,"), std::string::npos)
            << c.rule << ": the value of the latest beacon, not of the last frame";
    }

    const std::vector<std::string> text = lines_of(tool_output(capture, {"summary"}));
    const char *expected_lines[] = {
        "capture            cap.bin",
        "frames             6",
        "crc_mismatch       2",
        "first_beacon_time  2025-12-15T12:00:00Z",
        "cdh_temp1_c        21.5 to 22.1",
        "pass               Q9ZXW 2025-12-15T12:00:00Z to 2025-12-15T13:00:00Z, 2 of 2 beacons",
        "cdh_temp1_c_last   Q9ZXW 22.1",
    };
    for (const char *line : expected_lines) {
        EXPECT_NE(std::find(text.begin(), text.end(), line), text.end()) << line;
    }
    EXPECT_EQ(text.size(), 21u + 1u + 1u + 7u)
        << "one line per figure, a range's two ends on one, then the pass, the boots and the "
           "latest values";
}

TEST(Summary, FiguresWithoutValuesAreNullAndADashInTheText) {
    const std::string text =
        tool_output(make_frame(make_command_payload(0x1234, 3), 0, 0, "Q9ZXW "), {"summary"});
    EXPECT_NE(text.find("\nbeacons            0\nfirst_beacon_time  -\n"), std::string::npos);
    EXPECT_NE(text.find("\neps_v_bat_v        -\n"), std::string::npos);
    const std::string json = tool_output({}, {"summary", "--format=jsonl"});
    EXPECT_NE(json.find("\"frames\":0,"), std::string::npos);
    EXPECT_NE(json.find("\"first_beacon_time\":null,"), std::string::npos);
    EXPECT_NE(json.find("\"com_temp_c_max\":null,\"passes\":[],\"callsigns\":[]}\n"),
              std::string::npos);
}

// ---- child processes for standard input and follow mode

// A child started in dir with TZ=UTC, standard input from in_path (or
// /dev/null), standard output and error into files. Killed and reaped when the
// test ends early, so no test leaves a process behind.
struct child_process {
    pid_t pid = -1;
    int status = -1;
    rusage usage{};

    child_process(const std::filesystem::path &dir, const std::vector<std::string> &args,
                  const std::string &in_path = "/dev/null") {
        pid = e2e::spawn_in(dir, tool, args, in_path);
    }
    ~child_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits up to timeout for the child to end; true when it did.
    bool wait_for(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int ws = 0;
            if (wait4(pid, &ws, WNOHANG, &usage) == pid) {
                status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST(Cli, DashReadsStandardInput) {
    e2e::scratch_dir dir;
    bytes frame = make_frame(make_beacon_payload(3), 0, 0, "Q9ZXW ");
    e2e::write_file(dir / "in.bin", concat({{0x11, 0x22}, frame}));
    child_process child(dir.path, {"telemetry", "-"}, (dir / "in.bin").string());
    ASSERT_TRUE(child.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(child.status, 0);
    std::vector<std::string> lines = lines_of(e2e::read_file(dir / ".stdout"));
    ASSERT_EQ(lines.size(), 1u);
    const std::string start = "{\"offset\":2,\"verdict\":\"ok\",\"callsign\":\"Q9ZXW\",";
    EXPECT_EQ(lines[0].substr(0, start.size()), start);
}

// Appends bytes to the file the way a receiver does: one write at its end.
void append_to(const std::filesystem::path &path, const uint8_t *data, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data, n), static_cast<ssize_t>(n));
    close(fd);
}

// Rows of a CSV file written so far, header excluded.
std::vector<std::string> csv_rows(const std::filesystem::path &path) {
    std::vector<std::string> lines = lines_of(e2e::read_file(path));
    return lines.empty() ? lines : std::vector<std::string>(lines.begin() + 1, lines.end());
}

// Waits until the file holds n CSV rows or the timeout passes.
std::vector<std::string> wait_for_rows(const std::filesystem::path &path, size_t n,
                                       std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> rows = csv_rows(path);
    while (rows.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rows = csv_rows(path);
    }
    return rows;
}

TEST(Follow, FramesSplitAcrossAppendsAreReportedOnceAndSigintEndsCleanly) {
    std::mt19937 rng(11);
    bytes capture;
    std::vector<int64_t> offsets;
    for (uint32_t i = 0; i < 12; i++) {
        capture = concat({capture, make_noise(rng, static_cast<int32_t>(rng() % 9))});
        offsets.push_back(static_cast<int64_t>(capture.size()));
        bytes payload = i % 3 == 0 ? make_command_payload(0x1234, static_cast<int32_t>(i))
                                   : make_beacon_payload(i);
        capture = concat({capture, i == 5 ? make_bad_crc_frame(payload, 1, 2, "Q9ZXW ")
                                          : make_frame(payload, 1, 2, "Q9ZXW ")});
    }
    e2e::scratch_dir dir;
    e2e::write_file(dir / "cap.bin", {});
    child_process child(dir.path,
                        {"frames", "--follow", "--format", "csv", "-o", "out.csv", "cap.bin"});
    // Piece sizes that cut frames anywhere, even inside the start pattern.
    const size_t pieces[] = {1, 2, 3, 5, 64, 97, 150, 211, 7, 400};
    size_t at = 0;
    for (size_t k = 0; at < capture.size(); k++) {
        size_t n = std::min(pieces[k % std::size(pieces)], capture.size() - at);
        append_to(dir / "cap.bin", capture.data() + at, n);
        at += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    std::vector<std::string> rows =
        wait_for_rows(dir / "out.csv", offsets.size(), std::chrono::seconds(5));

    auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(child.pid, SIGINT), 0);
    ASSERT_TRUE(child.wait_for(std::chrono::seconds(1))) << "still running 1 s after SIGINT";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(1));
    EXPECT_EQ(child.status, 0);

    rows = csv_rows(dir / "out.csv");
    ASSERT_EQ(rows.size(), offsets.size()) << "every frame exactly once";
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].substr(0, rows[i].find(',')), std::to_string(offsets[i])) << i;
        EXPECT_NE(rows[i].find(i == 5 ? ",crc_mismatch," : ",ok,"), std::string::npos) << i;
    }
}

TEST(Follow, IdleFollowSleepsAndSigtermEndsItWithTheHeaderWritten) {
    e2e::scratch_dir dir;
    e2e::write_file(dir / "cap.bin", {});
    child_process child(dir.path, {"telemetry", "--format=csv", "--follow", "cap.bin"});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    ASSERT_TRUE(child.wait_for(std::chrono::seconds(1)));
    EXPECT_EQ(child.status, 0);
    double cpu =
        static_cast<double>(child.usage.ru_utime.tv_sec + child.usage.ru_stime.tv_sec) +
        static_cast<double>(child.usage.ru_utime.tv_usec + child.usage.ru_stime.tv_usec) / 1e6;
    EXPECT_LT(cpu, 0.3) << "a follower waiting 0.6 s must sleep, not spin";
    EXPECT_EQ(e2e::read_file(dir / ".stdout").substr(0, 24), "offset,verdict,callsign,");
}

TEST(Follow, ACaptureThatShrinksIsANewCaptureReadFromItsStart) {
    const bytes old_pass = concat({make_frame(make_beacon_payload(1), 0, 0, "Q9ZXW "),
                                   make_frame(make_beacon_payload(2), 0, 0, "Q9ZXW ")});
    const bytes new_pass = concat({{0x00}, make_frame(make_beacon_payload(7), 0, 0, "Q9ZXW ")});
    e2e::scratch_dir dir;
    e2e::write_file(dir / "cap.bin", old_pass);
    child_process child(dir.path, {"frames", "--follow", "cap.bin"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    e2e::write_file(dir / "cap.bin", new_pass);  // truncated and written anew, as cp does
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    ASSERT_TRUE(child.wait_for(std::chrono::seconds(2)));
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(e2e::read_file(dir / ".stderr"),
              "beacon_tool: cap.bin: truncated or written anew; following it from its start as a "
              "new capture\n");
    EXPECT_EQ(e2e::read_file(dir / ".stdout"),
              tool_output(old_pass, {"frames"}) + tool_output(new_pass, {"frames"}));
}

TEST(Cli, ACaptureCutDuringTheRunEndsWithStatusOneAfterWhatWasRead) {
    // The output is a FIFO: the tool waits in its open until the test reads
    // it, and then in its writes once the pipe is full, so the capture is cut
    // at a known point of the run.
    bytes capture;
    for (uint32_t i = 0; i < 4000; i++) {
        capture = concat({capture, {0x00}, make_frame(make_beacon_payload(i), 0, 0, "Q9ZXW ")});
    }
    const size_t CUT = 20000;
    struct Case {
        const char *rule;
        bool cut_before_reading;  // else below what was already read
    };
    const Case cases[] = {
        {"the file ends before the size it had when opened", true},
        {"the file ends before bytes already read", false},
    };
    const std::vector<std::string> whole = lines_of(tool_output(capture, {"frames"}));
    for (const Case &c : cases) {
        e2e::scratch_dir dir;
        e2e::write_file(dir / "cap.bin", capture);
        ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
        child_process child(dir.path, {"frames", "-o", "out.fifo", "cap.bin"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (c.cut_before_reading) {
            std::filesystem::resize_file(dir / "cap.bin", CUT);
        }
        FILE *out = fopen((dir / "out.fifo").c_str(), "rb");
        ASSERT_NE(out, nullptr);
        if (!c.cut_before_reading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pipe fills
            std::filesystem::resize_file(dir / "cap.bin", CUT);
        }
        std::string records;
        char buffer[65536];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) {
            records.append(buffer, n);
        }
        fclose(out);
        ASSERT_TRUE(child.wait_for(std::chrono::seconds(10))) << c.rule;
        EXPECT_EQ(child.status, 1) << c.rule;
        EXPECT_EQ(e2e::read_file(dir / ".stderr"),
                  "beacon_tool: cap.bin: the capture shrank while being read\n")
            << c.rule;
        std::vector<std::string> lines = lines_of(records);
        ASSERT_FALSE(lines.empty()) << c.rule << ": what was read is reported";
        ASSERT_LT(lines.size(), whole.size()) << c.rule;
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), whole.begin())) << c.rule;
        if (c.cut_before_reading) {
            EXPECT_EQ(lines, lines_of(tool_output(bytes(capture.begin(), capture.begin() + CUT),
                                                  {"frames"})));
        }
    }
}

// A --db value names its store by its prefix alone, and a message shows it
// with every password hidden: a file whose name looks like a URI's user part
// stays as it is, a server URI without a password loses nothing.
TEST(ArchiveStore, AValueNamesItsStoreByPrefixAndIsShownWithoutPasswords) {
    struct case_ {
        const char *where;
        bool file;
        bool password;  // a server's URI with a password: refused
        const char *shown;
    };
    const case_ cases[] = {
        {"archive.sqlite", true, false, "archive.sqlite"},
        {"user:s3cret@host.sqlite", true, false, "user:s3cret@host.sqlite"},
        {"postgresql://station@db.example:5432/beacons", false, false,
         "postgresql://station@db.example:5432/beacons"},
        {"postgres://station:s3cret@db.example/beacons", false, true,
         "postgres://station:***@db.example/beacons"},
        {"postgresql:///beacons?user=station&password=s3cret", false, true,
         "postgresql:///beacons?user=station&password=***"},
        {"postgresql://station:a:b@db.example/beacons?password=s3cret&sslmode=require", false, true,
         "postgresql://station:***@db.example/beacons?password=***&sslmode=require"},
    };
    for (const case_ &c : cases) {
        char why[STORE_ERROR_SIZE] = "";
        EXPECT_EQ(store_available(c.where, why, sizeof why),
                  c.password ? STORE_UNAVAILABLE : STORE_OK)
            << c.where;
        EXPECT_EQ(strstr(why, "password on the command line") != nullptr, c.password) << c.where;
        EXPECT_EQ(store_is_file(c.where), c.file) << c.where;
        EXPECT_EQ(store_shown_name(c.where), c.shown) << c.where;
    }
}

}  // namespace
