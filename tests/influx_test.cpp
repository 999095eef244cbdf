// The line protocol feed of `telemetry --format influx`: texts escaped for
// their place in a line, and which beacons give a line with which tags. The
// lines read back by a real InfluxDB are checked by beacon_tool_feed_check.py.
#include "records/influx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture_builder.h"
#include "repair_finder.h"
#include "stream_text.h"

namespace {

// A text as out_influx_text writes it.
std::string influx_text_of(const std::string &text, influx_text kind, bool from_radio) {
    return written_by([&](FILE *out) {
        write_through(out, [&](console *t) { out_influx_text(t, text.c_str(), kind, from_radio); });
    });
}

// Bytes that end one piece of a long text and start the next.
constexpr size_t PIECE = (PIECE_MAX - 8) / 2;

TEST(InfluxText, HostileTextsAreEscapedForTheirPlaceInALine) {
    struct Case {
        const char *rule;
        std::string text;
        bool from_radio;
        std::string tag;     // as a tag key or value
        std::string quoted;  // inside a quoted field value
    };
    const Case cases[] = {
        {"plain", "Q9ZXW", true, "Q9ZXW", "Q9ZXW"},
        {"empty", "", true, "", ""},
        {"blanks, commas and equals signs end a tag", "a b,c=d", true, "a\\ b\\,c\\=d", "a b,c=d"},
        {"quotes end a quoted text", "say \"hi\"", true, "say\\ \"hi\"", "say \\\"hi\\\""},
        {"a backslash stands for itself in a tag", "a\\b", true, "a\\b", "a\\\\b"},
        {"a backslash before a special character", "a\\,b", true, "a\\\\,b", "a\\\\,b"},
        {"a backslash ending a tag would escape the separator", "ab\\", true, "ab.", "ab\\\\"},
        {"a lone backslash", "\\", true, ".", "\\\\"},
        {"control bytes and DEL, line ends above all", "a\nb\r\t\x01\x7f", true, "a.b....",
         "a.b...."},
        {"radio bytes from 0x80 are Latin-1", "\xe9t\xe9", true, "\xc3\xa9t\xc3\xa9",
         "\xc3\xa9t\xc3\xa9"},
        {"other texts keep their bytes", "Z\xc3\xbcrich 1", false, "Z\xc3\xbcrich\\ 1",
         "Z\xc3\xbcrich 1"},
        {"a backslash closing a piece but not the text", std::string(PIECE - 1, 'x') + "\\y", true,
         std::string(PIECE - 1, 'x') + "\\y", std::string(PIECE - 1, 'x') + "\\\\y"},
        {"a backslash ending a text of many pieces", std::string(3 * PIECE, 'x') + "\\", true,
         std::string(3 * PIECE, 'x') + ".", std::string(3 * PIECE, 'x') + "\\\\"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(influx_text_of(c.text, influx_text::tag, c.from_radio), c.tag) << c.rule;
        EXPECT_EQ(influx_text_of(c.text, influx_text::quoted, c.from_radio), c.quoted) << c.rule;
    }
}

// The frame decoded, with the verdict the finder gave it.
found_frame found(const bytes &frame, frame_verdict verdict) {
    found_frame f;
    decode_found_frame(&f, frame.data(), static_cast<int32_t>(frame.size()), 0);
    f.verdict = verdict;
    return f;
}

// The line of a frame's beacon, "" for none.
std::string line_of(const found_frame &f, const char *station) {
    return written_by([&](FILE *out) { EXPECT_EQ(write_influx_beacon(out, &f, station), 0); });
}

// The part of a line before its fields: the measurement and the tags.
std::string series_of(const std::string &line) {
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '\\') {
            i++;
        } else if (line[i] == ' ') {
            return line.substr(0, i);
        }
    }
    return line;
}

