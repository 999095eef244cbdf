/*
 * Checks a beacon's path from raw payload bytes to a line in a log file. Byte vectors stand in for
 * received payloads; they are decoded into a beacon_record, formatted as a text row, and compared
 * as a whole or word by word against fixed expectations. A second group of tests appends payloads
 * to a log in a temporary directory and reads the file back to check the header block, the row
 * count since the last header, and the status for short payloads and failed opens or writes. The
 * time zone is process-wide state, so the tests that compare formatted times set it to UTC before
 * anything is formatted.
 */
#include "beacon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "beacon_log.h"

namespace {

using payload = std::vector<uint8_t>;

// The expected rows contain local time, so without this they would depend on the host's zone. The
// third argument of setenv replaces a TZ that is already set, and tzset makes the C library take
// up the new value, which localtime_r is not required to do by itself.
void use_utc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// Byte i holds i: every field reads a value of its own, so a field taken
// from the wrong offset shows up in the row.
payload identity_payload() {
    // The index fits a byte because the minimum payload is 185 bytes long, so no value repeats. A
    // little-endian 16-bit field at offset 88 reads 88 + 89 * 256 = 22872, which is the Boots
    // value in the expected identity row.
    payload p(BEACON_MIN_PAYLOAD);
    for (size_t i = 0; i < p.size(); i++) {
        p[i] = static_cast<uint8_t>(i);
    }
    return p;
}

// Takes the payload by value, so the caller's copy stays as it was and calls can be chained. There
// is no bounds check: offset plus the number of bytes must not exceed the payload's size.
payload with_bytes(payload p, size_t offset, const std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i < bytes.size(); i++) {
        p[offset + i] = bytes[i];
    }
    return p;
}

const char LOGGING_TIME[] = "Mon Jan  1 00:00:00";

// Decodes and formats in one step with a fixed logging time, so the result does not depend on the
// clock. The payload must hold at least BEACON_MIN_PAYLOAD bytes, since only its pointer is handed
// on. The check is an EXPECT because an ASSERT cannot be used in a function that returns a value;
// a failed format gives an empty string.
std::string row_of(const payload &p) {
    beacon_record rec;
    fill_beacon_record(&rec, p.data());
    char row[BEACON_ROW_MAX];
    int32_t len = format_beacon_row(row, sizeof row, &rec, LOGGING_TIME);
    EXPECT_GT(len, 0);
    return len > 0 ? std::string(row, static_cast<size_t>(len)) : std::string();
}

// Splits on runs of whitespace, so column padding does not matter to the callers. Spacing has to
// be checked by separate comparisons of the full text.
std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// The row's sections between " | " (0 logging time, 1 texts, 2 Valid, 3 CDH,
// 4 LOG/FLASH, 5 EPS, 6 ADCS, 7 COM, 8 PL), split into words.
std::string row_word(const std::string &row, size_t section, size_t word) {
    size_t begin = 0;
    for (size_t s = 0; s < section; s++) {
        // The 3 steps over the separator's own characters, so begin lands on the section's first
        // column. The row must contain at least as many separators as the section number.
        begin = row.find(" | ", begin) + 3;
    }
    // For the last section find returns npos, and substr then cuts the oversized count down to the
    // end of the row.
    std::vector<std::string> w = words(row.substr(begin, row.find(" | ", begin) - begin));
    // A word index beyond the section yields a marker that no expected value uses, so the
    // comparison fails with a readable message instead of reading out of range.
    return word < w.size() ? w[word] : "<missing>";
}

// Unscoped and based on size_t, so its names convert directly to the section index that row_word
// takes. The values must follow the order of the sections in the row.
enum section : size_t { VALID = 2, CDH = 3, LOG = 4, EPS = 5, ADCS = 6, COM = 7, PL = 8 };

// One raw field and the one word it must produce: bytes go in at offset, and the word is looked up
// by section and position within it. A word index counts the space-separated words before it, so a
// field whose text contains spaces shifts the ones after it; that is why CDH Free is word 7.
struct shown_case {
    const char *rule;
    size_t offset;
    std::vector<uint8_t> bytes;
    size_t section;
    size_t word;  // CDH words 3..6 are the CurrentTime text
    const char *expected;
};

