#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "selection/plane_event_algorithm.h"

namespace kdtree {

/// LOG: sorts the events of all three axes once at the root and hands sorted event lists
/// down the tree, O(N log N) per tree.
class LogNPlane final : public PlaneEventAlgorithm {
public:
    /// Which side(s) of the chosen plane an object reaches.
    /// CROSSING_LISTED is the split step's own mark of an object that reaches both sides and is
    /// already on its list of crossing objects.
    enum class Side : std::uint8_t { LEFT_ONLY = 0, RIGHT_ONLY = 1, BOTH = 2, CROSSING_LISTED = 3 };

    PlaneSearchResult findPlane(SplitParam& param) const override;

private:
    /// The children's lists. `events` is let go once the one-sided events are copied out, so a
    /// list that the search made itself (the root's) is freed before the children's grow.
    static ChildLists<PlaneEventVector> childGenerator(const SplitParam& param,
                                                       std::shared_ptr<PlaneEventVector> events,
                                                       const Plane& plane, bool planarLeft);

    /// The sides of the objects of a node: every object with an event in the list reaches
    /// both sides unless an event on the plane's axis puts it on one. Kept in an array of a
    /// byte per mesh object (no hashing), which each thread keeps for all the nodes it splits:
    /// the objects set are listed and put back to BOTH when the sides go, so a node pays for
    /// its own objects only. A second set of sides alive on the same thread gets arrays of its own.
    class ObjectSides {
    public:
        /// Sides for objects with indices below `universe`.
        explicit ObjectSides(std::size_t universe);
        ObjectSides(ObjectSides&& other) noexcept;
        ObjectSides(const ObjectSides&) = delete;
        ObjectSides& operator=(const ObjectSides&) = delete;
        ObjectSides& operator=(ObjectSides&&) = delete;
        ~ObjectSides();

        Side of(std::uint32_t object) const { return sides[object]; }
        /// The side of every object, by index (valid while these sides live).
        const Side* data() const { return sides; }
        void set(std::uint32_t object, Side side) {
            if (sides[object] == Side::BOTH) touched->push_back(object);
            sides[object] = side;
        }
        /// Marks an object at BOTH as CROSSING_LISTED; true when it was at BOTH.
        bool listCrossing(std::uint32_t object) {
            if (sides[object] != Side::BOTH) return false;
            touched->push_back(object);
            sides[object] = Side::CROSSING_LISTED;
            return true;
        }
        /// The number of objects recorded with `side` (LEFT_ONLY or RIGHT_ONLY).
        std::uint64_t count(Side side) const;
        /// The number of objects set to a side or listed as crossing.
        std::uint64_t touchedCount() const { return touched->size(); }

    private:
        struct Arrays {
            std::vector<Side> sides;
            std::vector<std::uint32_t> touched;
        };
        Side* sides = nullptr;
        std::vector<std::uint32_t>* touched = nullptr;
        /// The thread's arrays while this holds them, else null.
        Arrays* borrowed = nullptr;
        std::unique_ptr<Arrays> own;
    };

    /// The children's lists when every one of the node's `objects` objects goes to one side:
    /// `eventList` whole on that side (moved when the search made it, taken over once the split
    /// is taken when it is the node's own, else copied) and an empty list on the other.
    static ChildLists<PlaneEventVector> listsToOneSide(const SplitParam& param,
                                                       std::shared_ptr<PlaneEventVector>& eventList, bool toLeft,
                                                       std::uint64_t objects);
    /// The children's lists when every object of the node lies on one side of the plane: the
    /// node's list, unchanged, on that side, and an empty list on the other (as the split step
    /// would make them, without going through the events). None otherwise, or where the node's
    /// object count is not known without counting.
    static std::optional<ChildLists<PlaneEventVector>> ifOneSided(const SplitParam& param,
                                                                  std::shared_ptr<PlaneEventVector>& eventList,
                                                                  const ObjectSides& sides);
    /// The side of every object that has an event in `events`. `universe`: the size of the
    /// mesh's object list, which bounds every object index (0: unknown, found from the events).
    static ObjectSides classifyObjects(const PlaneEventVector& events, const Plane& plane, bool planarLeft,
                                       std::size_t universe = 0);

    /// Six events per crossing object and side, from its part clipped to each half; both sorted.
    static std::pair<PlaneEventVector, PlaneEventVector> generatePlaneEventsForClippedShapes(
        const SplitParam& param, const std::vector<std::uint64_t>& crossing, const Plane& plane);

    /// Merges the sorted `added` into the sorted `list`, in place from the back (no second
    /// list: reserve room first); on equal events the one of `added` comes first.
    static void mergeEventLists(PlaneEventVector& list, const PlaneEventVector& added);

    friend struct PlaneEventAlgorithmTestAccess;
};

}  // namespace kdtree
