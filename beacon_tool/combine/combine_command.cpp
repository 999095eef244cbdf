// The frames of several captures together, handed to a command's consumer
// as the reader hands a capture's; see combine_command.h.
#include "combine/combine_command.h"

#include <unistd.h>

#include <cerrno>

#include "cli/exit_status.h"
#include "combine/combine_pass.h"

namespace {

// The record of one frame of the pass, as the repairing finder's records
// are, with its copies; the lists point into captures and offsets.
void fill_pass_record(found_frame *rec, const pass_frame *f, std::vector<int64_t> *captures,
                      std::vector<int64_t> *offsets) {
    *rec = {};
    rec->content = f->content;
    // The first copy gives the position: a frame heard in captures 0 and 2 at offsets 120 and 95
    // is placed at 120, and its lists become {0, 2} and {120, 95}. copies[0] exists because a
    // group starts with one reception.
    take_repaired_frame(rec, &f->found, f->copies[0].offset);
    rec->length = static_cast<int32_t>(f->frame.size());
    rec->verdict = f->verdict;
    captures->clear();
    offsets->clear();
    for (const frame_copy &c : f->copies) {
        captures->push_back(c.capture);
        offsets->push_back(c.offset);
    }
    rec->with_copies = true;
    // Taken only after the loop, as push_back may move the storage. The next frame refills both
    // lists, so these pointers hold for one record at a time.
    rec->copy_captures = captures->data();
    rec->copy_offsets = offsets->data();
    rec->copy_count = static_cast<int32_t>(f->copies.size());
}

}  // namespace

// Appends to what *data already holds; after a failure the bytes read so far stay in it.
int32_t read_whole_capture(int fd, std::vector<uint8_t> *data) {
    uint8_t block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        // A short read is not the end: 100000 bytes may come as 65536 and 34464, and only a read
        // of 0 finishes.
        data->insert(data->end(), block, block + n);
    }
}

int32_t feed_combined(const std::vector<std::vector<uint8_t>> &captures,
                      const frame_consumer *consumer) {
    std::vector<pass_frame> frames;
    combine_tally tally;
    // combine_pass has already printed its message, so only the status is passed on.
    if (combine_pass(captures, &frames, &tally) != 0) {
        return consumer->ops->finish(consumer->self, nullptr, EXIT_RUNTIME);
    }
    found_frame rec;
    std::vector<int64_t> copy_captures;
    std::vector<int64_t> copy_offsets;
    for (const pass_frame &f : frames) {
        fill_pass_record(&rec, &f, &copy_captures, &copy_offsets);
        capture_frame frame = {.bytes = f.frame.data(),
                               .length = rec.length,
                               .offset = rec.offset,
                               .found = &rec,
                               .received_length = f.found.received_length};
        // A nonzero status stops the pass at this frame; finish still runs once and its result is
        // returned.
        if (int32_t status = consumer->ops->on_frame(consumer->self, &frame); status != 0) {
            return consumer->ops->finish(consumer->self, nullptr, status);
        }
    }
    return consumer->ops->finish(consumer->self, nullptr, EXIT_OK);
}