// Raw bytes placed in an all-zero beacon and the text that the row shows.
const std::vector<shown_case> SHOWN_CASES = {
    {"I_Bat 320 is zero current", 109, {0x40, 0x01}, EPS, 0, "0.00"},
    {"I_Bat 0 goes negative in integers first", 109, {0, 0}, EPS, 0, "-1032.26"},
    {"I_Bat 1023", 109, {0xFF, 0x03}, EPS, 0, "2267.74"},
    {"I_PCU uses the current formula", 119, {0xFF, 0x03}, EPS, 5, "2267.74"},
    {"V_SA 1023 with 41/27", 111, {0xFF, 0x03}, EPS, 1, "5.01"},
    {"V_SA 65535 with 41/27", 111, {0xFF, 0xFF}, EPS, 1, "321.02"},
    {"V_BAT 1023 with 2.6", 117, {0xFF, 0x03}, EPS, 4, "8.58"},
    {"V5_M 1023 with 5/3", 123, {0xFF, 0x03}, EPS, 7, "5.50"},
    {"V3_M 1023 with 101/91", 125, {0xFF, 0x03}, EPS, 8, "3.66"},
    {"V3_M 65535 with 101/91", 125, {0xFF, 0xFF}, EPS, 8, "234.63"},
    {"V_BATs 1023", 129, {0xFF, 0x03}, EPS, 10, "8.58"},
    {"first V_BAT3 1023", 137, {0xFF, 0x03}, EPS, 14, "8.58"},
    {"second V_BAT0 1023", 141, {0xFF, 0x03}, EPS, 17, "8.58"},
    {"second V_BAT3 1023", 147, {0xFF, 0x03}, EPS, 20, "8.58"},
    {"BAT1_T 0", 113, {0, 0}, EPS, 2, "-50.00"},
    {"BAT2_T 1023", 115, {0xFF, 0x03}, EPS, 3, "280.00"},
    {"T_PRU 1023", 121, {0xFF, 0x03}, EPS, 6, "280.00"},
    {"T_BAT 1023", 127, {0xFF, 0x03}, EPS, 9, "280.00"},
    {"EPS TEMP raw", 140, {0xFF}, EPS, 16, "255"},
    {"Temp1 2500 in hundredths", 102, {0xC4, 0x09}, CDH, 9, "25.00"},
    {"Temp1 65535 stays positive", 102, {0xFF, 0xFF}, CDH, 9, "655.35"},
    {"Temp2 2500", 104, {0xC4, 0x09}, CDH, 10, "25.00"},
    {"CDH Free 65535 in bytes", 98, {0xFF, 0xFF}, CDH, 7, "2097120"},
    {"CDH Largest 65535 in bytes", 100, {0xFF, 0xFF}, CDH, 8, "2097120"},
    {"LOG/FLASH Free 65535 in bytes", 106, {0xFF, 0xFF}, LOG, 0, "2097120"},
    {"LOG/FLASH Stat in uppercase hex", 108, {0xAB}, LOG, 1, "AB"},
    {"CDH SW in two uppercase hex digits", 87, {0x0A}, CDH, 0, "0A"},
    {"Boots little-endian", 88, {0x34, 0x12}, CDH, 1, "4660"},
    {"Uptime is signed", 90, {0xFF, 0xFF, 0xFF, 0xFF}, CDH, 2, "-1s"},
    {"CurrentTime in local time", 94, {0xD2, 0x02, 0x96, 0x49}, CDH, 3, "Fri"},
    {"CurrentTime without the year", 94, {0xD2, 0x02, 0x96, 0x49}, CDH, 6, "23:31:30"},
    {"LastRSSI 0", 171, {0}, COM, 0, "-172.0dBm"},
    {"LastRSSI 255", 171, {0xFF}, COM, 0, "5.5dBm"},
    {"AvgRSSI", 172, {0x34, 0x12}, COM, 1, "4660"},
    {"TX", 178, {0x34, 0x12}, COM, 4, "4660"},
    {"HFerr 0", 180, {0}, COM, 5, "-73.0"},
    {"HFerr 255", 180, {0xFF}, COM, 5, "20.0"},
    {"COM Temp 0", 181, {0}, COM, 6, "-68.00"},
    {"COM Temp 255", 181, {0xFF}, COM, 6, "457.94"},
    {"PL 0x00", 182, {0x00}, PL, 0, "-67.84"},
    {"PL 0x7F", 182, {0x7F}, PL, 0, "63.13"},
    {"PL 0x80 is -128", 183, {0x80}, PL, 1, "-199.84"},
    {"PL 0xFF is -1", 184, {0xFF}, PL, 2, "-68.87"},
    {"Act 0xFF is -1", 168, {0xFF}, ADCS, 19, "-1"},
    {"Gyro 0xFF is 255", 150, {0xFF}, ADCS, 1, "255"},
    {"Valid 0x15 from L down to P", 86, {0x15}, VALID, 0, "10101"},
    {"Valid 0x10 is L only", 86, {0x10}, VALID, 0, "10000"},
    {"Valid bits 5..7 are not flags", 86, {0xE0}, VALID, 0, "00000"},
    {"PDU 0x01 is flag 1, printed first", 139, {0x01}, EPS, 15, "100000"},
    {"PDU 0x20 is flag 6, printed last", 139, {0x20}, EPS, 15, "000001"},
    {"PDU bits 6..7 are not flags", 139, {0xC0}, EPS, 15, "000000"},
};

