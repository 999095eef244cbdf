// The beacons a quick-look sheet shows; see plot_data.h.
#include "plot/plot_data.h"

#include <algorithm>
#include <cmath>

namespace {

// How far apart two clocks are, in seconds, without overflow.
uint64_t distance(int64_t a, int64_t b) {
    return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                 : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// Widens [lo, hi] to take in value; NaN takes nothing.
void widen(double *lo, double *hi, double value) {
    if (std::isfinite(value)) {
        *lo = std::isnan(*lo) ? value : std::min(*lo, value);
        *hi = std::isnan(*hi) ? value : std::max(*hi, value);
    }
}

}  // namespace

// A wrong clock comes from one damaged or wrongly repaired beacon; the
// satellite's own clock jumps (a reset) agree with the beacons after them.
bool far_off_clock(const std::vector<plot_beacon> &beacons, size_t i) {
    size_t n = beacons.size();
    if (n < 3) {
        return false;
    }
    size_t a = i == 0 ? 1 : i - 1;
    size_t b = i == 0 ? 2 : i == n - 1 ? n - 3 : i + 1;
    int64_t t = beacons[i].time;
    return distance(t, beacons[a].time) > FAR_OFF_CLOCK_S &&
           distance(t, beacons[b].time) > FAR_OFF_CLOCK_S;
}

void select_beacons(plot_selection *sel, const std::vector<plot_beacon> &beacons, int64_t from,
                    int64_t to) {
    *sel = {};
    for (size_t i = 0; i < beacons.size(); i++) {
        const plot_beacon &b = beacons[i];
        if (b.time < from || b.time > to || far_off_clock(beacons, i)) {
            sel->left_out++;
            continue;
        }
        sel->shown.push_back(&b);
        sel->repaired += b.repaired ? 1 : 0;
    }
    std::stable_sort(sel->shown.begin(), sel->shown.end(),
                     [](const plot_beacon *a, const plot_beacon *b) { return a->time < b->time; });
    std::vector<int64_t> times;
    times.reserve(sel->shown.size());
    for (const plot_beacon *b : sel->shown) {
        times.push_back(b->time);
    }
    mark_gaps(&sel->after_gap, times);
}

// Column k covers [first + k * width, first + (k + 1) * width); the last
// one takes the last beacon too.
void envelope_of(std::vector<envelope_row> *rows, const plot_selection *sel, size_t columns,
                 bool repaired_only) {
    rows->clear();
    if (sel->shown.empty() || columns == 0) {
        return;
    }
    double first = static_cast<double>(sel->shown.front()->time);
    double width =
        (static_cast<double>(sel->shown.back()->time) - first) / static_cast<double>(columns);
    size_t values = sel->shown.front()->values.size();
    size_t current = columns;  // the column of the last row
    for (size_t i = 0; i < sel->shown.size(); i++) {
        const plot_beacon *b = sel->shown[i];
        if (repaired_only && !b->repaired) {
            continue;
        }
        double at = width > 0 ? (static_cast<double>(b->time) - first) / width : 0;
        size_t k = std::min(columns - 1, static_cast<size_t>(at));
        if (k != current || rows->empty()) {
            double middle = first + (static_cast<double>(k) + 0.5) * width;
            rows->push_back({middle, false, std::vector<double>(values, NAN),
                             std::vector<double>(values, NAN)});
            current = k;
        }
        envelope_row &row = rows->back();
        row.after_gap = row.after_gap || (sel->after_gap[i] && rows->size() > 1);
        for (size_t v = 0; v < values; v++) {
            widen(&row.lo[v], &row.hi[v], b->values[v]);
        }
    }
}
