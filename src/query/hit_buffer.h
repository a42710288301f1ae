#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "geometry/geometry_object.h"

namespace kdtree {

/// The hit points of one ray, kept in place for the usual few and in a reused per-thread list
/// beyond that, so a query allocates nothing once its thread has seen its largest ray.
/// `distinct` sorts them and drops repeats as the IntersectionSet compares points: exactly,
/// lexicographically, +0.0 equal to -0.0.
class HitBuffer {
public:
    HitBuffer() = default;
    HitBuffer(const HitBuffer&) = delete;
    HitBuffer& operator=(const HitBuffer&) = delete;

    void add(const Point& p) {
        if (count < inlineCapacity) {
            inlineHits[count++] = p;
            return;
        }
        if (count == inlineCapacity) {
            spill().assign(inlineHits, inlineHits + inlineCapacity);
        }
        spill().push_back(p);
        ++count;
    }

    /// Sorts the points and drops repeats; returns the first of the distinct points, which
    /// run for `size()` elements afterwards.
    const Point* distinct() {
        Point* first = data();
        Point* last = first + count;
        std::sort(first, last);
        // Equal as the ordered set sees it: neither is less than the other.
        last = std::unique(first, last, [](const Point& a, const Point& b) { return !(a < b) && !(b < a); });
        count = static_cast<std::size_t>(last - first);
        if (count <= inlineCapacity && first != inlineHits) std::copy(first, last, inlineHits);
        return data();
    }

    std::size_t size() const { return count; }
    void clear() { count = 0; }

private:
    static constexpr std::size_t inlineCapacity = 48;

    Point* data() { return count <= inlineCapacity ? inlineHits : spill().data(); }

    static std::vector<Point>& spill() {
        thread_local std::vector<Point> points;
        return points;
    }

    Point inlineHits[inlineCapacity];
    std::size_t count = 0;
};

}  // namespace kdtree