// The expected values pin scale and offset at the ends of a range. I_Bat fits (raw - 320) / 0.31:
// 320 gives 0.00, 0 gives -1032.26 and 1023 gives 703 / 0.31 = 2267.74. V_SA fits raw * 3.3 / 1023
// * 41 / 27, so 65535 gives 321.02. The memory sizes are raw * 32, so 65535 gives 2097120.
TEST(BeaconValuesTest, RawBytesToShownText) {
    use_utc();
    for (const shown_case &c : SHOWN_CASES) {
        // The payload starts as zeros, so the bytes of the case are the only non-zero input. A
        // value taken from a neighbouring offset would show the zero result instead.
        std::string row = row_of(with_bytes(payload(BEACON_MIN_PAYLOAD), c.offset, c.bytes));
        EXPECT_EQ(row_word(row, c.section, c.word), c.expected) << c.rule << "\n" << row;
    }
}

// The one test that decides, for the decoder and for beacon_tool, whether a
// payload is logged as a beacon.
TEST(BeaconValuesTest, CompleteBeaconIsCommandIdAndLength) {
    struct Case {
        const char *rule;
        payload p;
        bool complete;
    };
    // The cases with a wrong command ID are 186 bytes long, so length cannot be the reason for
    // their rejection. Both bytes of 0x7777 are equal, which is why one case changes the first
    // byte and another the second. An empty vector's data() may be null, so the length has to be
    // tested before the ID is read.
    const Case cases[] = {
        {"185 bytes with 0x7777", with_bytes(payload(185), 0, {0x77, 0x77}), true},
        {"184 bytes are too short", with_bytes(payload(184), 0, {0x77, 0x77}), false},
        {"another command ID", with_bytes(payload(186), 0, {0x78, 0x77}), false},
        {"the command ID is little-endian", with_bytes(payload(186), 0, {0x77, 0x78}), false},
        {"an empty payload is never read", payload(), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_complete_beacon(c.p.data(), static_cast<int32_t>(c.p.size())), c.complete)
            << c.rule;
    }
}

// The driver prints a frame's trailer bytes with these two conversions.
TEST(BeaconValuesTest, UplinkConversionsKeepTheirDecimals) {
    EXPECT_DOUBLE_EQ(convert_signal_strength(0), -172.0);
    EXPECT_NEAR(convert_signal_strength(255), 5.504, 0.001);
    EXPECT_DOUBLE_EQ(convert_frequency_error(0), -73.0);
    EXPECT_NEAR(convert_frequency_error(255), 20.031, 0.001);
}

