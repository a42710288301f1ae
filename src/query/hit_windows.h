#pragma once

#include <cstddef>
#include <limits>

namespace kdtree {

/// The window tMin <= t <= tMax in which each ray of a batch takes its hits: one window for
/// every ray, or each ray's own ends from arrays of one value a ray. Either end may come from an
/// array while the other is shared.
struct HitWindows {
    /// The ends every ray shares, where no array gives its own.
    double lowerAll = 0.0;
    double upperAll = std::numeric_limits<double>::infinity();
    /// One tMin (tMax) a ray, ray i's at [i]; null: lowerAll (upperAll) for every ray.
    const double* lower = nullptr;
    const double* upper = nullptr;

    double tMin(std::size_t i) const { return lower != nullptr ? lower[i] : lowerAll; }
    double tMax(std::size_t i) const { return upper != nullptr ? upper[i] : upperAll; }

    /// Whether every ray has the same window.
    bool shared() const { return lower == nullptr && upper == nullptr; }

    /// The windows of the rays from `begin` on, ray `begin` first.
    HitWindows from(std::size_t begin) const {
        return {lowerAll, upperAll, lower != nullptr ? lower + begin : nullptr,
                upper != nullptr ? upper + begin : nullptr};
    }
};

/// A walk's slot's copy of its ray's window (`own`), or nothing where every ray of the batch
/// shares one window, which the walk then reads as one of its constants.
template <bool own>
struct SlotWindow;

template <>
struct SlotWindow<true> {
    double lower;
    double upper;
    SlotWindow() = default;
    SlotWindow(const HitWindows& windows, std::size_t i) : lower(windows.tMin(i)), upper(windows.tMax(i)) {}
    double tMin(const HitWindows&) const { return lower; }
    double tMax(const HitWindows&) const { return upper; }
};

template <>
struct SlotWindow<false> {
    SlotWindow() = default;
    SlotWindow(const HitWindows&, std::size_t) {}
    double tMin(const HitWindows& windows) const { return windows.lowerAll; }
    double tMax(const HitWindows& windows) const { return windows.upperAll; }
};

}  // namespace kdtree
