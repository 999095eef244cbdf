// The console core: blocks gathered and handed on in order with stdio's text,
// the first failed write latched and nothing written behind it.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "e2e_support.h"

namespace {

// Puts text into the console through room and commit.
void put(console *c, const std::string &text) {
    char *p = console_room(c, text.size());
    std::memcpy(p, text.data(), text.size());
    console_commit(c, p + text.size());
}

TEST(Console, BlocksAndStdioTextLeaveInTheOrderTheyWerePrinted) {
    e2e::scratch_dir dir;
    int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    FILE *stream = fdopen(dup(fd), "w");
    char held[256];
    setvbuf(stream, held, _IOFBF, sizeof held);
    char text[8];
    console c = {
        .text = text, .cap = sizeof text, .len = 0, .fd = fd, .stream = stream, .error = 0};

    put(&c, "report ");  // gathered
    put(&c, "a ");       // does not fit behind it: the first block goes out
    fputs("message ", stream);
    console_flush(&c);  // the gathered text, then the message printed after it
    put(&c, "end");
    EXPECT_TRUE(console_finish(&c));
    EXPECT_EQ(e2e::read_file(dir / "out"), "report a message end");
    EXPECT_EQ(c.error, 0);
    fclose(stream);
    close(fd);
}

TEST(Console, FirstFailedWriteIsLatchedAndNothingIsWrittenBehindIt) {
    struct Case {
        const char *rule;
        const char *path;
        int flags;
        int error;
    };
    const Case cases[] = {
        {"a full device", "/dev/full", O_WRONLY, ENOSPC},
        {"a descriptor open for reading only", "/dev/null", O_RDONLY, EBADF},
    };
    for (const Case &c : cases) {
        e2e::scratch_dir dir;
        int fd = open(c.path, c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.rule;
        char text[64];
        console con = {
            .text = text, .cap = sizeof text, .len = 0, .fd = fd, .stream = nullptr, .error = 0};
        put(&con, "lost");
        console_flush(&con);
        EXPECT_EQ(con.error, c.error) << c.rule;
        // The descriptor now takes writes; the report would have a hole.
        int file = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        dup2(file, fd);
        close(file);
        put(&con, "after the hole");
        EXPECT_FALSE(console_finish(&con)) << c.rule;
        EXPECT_EQ(con.error, c.error) << c.rule << ": the first cause stays";
        EXPECT_EQ(e2e::read_file(dir / "out"), "") << c.rule;
        close(fd);
    }
}

TEST(Console, WithoutADescriptorTheStreamTakesTheBlocks) {
    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    char text[4];
    console c = {
        .text = text, .cap = sizeof text, .len = 0, .fd = -1, .stream = stream, .error = 0};
    put(&c, "abc");
    put(&c, "de");  // the first block goes to the stream
    console_flush(&c);
    rewind(stream);
    char back[8] = {};
    EXPECT_EQ(fread(back, 1, sizeof back - 1, stream), 5u);
    EXPECT_STREQ(back, "abcde");
    EXPECT_EQ(c.error, 0);
    fclose(stream);
}

}  // namespace
