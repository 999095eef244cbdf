// beacon_tool's output of one frame: decoded, repaired when asked, and
// written as the command's record or KISS frame.
#include "frame_output.h"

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
    return ferror(sink->out) ? -1 : 0;
}

}  // namespace

int32_t emit_frame(const record_sink *sink, const uint8_t *frame, int32_t length, int32_t start_bit,
                   int64_t offset, bool *own_flag) {
    *own_flag = true;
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
        if (repair_found_frame(&f, repaired, frame, start_bit) == 0) {
            *own_flag = f.length == length;
            frame = repaired;
            length = f.length;
        } else if (start_bit >= 0) {
            *own_flag = false;
            return 0;
        } else {
            fill_payload_hex(&f);
        }
    }
    if (sink->cmd == command::frames) {
        frame_fields(&rec, &f);
        return write_record(sink->out, sink->format, &rec);
    }
    if (sink->cmd == command::kiss) {
        return write_kiss(sink, frame, length);
    }
    if (!holds_telemetry(&f)) {
        return 0;
    }
    telemetry_fields(&rec, &f, &view);
    if (sink->sheet != nullptr) {
        plot_add_beacon(sink->sheet, &rec);
        return 0;
    }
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