// Every field from its own offset, at the widths of the row formats.
TEST(BeaconRowTest, IdentityPayloadRow) {
    use_utc();
    // Printable byte values make the text fields easy to trace: '!' is 33, the first byte of the
    // first text, and 36 ('$') is absent because that text takes three bytes. Byte 86 is 0x56,
    // whose low five bits print as 10110. Byte 139 is 0x8B, with bits 0, 1 and 3 set among the low
    // six, and prints lowest bit first as 110100. Byte 168 is signed and prints as 168 - 256 =
    // -88.
    EXPECT_EQ(
        row_of(identity_payload()),
        std::string(LOGGING_TIME) +
            " | !\"#  )*+  6789:;  =>?@ABCDEFGHIJKLMNOPQRST | 10110 | "
            "57    22872  1566333786s  Fri Oct  8 15:10:22  814144   830592  264.70  269.84 | "
            " 879936  6C   | "
            "90158.06  140.99  9400.65   9566.45   254.34   98448.39  10063.87  171.33  "
            "115.93  10561.29  280.20  284.52  288.83  293.14  297.45  110100   140  306.07  "
            "310.38  314.69  319.00 | "
            " 149  150 151 152 153 154 155  156 157 158 159 160 161  162 163 164  165 166 "
            "167   -88  -87  -86 | "
            " -53.0dBm    44460  44974  45488  46002   -7.3  305.31 | "
            "-144.15  -143.12  -142.09\n");
}

TEST(BeaconRowTest, UndecodedBytesChangeNothing) {
    use_utc();
    payload noisy = identity_payload();
    // Some of these offsets directly follow a text field, such as 36 after the three bytes at
    // 33..35 and 85 after the 24 bytes at 61..84. A text read one byte too far would pick up 0xEE
    // and change the row.
    for (size_t i : {2, 20, 32, 36, 40, 44, 53, 60, 85}) {
        noisy[i] = 0xEE;
    }
    // OR sets just the bits above the five Valid flags, and the next line those above the six PDU
    // flags, so the flag bits keep their identity values.
    noisy[86] |= 0xE0;
    noisy[139] |= 0xC0;
    EXPECT_EQ(row_of(noisy), row_of(identity_payload()));
}

// With 0xFF in each byte the text fields run to their full length, since no zero byte ends them
// early, and the row must still fit BEACON_ROW_MAX. A 100-byte buffer is shorter than the row and
// must give -1, not the length of a truncated row.
TEST(BeaconRowTest, WidestRowFitsAndSmallBufferIsRefused) {
    beacon_record rec;
    payload all_ff(BEACON_MIN_PAYLOAD, 0xFF);
    fill_beacon_record(&rec, all_ff.data());
    char row[BEACON_ROW_MAX];
    int32_t len = format_beacon_row(row, sizeof row, &rec, LOGGING_TIME);
    EXPECT_GT(len, 0);
    EXPECT_EQ(format_beacon_row(row, 100, &rec, LOGGING_TIME), -1);
}

// One header text and the exact spacing around it. The four texts are not padded to a width: each
// is written as long as it is, with two spaces between neighbours and one beside each bar. Four
// empty texts thus leave 1 + 2 + 2 + 2 + 1 = 8 spaces, and "123" in the first is followed by 2 + 2
// + 2 + 1 = 7.
struct text_case {
    const char *rule;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char *expected_texts;  // the row between the logging time and the Valid digits
};

// A log row is one line, so a newline or carriage return copied from the payload would break the
// table; control bytes become dots for that reason. A zero byte ends a text even when more bytes
// follow it in the field, so "HA" is kept and "MXY" dropped.
const std::vector<text_case> TEXT_CASES = {
    {"four empty texts leave eight spaces", 33, {0}, " |        | "},
    {"a full field has no terminator of its own",
     61,
     {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
      'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X'},
     " |       ABCDEFGHIJKLMNOPQRSTUVWX | "},
    {"Bat takes three bytes, not the fourth", 33, {'1', '2', '3', '4'}, " | 123       | "},
    {"a zero byte ends the text", 54, {'H', 'A', 0, 'M', 'X', 'Y'}, " |     HA   | "},
    {"control bytes and DEL become dots", 41, {'\n', 0x1B, 0x7F}, " |   ...     | "},
    {"a carriage return and tab become dots", 54, {'\r', '\t', 'x'}, " |     ..x   | "},
    {"bytes from 0x80 up stand as they are", 41, {0x80, 0xE9, 0xFF}, " |   \x80\xE9\xFF     | "},
};

