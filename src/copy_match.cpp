// Matching failed receptions across stations; see copy_match.h.
#include "copy_match.h"

#include <algorithm>

#include "combine.h"

namespace {

// The first reception of s whose bracket does not end before r's begins:
// brackets never go back, so those in front of it cannot overlap r's.
int32_t first_overlapping(const reception *r, const station_receptions *s) {
    int32_t lo = 0;
    int32_t hi = s->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (s->at[mid].not_after < r->not_before) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

int32_t nearest_copy(const reception *r, const station_receptions *s) {
    int32_t best = -1;
    int32_t best_distance = COPY_MAX_DISTANCE + 1;
    int32_t looked = 0;
    for (int32_t k = std::max(s->from, first_overlapping(r, s)); k < s->count && looked < COPY_SCAN;
         k++) {
        const reception *c = &s->at[k];
        if (c->not_before > r->not_after) {
            break;  // and so are all behind it
        }
        looked++;
        if (c->taken || c->length != r->length) {
            continue;
        }
        int32_t d = wire_distance(r->frame, c->frame, r->length, best_distance - 1);
        if (d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}
