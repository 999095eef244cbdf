// The frames of a group of stored captures, combined; see archive_combine.h.
#include "archive/archive_combine.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ax25.h"
#include "combine.h"
#include "combine/combine_pass.h"

namespace {

using bytes = std::vector<uint8_t>;

// The wire form of a frame received whole: its content encoded again. The
// archive keeps no run of a frame that passed its check as received.
bytes encoded_again(const stored_reception *r) {
    char callsign[7];
    snprintf(callsign, sizeof callsign, "%-6s", r->callsign);
    uint8_t frame[AX25_ENCODE_BUFFER_SIZE];
    int32_t length = 0;
    if (encode_ax25(frame, r->payload.data(), static_cast<int32_t>(r->payload.size()), &length,
                    static_cast<char>(r->trailer[0]), static_cast<char>(r->trailer[1]),
                    callsign) != 0 ||
        length < 1) {
        return {};
    }
    return bytes(frame, frame + length - 1);  // without the byte behind the closing flag
}

// A stored reception as the combining takes a delivered frame: the wire as
// received, the frame as delivered and, for one that passed its check, its
// content.
heard_frame heard_of(const stored_reception *r) {
    heard_frame h = {};
    h.offset = r->offset;
    h.found.verdict = r->verdict;
    h.found.repaired_bit = r->repaired_bit;
    h.received = r->verdict == frame_verdict::ok ? encoded_again(r) : r->received;
    h.frame = h.received;
    if (r->verdict == frame_verdict::repaired) {
        h.frame[static_cast<size_t>(r->repaired_bit / 8)] ^=
            static_cast<uint8_t>(1u << (r->repaired_bit % 8));
    }
    h.found.length = static_cast<int32_t>(h.frame.size());
    h.found.received_length = h.found.length;
    // The combining reads the content of the frames a station delivered
    // whole (the beacons that bound the others, the repairs it weighs), and
    // of a failed one nothing: most receptions of a noisy pass cost no decode.
    if (r->verdict != frame_verdict::crc_mismatch && !h.frame.empty()) {
        decode_frame_content(&h.content, h.frame.data(), h.found.length);
    }
    return h;
}

// The wire bits where the combined frame differs from a copy, in the text
// form of repaired_bits: those the frame overrules in it.
std::string overruled_bits(const bytes &combined, const bytes &copy) {
    std::string text = "[";
    for (size_t i = 0; i < combined.size() && i < copy.size(); i++) {
        for (int bit = 0; bit < 8; bit++) {
            if (((combined[i] ^ copy[i]) >> bit) & 1) {
                text += (text.size() > 1 ? "," : "") + std::to_string(8 * i + bit);
            }
        }
    }
    return text + "]";
}

// The stored reception of a capture at an offset; its receptions come by offset.
const stored_reception *reception_at(const combining_capture &c, int64_t offset) {
    auto at =
        std::lower_bound(c.receptions.begin(), c.receptions.end(), offset,
                         [](const stored_reception &r, int64_t value) { return r.offset < value; });
    return at != c.receptions.end() && at->offset == offset ? &*at : nullptr;
}

// A combined frame of the pass as the store keeps it, with every copy.
combined_frame stored_form(const pass_frame &f, const std::vector<combining_capture> &group) {
    combined_frame c;
    decode_found_frame(&c.frame, f.frame.data(), static_cast<int32_t>(f.frame.size()),
                       f.copies[0].offset);
    c.frame.verdict = frame_verdict::combined;
    for (const frame_copy &copy : f.copies) {
        const combining_capture &capture = group[static_cast<size_t>(copy.capture)];
        if (const stored_reception *r = reception_at(capture, copy.offset)) {
            c.copies.push_back({capture.id, copy.offset, overruled_bits(f.frame, r->received)});
        }
    }
    return c;
}

}  // namespace

int32_t combine_in_archive(archive_store *store, int64_t capture_id, int64_t *combined) {
    *combined = 0;
    std::vector<combining_capture> group;
    if (store_combining_group(store, capture_id, COMBINE_MAX_COPIES, &group) != STORE_OK) {
        return STORE_FAILED;
    }
    if (group.empty()) {
        return STORE_OK;  // combining is left to a user who may rewrite the archive
    }
    std::vector<std::vector<heard_frame>> stations(group.size());
    std::vector<int64_t> ids;
    for (size_t s = 0; s < group.size(); s++) {
        ids.push_back(group[s].id);
        for (const stored_reception &r : group[s].receptions) {
            stations[s].push_back(heard_of(&r));
        }
    }
    std::vector<pass_frame> frames;
    combine_tally tally;
    combine_stations(std::move(stations), &frames, &tally);
    std::vector<combined_frame> result;
    for (const pass_frame &f : frames) {
        if (f.verdict == frame_verdict::combined) {
            result.push_back(stored_form(f, group));
        }
    }
    *combined = static_cast<int64_t>(result.size());
    return store_put_combined(store, ids.data(), static_cast<int32_t>(ids.size()), &result);
}
