// The one meaning of a pass; see passes.h.
#include "passes/passes.h"

#include <algorithm>
#include <cmath>
#include <limits>

int64_t usual_step(std::span<const int64_t> times) {
    std::vector<int64_t> steps;
    for (size_t i = 1; i < times.size(); i++) {
        if (times[i] != times[i - 1]) {
            steps.push_back(times[i] - times[i - 1]);
        }
    }
    if (steps.empty()) {
        return 0;
    }
    auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), middle, steps.end());
    return *middle;
}

void mark_gaps(std::vector<bool> *after_gap, std::span<const int64_t> times) {
    int64_t step = usual_step(times);
    after_gap->assign(times.size(), false);
    for (size_t i = 1; i < times.size() && step > 0; i++) {
        (*after_gap)[i] = times[i] - times[i - 1] > GAP_STEPS * step;
    }
}

void split_passes(std::vector<pass_span> *passes, std::span<const int64_t> times) {
    passes->clear();
    std::vector<bool> after_gap;
    mark_gaps(&after_gap, times);
    for (size_t i = 0; i < times.size(); i++) {
        if (i == 0 || after_gap[i]) {
            passes->push_back({i, i + 1});
        } else {
            passes->back().end = i + 1;
        }
    }
}

int64_t expected_beacons(int64_t first, int64_t last, int64_t step) {
    double steps = step > 0 ? static_cast<double>(last - first) / static_cast<double>(step) : 0.0;
    return std::llround(steps) + 1;
}

// A wrong clock comes from a damaged or wrongly repaired beacon, or a
// satellite clock that was reset and not yet set again; such clocks are few
// among the beacons, so the middle half of the clocks marks where their
// time lies. Clocks come from a 32-bit field, so the fence stays well within
// int64_t.
void usual_clocks(std::vector<int64_t> times, int64_t *lo, int64_t *hi) {
    *lo = std::numeric_limits<int64_t>::min();
    *hi = std::numeric_limits<int64_t>::max();
    if (times.size() < 4) {
        return;
    }
    std::sort(times.begin(), times.end());
    int64_t q1 = times[times.size() / 4];
    int64_t q3 = times[times.size() - 1 - times.size() / 4];
    int64_t reach = FAR_OFF_IQRS * (q3 - q1) + FAR_OFF_SLACK_S;
    *lo = q1 - reach;
    *hi = q3 + reach;
}
