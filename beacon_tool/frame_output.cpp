// beacon_tool's output of one frame: its record, or its KISS frame.
#include "frame_output.h"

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

// Hands the frame to the plot, a beacon with its decoded record.
void add_to_sheet(plot_sheet *sheet, const found_frame *f) {
    beacon_record beacon;
    bool is_beacon = holds_telemetry(f);
    if (is_beacon) {
        fill_beacon_record(&beacon, f->content.payload);
    }
    plot_frame frame = {f->offset, f->result, is_beacon ? &beacon : nullptr};
    plot_add_frame(sheet, &frame);
}

}  // namespace

int32_t emit_frame(const record_sink *sink, const uint8_t *frame, int32_t length, int64_t offset) {
    if (sink->cmd == command::kiss) {
        return write_kiss(sink, frame, length);
    }
    found_frame f;
    decode_found_frame(&f, frame, length, offset);
    return emit_found_frame(sink, frame, &f);
}

int32_t emit_found_frame(const record_sink *sink, const uint8_t *frame, const found_frame *f) {
    (*sink->frames_seen)++;
    if (sink->summary != nullptr) {
        summary_add_frame(sink->summary, f);
        return 0;
    }
    if (sink->cmd == command::kiss) {
        return write_kiss(sink, frame, f->length);
    }
    out_record rec;
    if (sink->cmd == command::frames) {
        frame_fields(&rec, f);
        return write_record(sink->out, sink->format, &rec);
    }
    if (sink->sheet != nullptr) {
        add_to_sheet(sink->sheet, f);
        return 0;
    }
    if (!holds_telemetry(f)) {
        return 0;
    }
    telemetry_view view;
    telemetry_fields(&rec, f, &view);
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
