// The one meaning of a pass; see passes.h.
#include "passes/passes.h"

#include <algorithm>
#include <cmath>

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
