// The repairing finder: takes the next frame of a capture out of the ring for
// beacon_tool --repair, as received or repaired, with the bytes in front of
// it and its flags taken out as they should be.
//
// The link layer's finder knows a frame by its start pattern (0x7E 0xAA 0x92)
// and its closing flag alone, so one flipped bit in either loses frames that
// no flip inside a frame can give back. This finder also
//   - starts a frame at a start pattern with one flipped bit; the frame is
//     delivered only when that bit, flipped back, gives a frame that counts
//     as it stands (repair_ax25_start); otherwise its bytes are garbage, as
//     the plain finder takes them;
//   - lets a closing flag that 0xAA 0x92 follow open the next frame as well,
//     unless it was the frame's own: the frame passed its check as received
//     or a flip inside it repaired it. A flipped bit in the closing flag in
//     front of it makes a frame run on to that flag, which is the next
//     frame's opening flag; two sound frames that share one flag are taken as
//     the plain finder takes them, the second as garbage;
//   - repairs a frame whose check sequence fails (repair_ax25_frame), and
//     keeps the repair of a beacon only when the beacons before it in the
//     pass agree (pass_check.h), so that a wrong repair is not shown.
//
// Whether a closing flag opens the next frame depends on the two bytes behind
// it; the frame in front of it does not. So a frame is delivered as soon as
// its closing flag is held, and a flag that may open the next frame stays in
// the ring, marked in the finder's state, until the bytes behind it settle
// it. The frames delivered and their places in the capture are thus the same
// however the capture was cut into reads and whatever pauses came between
// them, and a frame is never kept waiting for bytes behind it.
//
// beacon_tool's reader calls find_frame_for_repair for every command run
// with --repair; nothing else here is called from outside.
#pragma once

#include <cstdint>

#include "buffers.h"
#include "pass_check.h"
#include "repair.h"

// What the finder carries from one call to the next. Zero it before the
// first call and whenever the ring is emptied by others.
struct repair_finder {
    // The oldest byte held is the closing flag of the run taken out last,
    // not that frame's own, kept in case 0xAA 0x92 follow it.
    bool flag_held;
    // That run was delivered as a frame, not discarded as garbage.
    bool held_by_frame;
};

// One frame as the repairing finder delivers it.
struct repair_find {
    // Of the frame delivered, opening through closing flag; 0 if none. A
    // frame cut at a closing flag that a flipped bit hid is shorter than the
    // bytes it took out of the ring.
    int32_t length;
    // Bytes taken out in front of it, or in this call when none was
    // delivered, that belong to no frame: garbage, and a run behind a
    // damaged start pattern that repaired nothing, with its closing flag.
    int32_t discarded;
    // Of the run as received, opening through closing flag: length, or more
    // for a frame cut at a closing flag that a flipped bit hid.
    int32_t received_length;
    // Bytes the frame took out: all it was received with, or all but its
    // closing flag when that stays to open the next frame.
    int32_t removed;
    // 1 when this call took out the closing flag of the frame delivered
    // before, kept back in case it opened another and found to open none: a
    // byte of that frame, in front of the bytes discarded; else 0.
    int32_t late_flag;
    // The frame's verdict: as received, or repaired.
    frame_verdict verdict;
    // The frame bit flipped back (8 x byte + bit from the opening flag, least
    // significant first); -1 unless the verdict is repaired.
    int32_t repaired_bit;
    // Null, or why the pass rejected the repair of this frame
    // (check_repaired_beacon), which is then delivered as received.
    const char *repair_rejected;
};

// Takes the next frame out of the ring into frame (AX25_FRAME_BUFFER_SIZE
// bytes): the frame as received, or repaired when one flipped bit repairs it
// and the pass keeps the repair (behind a cut frame the rest of the run
// stays in frame as received, so that frame with the repaired bit flipped
// back is the run as received), and its content as decode_ax25 gives it (for
// a frame rejected on length, the callsign, no payload and zero trailer
// bytes). A repaired frame that looks like a beacon is kept only when it
// agrees with the beacons before it in pass (pass_check.h); every frame
// delivered that holds a whole beacon is then noted there. A null pass
// checks and notes nothing. 1: a frame was delivered; 0: the ring holds no
// complete frame, and found->discarded and found->late_flag say what went.
// Nothing is printed.
int32_t find_frame_for_repair(repair_finder *finder, pass_memory *pass, ring_buffer *rb,
                              uint8_t *frame, frame_content *content, repair_find *found);

// Null when the pass has nothing against a repaired frame's content: it does
// not look like a beacon, or it agrees with the beacons of its callsign
// before it; else the reason (check_repaired_beacon). A null pass checks
// nothing.
const char *pass_rejects(const pass_memory *pass, const frame_content *c);
