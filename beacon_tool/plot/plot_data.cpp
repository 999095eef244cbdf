// The beacons a quick-look sheet shows; see plot_data.h.
#include "plot/plot_data.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Widens [lo, hi] to take in value; NaN takes nothing.
void widen(double *lo, double *hi, double value) {
    // Infinities are skipped as well. Both bounds start as NaN, so the first finite value sets the
    // two of them, and a column without one stays NaN.
    if (std::isfinite(value)) {
        *lo = std::isnan(*lo) ? value : std::min(*lo, value);
        *hi = std::isnan(*hi) ? value : std::max(*hi, value);
    }
}

// The median of the finite values, the upper middle one of an even count.
double median_of(std::vector<double> values) {
    // NaN has to go before nth_element, because it compares false with everything and breaks the
    // ordering that the algorithm relies on.
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) {
        return NAN;
    }
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

// The selection keeps pointers into beacons, so that vector must outlive it and must not be
// resized meanwhile.
void select_beacons(plot_selection *sel, const std::vector<plot_beacon> &beacons, int64_t from,
                    int64_t to) {
    *sel = {};
    std::vector<const plot_beacon *> inside;
    std::vector<int64_t> times;
    for (const plot_beacon &b : beacons) {
        if (b.time < from || b.time > to) {
            sel->outside++;
        } else {
            inside.push_back(&b);
            times.push_back(b.time);
        }
    }
    int64_t lo = 0;
    int64_t hi = 0;
    // Only clocks inside the window set the fence. With quartiles 1000 s apart it reaches 3 * 1000
    // + 86400 = 89400 s beyond each of them.
    usual_clocks(times, &lo, &hi);
    for (const plot_beacon *b : inside) {
        bool far = b->time < lo || b->time > hi;
        (far ? sel->far_off : sel->shown).push_back(b);
        sel->repaired += !far && b->repaired ? 1 : 0;
        sel->combined += !far && b->combined ? 1 : 0;
    }
    auto by_time = [](const plot_beacon *a, const plot_beacon *b) { return a->time < b->time; };
    std::stable_sort(sel->shown.begin(), sel->shown.end(), by_time);
    std::stable_sort(sel->far_off.begin(), sel->far_off.end(), by_time);
    // Refilled from the sorted shown beacons alone: the gap and pass functions need ascending
    // times, and their indexes must match those of shown.
    times.clear();
    for (const plot_beacon *b : sel->shown) {
        times.push_back(b->time);
    }
    mark_gaps(&sel->after_gap, times);
    split_passes(&sel->passes, times);
}

void pass_marks(std::vector<pass_mark> *marks, const plot_selection *sel) {
    marks->clear();
    for (const pass_span &p : sel->passes) {
        const plot_beacon *first = sel->shown[p.first];
        const plot_beacon *last = sel->shown[p.end - 1];
        // The pass's first beacon sets the column count, so its other beacons need at least as
        // many values, and states either empty or as long.
        size_t values = first->values.size();
        // Each time is converted before the addition, so the sum cannot overflow int64_t.
        pass_mark m = {(static_cast<double>(first->time) + static_cast<double>(last->time)) / 2,
                       std::vector<double>(values, NAN), std::vector<double>(values, NAN),
                       std::vector<double>(values, NAN), std::vector<uint8_t>(values, 0)};
        for (size_t v = 0; v < values; v++) {
            std::vector<double> column;
            for (size_t i = p.first; i < p.end; i++) {
                widen(&m.lo[v], &m.hi[v], sel->shown[i]->values[v]);
                column.push_back(sel->shown[i]->values[v]);
                const std::vector<uint8_t> &states = sel->shown[i]->states;
                m.worst[v] = std::max(m.worst[v], states.empty() ? uint8_t{0} : states[v]);
            }
            m.median[v] = median_of(std::move(column));
        }
        marks->push_back(std::move(m));
    }
}

// Column k covers [first + k * width, first + (k + 1) * width); the last
// one takes the last beacon too.
void envelope_of(std::vector<envelope_row> *rows, const plot_selection *sel, size_t columns,
                 beacon_kind only) {
    rows->clear();
    // Both checks are needed below: front() and back() require a beacon, and the width is divided
    // by columns.
    if (sel->shown.empty() || columns == 0) {
        return;
    }
    double first = static_cast<double>(sel->shown.front()->time);
    // For times 0 to 100 in 10 columns the width is 10: a beacon at 35 falls in column 3, and one
    // at 100 gives 10, clamped to 9. If all times are equal the width is 0 and everything lands in
    // column 0.
    double width =
        (static_cast<double>(sel->shown.back()->time) - first) / static_cast<double>(columns);
    size_t values = sel->shown.front()->values.size();
    size_t current = columns;  // the column of the last row
    for (size_t i = 0; i < sel->shown.size(); i++) {
        const plot_beacon *b = sel->shown[i];
        if ((only == beacon_kind::repaired && !b->repaired) ||
            (only == beacon_kind::combined && !b->combined)) {
            continue;
        }
        double at = width > 0 ? (static_cast<double>(b->time) - first) / width : 0;
        size_t k = std::min(columns - 1, static_cast<size_t>(at));
        // shown is sorted, so k never decreases and a column's beacons come consecutively;
        // comparing with the last column is enough to know when a new row starts.
        if (k != current || rows->empty()) {
            double middle = first + (static_cast<double>(k) + 0.5) * width;
            rows->push_back({middle, false, std::vector<double>(values, NAN),
                             std::vector<double>(values, NAN)});
            current = k;
        }
        envelope_row &row = rows->back();
        // A gap before any beacon taken into the row marks the whole row. The first row is never
        // marked, having no earlier row to be separated from.
        row.after_gap = row.after_gap || (sel->after_gap[i] && rows->size() > 1);
        for (size_t v = 0; v < values; v++) {
            widen(&row.lo[v], &row.hi[v], b->values[v]);
        }
    }
}