TEST(InfluxLine, BeaconsThatPassedWithTheirTagsAndNothingElse) {
    const bytes beacon = make_frame(make_beacon_payload(0), 0, 0, "Q9ZXW ");
    const bytes hostile_call = make_frame(make_beacon_payload(0), 0, 0, "A=B,C\\");
    const bytes command = make_frame(make_command_payload(0x7778, 186), 0, 0, "Q9ZXW ");
    struct Case {
        const char *rule;
        const bytes *frame;
        frame_verdict verdict;
        const char *station;
        const char *series;  // null: no line
    };
    const Case cases[] = {
        {"a beacon", &beacon, frame_verdict::ok, nullptr, "beacon,callsign=Q9ZXW"},
        {"the station named", &beacon, frame_verdict::ok, "gs 1,north",
         "beacon,callsign=Q9ZXW,station=gs\\ 1\\,north"},
        {"an empty station is left out", &beacon, frame_verdict::ok, "", "beacon,callsign=Q9ZXW"},
        {"repaired", &beacon, frame_verdict::repaired, "gs",
         "beacon,callsign=Q9ZXW,station=gs,verdict=repaired"},
        {"a hostile callsign", &hostile_call, frame_verdict::ok, nullptr,
         "beacon,callsign=A\\=B\\,C."},
        {"a failed check carries garbage", &beacon, frame_verdict::crc_mismatch, "gs", nullptr},
        {"another command", &command, frame_verdict::ok, "gs", nullptr},
    };
    for (const Case &c : cases) {
        std::string line = line_of(found(*c.frame, c.verdict), c.station);
        if (c.series == nullptr) {
            EXPECT_EQ(line, "") << c.rule;
            continue;
        }
        EXPECT_EQ(series_of(line), c.series) << c.rule;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.rule << ": one line";
    }
    const bytes blank_call = make_frame(make_beacon_payload(0), 0, 0, "      ");
    EXPECT_EQ(series_of(line_of(found(blank_call, frame_verdict::ok), "gs")), "beacon,station=gs")
        << "an empty callsign is left out";
}

// The fields carry their types, texts quoted and escaped; CurrentTime is the
// timestamp and no field.
TEST(InfluxLine, TypedFieldsAndCurrentTimeAsTheTimestamp) {
    bytes payload = make_beacon_payload(0);
    put_u32(payload, 94, 0xFFFFFFFFu);  // -1: one second before the epoch
    put_text(payload, 61, 24, "say \"hi\"\\\nnow, a=b");
    const std::string line =
        line_of(found(make_frame(payload, 0, 0, "Q9ZXW "), frame_verdict::ok), "");
    const std::string fields = line.substr(series_of(line).size());
    for (const char *expected :
         {" header_bat=\"", ",header_sponsor=\"say \\\"hi\\\"\\\\.now, a=b", ",valid_log=true,",
          ",cdh_boots=", "i,cdh_uptime_s=", ",eps_v_bat_v="}) {
        EXPECT_NE(fields.find(expected), std::string::npos) << expected << " in " << fields;
    }
    EXPECT_EQ(fields.find("cdh_current_time"), std::string::npos);
    EXPECT_EQ(fields.substr(fields.size() - 4), " -1\n");
}

// Every number and flag of the telemetry record stands in the line with its
// value and the protocol's mark of its type, whole reals without one.
TEST(InfluxLine, NumbersAndFlagsAreTheRecordsTyped) {
    const found_frame f =
        found(make_frame(make_beacon_payload(3), 0, 0, "Q9ZXW "), frame_verdict::ok);
    const std::string line = line_of(f, nullptr);
    out_record rec{};
    telemetry_view view;
    telemetry_fields(&rec, &f, &view);
    int32_t checked = 0;
    for (int32_t i = 3; i < rec.count; i++) {  // past offset, verdict and callsign
        const out_field &field = rec.fields[i];
        std::string value;
        if (field.kind == field_kind::integer) {
            value = std::to_string(field.integer) + "i";
        } else if (field.kind == field_kind::boolean) {
            value = field.boolean ? "true" : "false";
        } else if (field.kind == field_kind::real) {
            char text[REAL_TEXT_SIZE];
            format_real(text, field.real);
            value = text;
        } else {
            continue;
        }
        std::string pair = std::string(field.name) + "=" + value;
        EXPECT_TRUE(line.find("," + pair + ",") != std::string::npos ||
                    line.find("," + pair + " ") != std::string::npos)
            << pair;
        checked++;
    }
    EXPECT_GT(checked, 70);
}

}  // namespace
