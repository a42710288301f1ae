#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/geometry_object.h"

namespace kdtree {

/// The hits of one ray (points, or object indices), kept in place for the usual few and in a
/// reused per-thread list beyond that, so a query allocates nothing once its thread has seen its
/// largest ray. `distinct` sorts them and drops repeats; points compare as the IntersectionSet
/// compares them: exactly, lexicographically, +0.0 equal to -0.0.
template <class Hit>
class BasicHitBuffer {
public:
    /// The in-place hits are left unset, also where the buffer is value-initialised (a walk's
    /// slots are): zeroing the slots' buffers cost a single-ray query about a third of its time.
    BasicHitBuffer() noexcept {}
    BasicHitBuffer(const BasicHitBuffer&) = delete;
    BasicHitBuffer& operator=(const BasicHitBuffer&) = delete;

    void add(const Hit& p) {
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

    /// Sorts the hits and drops repeats; returns the first of the distinct hits, which run for
    /// `size()` elements afterwards.
    const Hit* distinct() {
        // Most rays have two hits or fewer: those are ordered in place, without the sort's call.
        if (count <= 2) {
            if (count == 2) {
                if (inlineHits[1] < inlineHits[0]) std::swap(inlineHits[0], inlineHits[1]);
                if (!(inlineHits[0] < inlineHits[1])) count = 1;
            }
            return inlineHits;
        }
        Hit* first = data();
        Hit* last = first + count;
        std::sort(first, last);
        // Equal as the ordered set sees it: neither is less than the other.
        last = std::unique(first, last, [](const Hit& a, const Hit& b) { return !(a < b) && !(b < a); });
        count = static_cast<std::size_t>(last - first);
        if (count <= inlineCapacity && first != inlineHits) std::copy(first, last, inlineHits);
        return data();
    }

    std::size_t size() const { return count; }
    void clear() { count = 0; }

    /// Sends the hits beyond the usual few to `list` instead of the thread's list, for a thread
    /// that keeps several buffers in use at once (a list each). Only while the buffer is empty.
    void spillTo(std::vector<Hit>& list) { spillList = &list; }

private:
    static constexpr std::size_t inlineCapacity = 48;

    Hit* data() { return count <= inlineCapacity ? inlineHits : spill().data(); }

    std::vector<Hit>& spill() {
        if (spillList != nullptr) return *spillList;
        thread_local std::vector<Hit> hits;
        return hits;
    }

    Hit inlineHits[inlineCapacity];
    std::size_t count = 0;
    std::vector<Hit>* spillList = nullptr;
};

/// The hit points of one ray.
using HitBuffer = BasicHitBuffer<Point>;

}  // namespace kdtree