TEST(BeaconRowTest, HeaderTextsAreSafeForTheTable) {
    for (const text_case &c : TEXT_CASES) {
        std::string row = row_of(with_bytes(payload(BEACON_MIN_PAYLOAD), c.offset, c.bytes));
        // The zero Valid byte prints as 00000. Including it in the prefix fixes where the texts
        // end, so surplus characters after the last text also fail the comparison.
        std::string expected = std::string(LOGGING_TIME) + c.expected_texts + "00000 | ";
        EXPECT_EQ(row.substr(0, expected.size()), expected) << c.rule;
    }
}

// Fields are widened from little-endian bytes, and the sign has to be right for each one. Bytes 00
// 00 00 80 form 0x80000000, which is INT32_MIN as a signed time; 0x80 in a signed byte becomes
// -128, while a gyro byte of 0xFF stays 255.
TEST(BeaconRecordTest, WideningFollowsSignedness) {
    payload p = with_bytes(payload(BEACON_MIN_PAYLOAD), 90, {0xFF, 0xFF, 0xFF, 0xFF});
    p = with_bytes(p, 94, {0x00, 0x00, 0x00, 0x80});
    p = with_bytes(p, 168, {0xFF, 0x80, 0x7F});
    p = with_bytes(p, 182, {0x80, 0xFF, 0x7F});
    p[150] = 0xFF;
    beacon_record rec;
    fill_beacon_record(&rec, p.data());
    EXPECT_EQ(rec.uptime, -1);
    EXPECT_EQ(rec.current_time, INT32_MIN);
    EXPECT_EQ(rec.act[0], -1);
    EXPECT_EQ(rec.act[1], -128);
    EXPECT_EQ(rec.act[2], 127);
    EXPECT_EQ(rec.pl[0], -128);
    EXPECT_EQ(rec.pl[1], -1);
    EXPECT_EQ(rec.gyro[0], 255);
}

// An exactly sized heap payload: the sanitizer build fails on any read past it.
TEST(BeaconRecordTest, ReadsNothingPastTheLastField) {
    payload p = identity_payload();
    ASSERT_EQ(p.size(), 185u);
    beacon_record rec;
    fill_beacon_record(&rec, p.data());
    // Byte 184 is the last one of the 185 and holds its own index, so the signed field reads 184 -
    // 256 = -72.
    EXPECT_EQ(rec.pl[2], static_cast<int8_t>(184));
}

struct time_case {
    const char *rule;
    time_t t;
    const char *expected;
    int32_t status;
};

// The expected text is weekday, month, day and clock time, with the year left off. INT32_MIN is
// the smallest value the record's time field can hold, and LLONG_MAX lies so far ahead that its
// year does not fit struct tm. That failure is reported as -1, yet the buffer must still hold a
// terminated placeholder, so a caller can print it without looking at the status.
TEST(BeaconTimeTest, FirstNineteenCharactersOfLocalTime) {
    use_utc();
    const time_case cases[] = {
        {"a CurrentTime of 1234567890", 1234567890, "Fri Feb 13 23:31:30", 0},
        {"the epoch pads the day with a space", 0, "Thu Jan  1 00:00:00", 0},
        {"negative times are before 1970", -1, "Wed Dec 31 23:59:59", 0},
        {"the earliest CurrentTime", INT32_MIN, "Fri Dec 13 20:45:52", 0},
        {"a time the host cannot convert", static_cast<time_t>(LLONG_MAX), BEACON_TIME_PLACEHOLDER,
         -1},
    };
    for (const time_case &c : cases) {
        // One more than the text's 19 characters, for the terminator that EXPECT_STREQ relies on.
        char text[BEACON_TIME_CHARS + 1];
        EXPECT_EQ(format_beacon_time(text, c.t), c.status) << c.rule;
        EXPECT_STREQ(text, c.expected) << c.rule;
    }
}

// The fixed clock of the tests' logs: Mon Dec 15 12:00:00 2025 UTC.
constexpr time_t FIXED_TIME = 1765800000;

