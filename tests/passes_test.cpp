// The one meaning of a pass: beacons split where a step exceeds three usual
// steps, by hand-worked lists of CurrentTimes.
#include "passes/passes.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Spans are half open: {0, 4}, {4, 7} puts beacons 0 to 3 in the first pass and 4 to 6 in the
// second.
TEST(Passes, SplitWhereAStepExceedsThreeUsualSteps) {
    using spans = std::vector<std::pair<size_t, size_t>>;
    struct Case {
        const char *rule;
        std::vector<int64_t> times;
        spans passes;
    };
    // In the case with copies the steps between different times are 5, 5 and 20; the usual step is
    // 5, and 20 > 15 splits before index 6. For 0, 1, 5 the steps are 1 and 4: with 1 as the usual
    // step, 4 > 3 would split.
    const Case cases[] = {
        {"no beacon, no pass", {}, {}},
        {"one beacon is a pass", {100}, {{0, 1}}},
        {"two beacons have only their own step", {0, 1000}, {{0, 2}}},
        {"a long step splits", {0, 5, 10, 15, 100, 105, 110}, {{0, 4}, {4, 7}}},
        {"exactly three steps is no gap", {0, 5, 10, 25, 30}, {{0, 5}}},
        {"one second more is", {0, 5, 10, 26, 31}, {{0, 3}, {3, 5}}},
        {"copies take no step and stay together", {0, 0, 0, 5, 5, 10, 30, 30}, {{0, 6}, {6, 8}}},
        {"of two middle steps the upper is the usual one", {0, 1, 5}, {{0, 3}}},
        {"passes of a day",
         {0, 5, 10, 21600, 21605, 21610, 43200, 43205},
         {{0, 3}, {3, 6}, {6, 8}}},
    };
    for (const Case &c : cases) {
        std::vector<pass_span> passes;
        split_passes(&passes, c.times);
        spans got;
        for (const pass_span &p : passes) {
            got.emplace_back(p.first, p.end);
        }
        EXPECT_EQ(got, c.passes) << c.rule;
    }
}

TEST(Passes, TheUsualStepIsTheMedianOfTheStepsBetweenDifferentTimes) {
    const std::vector<int64_t> none = {7, 7, 7};
    // Without the copy the steps are 5, 5, 30 and 5. Their median is 5, and 30 > 15 marks index 4,
    // the first beacon behind the gap.
    const std::vector<int64_t> some = {0, 5, 5, 10, 40, 45};
    EXPECT_EQ(usual_step(none), 0);
    EXPECT_EQ(usual_step(some), 5);
    std::vector<bool> after_gap;
    mark_gaps(&after_gap, none);
    EXPECT_EQ(after_gap, std::vector<bool>(3, false));
    // The vector still holds three entries from the call before, which mark_gaps has to replace.
    mark_gaps(&after_gap, some);
    EXPECT_EQ(after_gap, (std::vector<bool>{false, false, false, false, true, false}));
}

}  // namespace
