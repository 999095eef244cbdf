// beacon_tool's output of one frame: decoded, repaired when asked, and
// written as the command's record or KISS frame.
#include "frame_output.h"

#include <cerrno>

#include "archive.h"
#include "beacon_tool_records.h"

namespace {

// Writes the KISS data frame of a frame whose check sequence matches; other
// frames give none. Returns 0, or -1 when the output stream has failed.
int32_t write_kiss(const record_sink *sink, const uint8_t *frame, int32_t length) {
    uint8_t kiss[KISS_FRAME_MAX];
    int32_t n = kiss_encode(kiss, frame, length);
    if (n > 0 && fwrite(kiss, 1, static_cast<size_t>(n), sink->out) != static_cast<size_t>(n)) {
        return -1;
    }
    // The stream's error flag stays set, so an earlier failed write is reported here even when
    // this frame gave no bytes.
    return ferror(sink->out) ? -1 : 0;
}

}  // namespace

// Hands one frame to the plot, with a null beacon when it holds no telemetry. The record lives on
// this stack, so the pointer to it holds only while plot_add_frame runs.
void add_to_sheet(plot_sheet *sheet, const found_frame *f) {
    beacon_record beacon;
    bool is_beacon = holds_telemetry(f);
    if (is_beacon) {
        fill_beacon_record(&beacon, f->payload);
    }
    plot_frame frame = {f->offset, f->result, is_beacon ? &beacon : nullptr};
    plot_add_frame(sheet, &frame);
}

int32_t emit_frame(const record_sink *sink, const uint8_t *frame, int32_t length, int32_t start_bit,
                   int64_t offset, bool *own_flag) {
    *own_flag = true;
    // Keeps the bytes as they came in: a repair points frame at the repaired copy, but the archive
    // is given the received ones.
    const uint8_t *received = frame;
    int32_t received_length = length;
    if (sink->cmd == command::kiss && !sink->repair) {
        return write_kiss(sink, frame, length);
    }
    found_frame f;
    out_record rec;
    telemetry_view view;
    uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
    if (!sink->repair) {
        decode_found_frame(&f, frame, length, offset);
    } else {
        decode_frame_fields(&f, frame, length, offset);
        *own_flag = f.result == AX25_FCS_OK;
        // A repair may change the length: a frame of 100 bytes repaired to 99 clears own_flag, one
        // that stays at 100 sets it.
        if (repair_found_frame(&f, repaired, frame, start_bit, sink->pass) == 0) {
            *own_flag = f.length == length;
            frame = repaired;
            length = f.length;
        } else if (start_bit >= 0) {
            *own_flag = false;
            // A frame with a start bit that no repair fits is dropped here, neither counted nor
            // written; one with a negative start_bit goes on as received.
            return 0;
        } else {
            fill_payload_hex(&f);
        }
        remember_found_beacon(sink->pass, &f);
    }
    (*sink->frames_seen)++;
    // The order matters: a summary gathers the frame even when an archive takes it next, and
    // either one ends the call before a record is written.
    if (sink->summary != nullptr) {
        summary_add_frame(sink->summary, &f);
    }
    if (sink->archive != nullptr) {
        return archive_frame(sink->archive, &f, received, received_length);
    }
    if (sink->summary != nullptr) {
        return 0;
    }
    if (sink->cmd == command::frames) {
        frame_fields(&rec, &f);
        return write_record(sink->out, sink->format, &rec);
    }
    if (sink->cmd == command::kiss) {
        return write_kiss(sink, frame, length);
    }
    if (sink->sheet != nullptr) {
        add_to_sheet(sink->sheet, &f);
        return 0;
    }
    if (!holds_telemetry(&f)) {
        return 0;
    }
    telemetry_fields(&rec, &f, &view);
    return write_record(sink->out, sink->format, &rec);
}

int32_t write_header(const record_sink *sink) {
    if (sink->format != out_format::csv || sink->cmd == command::kiss || sink->sheet != nullptr) {
        return 0;
    }
    out_record rec;
    if (sink->cmd == command::frames) {
        frame_names(&rec, sink->repair);
    } else {
        telemetry_names(&rec, sink->repair);
    }
    return write_csv_header(sink->out, &rec);
}

// Without an archive errno is read here, so call this before anything else can change it.
int32_t output_failed(const record_sink *sink) {
    return sink->archive != nullptr ? EXIT_RUNTIME : runtime_error(sink->name, errno);
}
