// One pass heard by several stations, as the stations together give it.
//
// Each station's capture is read with the repairing finder. Every frame a
// station delivered (passed its check, repaired, or failed it) is matched
// with its copies in the other captures (copy_match.h), and each frame comes
// out once, with the best verdict its copies give: ok over combined over
// repaired. Copies that no station received whole are combined
// (combine.h); so are those that a station repaired, and a combination that
// gives other content than a repair overrules it, since a wrong repair fits
// the copies of the other stations only by chance. A combined beacon is held
// to the whole beacons any station heard nearest to it by its own clock.
// Copies that do not combine all together are tried in every pair, and the
// pairs that combine must agree.
//
// Cost: reading each capture with the repairing finder; for each reception,
// the matching of copy_match.h in every later capture; for each group, one
// search of combine.h, and at most 28 more for its pairs.
//
// Invariants: a frame lies at the offset of its first copy in the first
// capture that holds one; the frames come in the order of the captures given
// and, within one, of their offsets; which frames come out, and with which
// content and verdict, does not depend on the order of the captures. Frames
// rejected on length are matched with nothing and left out.
#pragma once

#include <cstdint>
#include <vector>

#include "ax25.h"
#include "repair_finder.h"

// A copy of a frame: the capture that holds it (0 for the first given) and
// the offset of its opening flag there.
struct frame_copy {
    int32_t capture;
    int64_t offset;
};

// One frame of the pass.
struct pass_frame {
    // ok, combined or repaired; crc_mismatch when no copy passed its check
    // and the copies did not combine (then content is the first copy's).
    frame_verdict verdict;
    std::vector<uint8_t> frame;  // as delivered: received, repaired or combined
    frame_content content;
    // The finder's record of the copy whose verdict the frame has (the one
    // repaired, for repaired); for combined, that of the first copy.
    repair_find found;
    std::vector<frame_copy> copies;  // every copy, the first where the frame lies
};

// What became of the groups of copies that were combined.
struct combine_tally {
    int64_t groups, combined, apart, no_candidate, ambiguous, rejected;
};

// A frame one station delivered, as received or repaired: what the
// combining works with, whether it was read from a capture or from an
// archive.
struct heard_frame {
    int64_t offset;
    // The finder's record: verdict, length and the bit repaired, if any.
    repair_find found;
    std::vector<uint8_t> frame;     // as delivered: repaired, when it was
    std::vector<uint8_t> received;  // as received: the wire the copies are matched on
    frame_content content;
};

// Every frame of a capture's bytes, as beacon_tool frames --repair delivers
// them, appended to *frames. False when memory ran out.
bool read_capture_frames(const std::vector<uint8_t> &data, std::vector<heard_frame> *frames);

// The frames of the stations together (each the frames one station's capture
// delivered, in the order of their offsets), in *frames; *tally counts the
// combinations tried. The stations are taken as they come: *frames is what
// combine_pass gives for captures in that order.
void combine_stations(std::vector<std::vector<heard_frame>> stations,
                      std::vector<pass_frame> *frames, combine_tally *tally);

// The frames of the captures (each the bytes of one station's capture of the
// pass) together, in *frames; *tally counts the combinations tried. Returns
// 0, or -1 when memory ran out (message printed).
int32_t combine_pass(const std::vector<std::vector<uint8_t>> &captures,
                     std::vector<pass_frame> *frames, combine_tally *tally);
