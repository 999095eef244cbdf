// beacon_tool's output of one frame: its record, or its KISS frame.
#include "commands/frame_output.h"

#include <cerrno>
#include <cstring>

#include "archive/archive.h"
#include "records/influx.h"

namespace {

// Writes the KISS data frame of a frame whose check sequence matches; other
// frames give none. Returns 0, or -1 when the output stream has failed.
int32_t write_kiss(const record_sink *sink, const uint8_t *frame, int32_t length) {
    uint8_t kiss[KISS_FRAME_MAX];
    int32_t n = kiss_encode(kiss, frame, length);
    if (n > 0 && fwrite(kiss, 1, static_cast<size_t>(n), sink->out) != static_cast<size_t>(n)) {
        return -1;
    }
    return ferror(sink->out) ? -1 : 0;
}

}  // namespace

void add_to_sheet(plot_sheet *sheet, const found_frame *f) {
    beacon_record beacon;
    bool is_beacon = holds_telemetry(f);
    if (is_beacon) {
        fill_beacon_record(&beacon, f->content.payload);
    }
    plot_frame frame = {f->offset, f->result, is_beacon ? &beacon : nullptr};
    plot_add_frame(sheet, &frame);
}

namespace {

// The run as the finder received it, for the archive: the frame as
// delivered with the bit that the repair flipped flipped back, over all
// received_length bytes (behind a cut frame the run stayed as received).
const uint8_t *received_run(uint8_t *copy, const uint8_t *frame, const found_frame *f,
                            int32_t received_length) {
    if (f->result != FRAME_REPAIRED) {
        return frame;
    }
    int32_t bit = f->repaired_bits[0];
    std::memcpy(copy, frame, static_cast<size_t>(received_length));
    copy[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    return copy;
}

// What the command makes of one decoded frame: frame is the frame the
// record shows, received the run as the finder received it.
int32_t write_frame_output(const record_sink *sink, const uint8_t *frame, const found_frame *f,
                           const uint8_t *received, int32_t received_length) {
    (*sink->frames_seen)++;
    if (sink->summary != nullptr) {
        summary_add_frame(sink->summary, f);
    }
    if (sink->archive != nullptr) {
        return archive_frame(sink->archive, f, received, received_length);
    }
    if (sink->summary != nullptr) {
        return 0;
    }
    if (sink->cmd == command::kiss) {
        return write_kiss(sink, frame, f->length);
    }
    if (sink->cmd == command::frames) {
        out_record rec;
        frame_fields(&rec, f);
        return write_record(sink->out, sink->format, &rec);
    }
    if (sink->sheet != nullptr) {
        add_to_sheet(sink->sheet, f);
        return 0;
    }
    return holds_telemetry(f) ? write_telemetry(sink, f) : 0;
}

}  // namespace

// The line protocol feed picks its beacons itself.
int32_t write_telemetry(const record_sink *sink, const found_frame *f) {
    if (sink->format == out_format::influx) {
        return write_influx_beacon(sink->out, f, sink->station);
    }
    out_record rec;
    telemetry_view view;
    telemetry_fields(&rec, f, &view);
    return write_record(sink->out, sink->format, &rec);
}

int32_t emit_frame(const record_sink *sink, const uint8_t *frame, int32_t length, int64_t offset) {
    if (sink->cmd == command::kiss) {
        return write_kiss(sink, frame, length);
    }
    found_frame f;
    decode_found_frame(&f, frame, length, offset);
    return write_frame_output(sink, frame, &f, frame, length);
}

int32_t emit_found_frame(const record_sink *sink, const uint8_t *frame, const found_frame *f,
                         int32_t received_length) {
    uint8_t copy[AX25_FRAME_BUFFER_SIZE];
    const uint8_t *received =
        sink->archive != nullptr ? received_run(copy, frame, f, received_length) : frame;
    return write_frame_output(sink, frame, f, received, received_length);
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

int32_t output_failed(const record_sink *sink) {
    return sink->archive != nullptr ? EXIT_RUNTIME : runtime_error(sink->name, errno);
}
