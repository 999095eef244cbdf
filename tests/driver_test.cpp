// The driver's loop and frame report called in-process, as a program that
// embeds them would: their report follows what the caller printed before,
// although it is written to the descriptor rather than through stdio.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "capture_builder.h"
#include "main.h"

namespace {

const bytes FRAME = make_frame(make_command_payload(0x1234, 40), 100, 128, "Q9ZXW ");

// Runs the driver's frame report on FRAME.
void report(void) {
    report_frame(FRAME.data(), static_cast<int32_t>(FRAME.size()));
}

// Runs the driver's loop over FRAME as a whole capture on a ring of its own.
void decode(void) {
    FILE *capture = tmpfile();
    ASSERT_NE(capture, nullptr);
    fwrite(FRAME.data(), 1, FRAME.size(), capture);
    rewind(capture);
    uint8_t storage[CAPTURE_RING_SIZE];
    ring_buffer rb = {.size = CAPTURE_RING_SIZE,
                      .read_idx = 0,
                      .write_idx = 0,
                      .mask = CAPTURE_RING_SIZE - 1,
                      .data = storage};
    EXPECT_EQ(decode_capture(capture, &rb), 0);
    fclose(capture);
}

TEST(DriverInProcess, ReportFollowsWhatWasPrintedBefore) {
    struct Case {
        const char *rule;
        void (*run)(void);
        const char *first_line_of_report;
    };
    const Case cases[] = {
        {"the frame report", report, "Checksum match, raw_length 40 \n"},
        {"the driver's loop", decode, "50 bytes read from file\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        printf("printed before\n");
        c.run();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind(std::string("printed before\n") + c.first_line_of_report, 0), 0u)
            << c.rule << ":\n"
            << out;
    }
}

}  // namespace
