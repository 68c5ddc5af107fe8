// Ordering scored lists best first where a score may be NaN: a NaN compares with nothing, so
// such an item keeps its place and the numbered items are sorted stably among the rest. A
// plain function template; any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace vantorel {

// Sorts `items` by `score(item)` (a double), highest first, equal scores in their order; an
// item whose score is NaN stays at its position.
template <typename T, typename Score>
void sort_by_score_keeping_nan(std::vector<T>& items, Score score) {
    std::vector<size_t> slots;
    std::vector<T> ranked;
    for (size_t i = 0; i < items.size(); ++i) {
        if (std::isnan(score(items[i]))) continue;
        slots.push_back(i);
        ranked.push_back(std::move(items[i]));
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](const T& a, const T& b) { return score(a) > score(b); });
    for (size_t k = 0; k < slots.size(); ++k) items[slots[k]] = std::move(ranked[k]);
}

}  // namespace vantorel