// Each test has its own log in a fresh temporary directory, on a fixed clock,
// with TZ=UTC; the log's rows count from 0 as in a new run.
class BeaconLogTest : public testing::Test {
   protected:
    void SetUp() override {
        use_utc();
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place.
        char tmpl[] = "/tmp/beacon_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "beacon.txt").string();
        // path_ has to be set first, because the log is given its c_str(). As path_ is a member
        // and is not changed afterwards, that pointer stays valid for the whole test.
        log_ = {path_.c_str(), 0, true, FIXED_TIME, 0, {}, {}, {}};
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the link to /dev/full
    // made by one test goes without touching the device.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A log that does not exist reads as an empty string. Binary mode keeps the bytes exactly as
    // written.
    std::string log_text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // getline drops the newline and yields no extra line after the last one, so a missing final
    // newline goes unnoticed here and has to be checked on log_text.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // "H" for a header line, "R" for a row, one letter per line.
    std::string log_shape() const {
        std::string shape;
        for (const std::string &line : log_lines()) {
            // rfind with position 0 tests for a prefix. Title lines start with 20 spaces and a
            // bar, the rule line with 20 dashes and a plus sign; a row starts with its logging
            // time and matches neither. Anything else, even a damaged line, counts as a row.
            bool header = line.rfind(std::string(20, ' ') + "|", 0) == 0 ||
                          line.rfind(std::string(20, '-') + "+", 0) == 0;
            shape += header ? 'H' : 'R';
        }
        return shape;
    }

    // Appends one beacon to the test's log; prints nothing.
    int32_t append(const payload &p) {
        // The capture has to end before a failure is reported, or the report itself would land in
        // the captured text.
        testing::internal::CaptureStdout();
        int32_t status = append_beacon(&log_, p.data(), static_cast<int32_t>(p.size()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        return status;
    }

    // Appends one beacon while a directory stands in the log's place.
    int32_t append_while_unopenable(const payload &p) {
        bool had_log = std::filesystem::exists(path_);
        if (had_log) {
            std::filesystem::rename(path_, dir_ / "beacon.keep");
        }
        std::filesystem::create_directory(path_);
        int32_t status = append(p);
        std::filesystem::remove(path_);
        if (had_log) {
            std::filesystem::rename(dir_ / "beacon.keep", path_);
        }
        return status;
    }

    std::filesystem::path dir_;
    std::string path_;
    beacon_log log_;
};

TEST_F(BeaconLogTest, FirstCallCreatesHeaderAndRowStampedByTheClock) {
    EXPECT_EQ(append(identity_payload()), BEACON_LOGGED);
    // Moving the clock between two calls on the same log shows that the time text is made anew and
    // not carried over from the first row.
    log_.fixed_time = FIXED_TIME + 3600;
    EXPECT_EQ(append(identity_payload()), BEACON_LOGGED);

    ASSERT_EQ(log_shape(), "HHHRR");
    EXPECT_EQ(log_text().back(), '\n');
    // Cutting off the logging time leaves the part that does not depend on the clock. It still
    // ends in a newline, which is why one is added to the lines it is compared with.
    const std::string tail = row_of(identity_payload()).substr(BEACON_TIME_CHARS);
    EXPECT_EQ(log_lines()[3] + "\n", "Mon Dec 15 12:00:00" + tail);
    EXPECT_EQ(log_lines()[4] + "\n", "Mon Dec 15 13:00:00" + tail) << "a new second, a new stamp";
    EXPECT_EQ(log_.rows_since_header, 2);
}

TEST_F(BeaconLogTest, HeaderBlockColumnsLineUp) {
    append(identity_payload());
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 3u);
    // Column positions of the separators, counted from 0. The first follows the 20 columns of the
    // logging time, the next comes after 44 more at 20 + 1 + 44 = 65, and the last at 479 leaves
    // 23 columns, giving a line length of 503.
    const std::vector<size_t> bars = {20, 65, 73, 148, 164, 323, 422, 479};
    for (size_t n = 0; n < 3; n++) {
        const std::string &line = lines[n];
        // Must be fatal: the loop below indexes the line, and the later checks assume its full
        // width.
        ASSERT_EQ(line.size(), 503u) << "line " << n;
        char bar = n == 2 ? '+' : '|';
        for (size_t col = 0; col < line.size(); col++) {
            bool is_bar = std::find(bars.begin(), bars.end(), col) != bars.end();
            if (is_bar) {
                EXPECT_EQ(line[col], bar) << "line " << n << " column " << col;
            } else if (n == 2) {
                EXPECT_EQ(line[col], '-') << "column " << col;
            } else {
                EXPECT_NE(line[col], '|') << "line " << n << " column " << col;
            }
        }
        if (n < 2) {
            EXPECT_EQ(line.substr(0, 20), std::string(20, ' '));
        }
    }
    const std::vector<std::string> title1 = {
        "|", "Header",    "|", "Valid", "|",          "CDH",    "Mem",
        "|", "LOG/FLASH", "|", "EPS",   "Thresholds", "PDUsta", "Thresholds_CDH/Warn",
        "|", "ADCS",      "|", "COM",   "packets",    "|",      "PL"};
    const std::vector<std::string> title2 = {
        "|",      "Bat",      "SW",      "HAM",         "Sponsor", "|",       "LEACP",  "|",
        "SW",     "Boots",    "Uptime",  "CurrentTime", "Free",    "Largest", "Temp1",  "Temp2",
        "|",      "Free",     "Stat",    "|",           "I_Bat",   "V_SA",    "BAT1_T", "BAT2_T",
        "V_BAT",  "I_PCU",    "T_PRU",   "V5_M",        "V3_M",    "T_BAT",   "V_BATs", "V_BAT0",
        "V_BAT1", "V_BAT2",   "V_BAT3",  "123456",      "TEMP",    "V_BAT0",  "V_BAT1", "V_BAT2",
        "V_BAT3", "|",        "Mode",    "Gyro",        "Temp",    "Mag",     "Bdot",   "Act",
        "|",      "LastRSSI", "AvgRSSI", "RXtot",       "RXok",    "TX",      "HFerr",  "Temp",
        "|"};
    // Comparing words ignores the padding, so a wrong or missing title shows up by name, apart
    // from any error in alignment.
    EXPECT_EQ(words(lines[0]), title1);
    EXPECT_EQ(words(lines[1]), title2);
}

// The header block, byte for byte: three lines of seven sections each.
TEST_F(BeaconLogTest, HeaderBlockIsTheFixedTable) {
    const std::string expected =
        std::string("                    | Header                                     | Valid | ") +
        "CDH                                       Mem                            | " +
        "LOG/FLASH     | " +
        "EPS                                                              Thresholds     " +
        "                                PDUsta        Thresholds_CDH/Warn            | " +
        "ADCS                                                                          " +
        "                   | " + "COM                 packets                            | " +
        "PL                    \n" +
        "                    | Bat  SW   HAM     Sponsor                  | LEACP | " +
        "SW  Boots  Uptime    CurrentTime          Free     Largest  Temp1  Temp2 | " +
        "Free     Stat | " +
        "I_Bat   V_SA  BAT1_T  BAT2_T  V_BAT  I_PCU   T_PRU   V5_M  V3_M  T_BAT  V_BATs  " +
        "V_BAT0  V_BAT1  V_BAT2  V_BAT3  123456  TEMP  V_BAT0  V_BAT1  V_BAT2  V_BAT3 | " +
        "Mode  Gyro                     Temp                     Mag          Bdot         " +
        "Act            | " + "LastRSSI   AvgRSSI  RXtot  RXok   TX     HFerr  Temp   | " +
        std::string(22, ' ') + "\n" + std::string(20, '-') + "+" + std::string(44, '-') + "+" +
        std::string(7, '-') + "+-" + std::string(73, '-') + "+-" + std::string(14, '-') + "+-" +
        std::string(157, '-') + "+-" + std::string(97, '-') + "+-" + std::string(55, '-') + "+-" +
        std::string(22, '-') + "\n";
    append(identity_payload());
    EXPECT_EQ(log_text().substr(0, expected.size()), expected);
}

// A script of calls run against one log file, with the expected line pattern and the value
// rows_since_header must have at the end. For 25 rows the second header comes after row 20, so the
// count ends at 5.
struct run_case {
    const char *rule;
    std::string calls;  // r: a row is written, x: the log cannot be opened, n: a new run
    std::string shape;  // H: header line, R: row
    int32_t count;
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

TEST_F(BeaconLogTest, HeaderBeforeEveryTwentiethRow) {
    const run_case cases[] = {
        {"one beacon", "r", "HHHR", 1},
        {"25 beacons", repeat('r', 25), "HHH" + repeat('R', 20) + "HHH" + repeat('R', 5), 5},
        {"a new run starts with a header", "rrnr", "HHHRRHHHR", 1},
        {"a failed first open still leaves the header to come", "xr", "HHHR", 1},
        {"a failed open after 19 rows keeps the count at 19", repeat('r', 19) + "xrr",
         "HHH" + repeat('R', 20) + "HHHR", 1},
    };
    const payload beacon = identity_payload();
    for (const run_case &c : cases) {
        std::filesystem::remove(path_);
        // Removing the file is not enough to start over: the header depends on this count and not
        // on whether the file exists. The case "rrnr" shows it, where a new run adds a header to a
        // file that already has rows.
        log_.rows_since_header = 0;
        for (char call : c.calls) {
            int32_t count = log_.rows_since_header;
            if (call == 'n') {
                log_ = {path_.c_str(), 0, true, FIXED_TIME, 0, {}, {}, {}};
            } else if (call == 'x') {
                EXPECT_EQ(append_while_unopenable(beacon), BEACON_LOG_OPEN_FAILED) << c.rule;
                // A failed open must leave the count alone. After 19 rows and one failure, the
                // next row is still the 20th under the old header, and the one after it brings the
                // new header.
                EXPECT_EQ(log_.rows_since_header, count) << c.rule;
            } else {
                EXPECT_EQ(append(beacon), BEACON_LOGGED) << c.rule;
            }
        }
        EXPECT_EQ(log_shape(), c.shape) << c.rule;
        EXPECT_EQ(log_.rows_since_header, c.count) << c.rule;
    }
}

TEST_F(BeaconLogTest, FailedWriteIsReportedAndNotCounted) {
    // On Linux /dev/full opens normally but refuses data with "no space left". With buffered
    // output the error may appear as late as the flush or close, so the status has to take those
    // into account as well.
    std::filesystem::create_symlink("/dev/full", path_);
    // 0 is a write that includes the header block, 7 a plain row, and 19 the last row before the
    // next header is due.
    for (int32_t count : {0, 7, 19}) {
        log_.rows_since_header = count;
        EXPECT_EQ(append(identity_payload()), BEACON_LOG_WRITE_FAILED) << count;
        EXPECT_EQ(log_.rows_since_header, count);
    }
}

TEST_F(BeaconLogTest, ShortPayloadIsNeitherReadNorLogged) {
    // Exactly sized: the sanitizer build fails on any read of it past its end.
    payload exact = identity_payload();
    payload short_beacon(exact.begin(), exact.end() - 1);
    EXPECT_EQ(append(short_beacon), BEACON_TOO_SHORT);
    // No file means that the length is checked before the log is opened. The valid beacon
    // afterwards must still get its header, so the rejected one has not used up the start of the
    // log.
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(log_.rows_since_header, 0);
    EXPECT_EQ(append(exact), BEACON_LOGGED);
    EXPECT_EQ(log_shape(), "HHHR");
}

// beacon_decode is the decoder's log: "beacon.txt" in the working directory,
// its rows counted in beaconCount. It runs in a child process, whose working
// directory is its own; the child's exit status is its beaconCount.
TEST_F(BeaconLogTest, DecoderLogIsBeaconTxtCountedInBeaconCount) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const payload beacon = identity_payload();
        if (chdir(dir_.c_str()) != 0) {
            // 100 cannot be mistaken for a row count, because the child makes just 25 calls.
            _exit(100);
        }
        for (int i = 0; i < 25; i++) {
            beacon_decode(beacon.data(), static_cast<int32_t>(beacon.size()));
        }
        // _exit ends the child at once, without running the test framework's remaining code or
        // flushing stdio buffers copied from the parent. An exit status carries 8 bits, which is
        // enough for this small count.
        _exit(beaconCount);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must stop
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    // The child's working directory was dir_, so its "beacon.txt" is the same file as path_ and
    // the fixture's helpers can read it.
    EXPECT_EQ(log_shape(), "HHH" + repeat('R', 20) + "HHH" + repeat('R', 5));
    EXPECT_EQ(beaconCount, 0) << "the test process's own count is untouched";
}

}  // namespace
