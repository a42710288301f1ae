#include "selection/log_n_plane.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "selection/clipping.h"
#include "selection/empty_space.h"
#include "selection/parallel.h"

namespace kdtree {

namespace {

// Hands the whole pages within [first, last) of a list's storage back to the system; a page is
// given again, zero-filled, when it is next written.
void releasePages(PlaneEvent* first, PlaneEvent* last) {
#if defined(__linux__)
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(first) + page - 1) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(last) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
    (void)first;
    (void)last;
#endif
}

// Hands the whole pages of `list`'s spare capacity back to the system. The capacity stays.
void releaseSpareCapacity(PlaneEventVector& list) { releasePages(list.data() + list.size(), list.data() + list.capacity()); }

// Set while a thread's side arrays are held by an ObjectSides.
thread_local bool threadArraysHeld = false;

}  // namespace

std::optional<ChildLists<PlaneEventVector>> LogNPlane::ifOneSided(const SplitParam& param,
                                                                 std::shared_ptr<PlaneEventVector>& eventList,
                                                                 const ObjectSides& sides) {
    // The node's object count, where it is known without counting the events.
    std::optional<std::uint64_t> objects = param.knownObjectCount;
    if (const auto* indices = std::get_if<Geometry>(&param.nodeGeometry)) objects = indices->size();
    if (!objects || sides.touchedCount() != *objects) return std::nullopt;
    // Every object is set to one side; none is left at BOTH (no crossing objects).
    const std::uint64_t lefts = sides.count(Side::LEFT_ONLY);
    if (lefts != 0 && lefts != *objects) return std::nullopt;
    return listsToOneSide(param, eventList, lefts != 0, *objects);
}

ChildLists<PlaneEventVector> LogNPlane::listsToOneSide(const SplitParam& param, std::shared_ptr<PlaneEventVector>& eventList,
                                                       bool toLeft, std::uint64_t objects) {
    ChildLists<PlaneEventVector> lists{std::make_unique<PlaneEventVector>(), std::make_unique<PlaneEventVector>(),
                                       toLeft ? objects : 0, toLeft ? 0 : objects};
    PlaneEventVector& full = toLeft ? *lists.left : *lists.right;
    const bool nodeOwnList = std::get_if<PlaneEventVector>(&param.nodeGeometry) == eventList.get();
    if (eventList.use_count() == 1) {
        // The search's own list (the root's): it becomes the child's.
        full = std::move(*eventList);
    } else if (nodeOwnList) {
        // The node's own list moves to the child once the split is taken.
        lists.fromNodeList = [toLeft](NodeGeometry& nodeList, PlaneEventVector& left, PlaneEventVector& right) {
            (toLeft ? left : right) = std::move(std::get<PlaneEventVector>(nodeList));
        };
    } else {
        full = *eventList;
    }
    eventList.reset();
    return lists;
}

LogNPlane::ObjectSides::ObjectSides(std::size_t universe) {
    thread_local Arrays threadArrays;
    Arrays* arrays;
    if (!threadArraysHeld) {
        arrays = &threadArrays;
    } else {
        own = std::make_unique<Arrays>();
        arrays = own.get();
    }
    if (arrays->sides.size() < universe) arrays->sides.resize(universe, Side::BOTH);
    if (arrays == &threadArrays) {
        threadArraysHeld = true;
        borrowed = arrays;
    }
    sides = arrays->sides.data();
    touched = &arrays->touched;
}

LogNPlane::ObjectSides::ObjectSides(ObjectSides&& other) noexcept
    : sides(other.sides), touched(other.touched), borrowed(other.borrowed), own(std::move(other.own)) {
    other.sides = nullptr;
    other.touched = nullptr;
    other.borrowed = nullptr;
}

LogNPlane::ObjectSides::~ObjectSides() {
    if (!borrowed) return;
    for (const std::uint32_t object : *touched) sides[object] = Side::BOTH;
    touched->clear();
    threadArraysHeld = false;
}

std::uint64_t LogNPlane::ObjectSides::count(Side side) const {
    std::uint64_t n = 0;
    for (const std::uint32_t object : *touched) n += sides[object] == side;
    return n;
}

LogNPlane::ObjectSides LogNPlane::classifyObjects(const PlaneEventVector& events, const Plane& plane,
                                                  bool planarLeft, std::size_t universe) {
    // Objects without a deciding event keep the default, BOTH.
    if (universe == 0) {
        for (const PlaneEvent& e : events) universe = std::max<std::size_t>(universe, std::size_t{e.objectIndex} + 1);
    }
    ObjectSides sides(universe);
    const double c = plane.axisCoordinate;
    for (const PlaneEvent& e : events) {
        if (e.orientation() != plane.orientation) continue;
        const double x = e.coordinate();
        switch (e.type()) {
            case PlaneEventType::END:
                if (x <= c) sides.set(e.objectIndex, Side::LEFT_ONLY);
                break;
            case PlaneEventType::START:
                if (x >= c) sides.set(e.objectIndex, Side::RIGHT_ONLY);
                break;
            case PlaneEventType::PLANAR:
                if (x < c || (x == c && planarLeft)) {
                    sides.set(e.objectIndex, Side::LEFT_ONLY);
                } else if (x > c || (x == c && !planarLeft)) {
                    sides.set(e.objectIndex, Side::RIGHT_ONLY);
                }
                break;
        }
    }
    return sides;
}

std::pair<PlaneEventVector, PlaneEventVector> LogNPlane::generatePlaneEventsForClippedShapes(
    const SplitParam& param, const std::vector<std::uint64_t>& crossing, const Plane& plane) {
    const std::pair<Box, Box> halves = param.voxel.splitBox(plane);
    const Box& lesser = halves.first;
    const Box& greater = halves.second;
    PlaneEventVector left(6 * crossing.size());
    PlaneEventVector right(6 * crossing.size());
    const std::vector<GeometryObject>& objects = *param.geometryObjects;
    // Each crossing object writes its six events per side into slots of its own.
    const auto writeEvents = [&objects](PlaneEventVector& list, std::size_t slot, const Box& cell, std::uint64_t index) {
        const Box bounds = clippedBounds(cell, objects[index]);
        PlaneEvent* out = list.data() + 6 * slot;
        for (Direction d : allDirections) {
            *out++ = PlaneEvent(PlaneEventType::START, Plane(bounds.minPoint[static_cast<std::size_t>(d)], d), index);
        }
        for (Direction d : allDirections) {
            *out++ = PlaneEvent(PlaneEventType::END, Plane(bounds.maxPoint[static_cast<std::size_t>(d)], d), index);
        }
    };
    // The crossing objects lie scattered through the mesh's lists: each is asked for ahead.
    clipEachAskingAhead(objects, crossing.size(), 64, [&crossing](std::size_t i) { return crossing[i]; },
                        [&](std::size_t slot) {
                            writeEvents(left, slot, lesser, crossing[slot]);
                            writeEvents(right, slot, greater, crossing[slot]);
                        });
    sortEvents(left);
    sortEvents(right);
    return {std::move(left), std::move(right)};
}

void LogNPlane::mergeEventLists(PlaneEventVector& list, const PlaneEventVector& added) {
    std::size_t kept = list.size();
    std::size_t adding = added.size();
    list.resize(kept + adding);
    PlaneEvent* data = list.data();
    const PlaneEvent::TotalLess before;
    // From the back: each added event goes before the list's events that it does not come
    // after (of equal ones, the list's go last, where a forward merge would place them).
    if (adding * 16 >= kept) {
        // Added events about as many as the list's: one comparison per event moved.
        for (std::size_t slot = kept + adding; adding > 0;) {
            if (kept > 0 && !before(data[kept - 1], added[adding - 1])) {
                data[--slot] = data[--kept];
            } else {
                data[--slot] = added[--adding];
            }
        }
        return;
    }
    // Few added events in a long list: the list's events past each move up as one block,
    // whose start is found by steps doubling back from the end of the unmerged part, then
    // halving.
    for (std::size_t slot = kept + adding; adding > 0;) {
        const PlaneEvent& event = added[--adding];
        std::size_t low = kept;  // every list event at or past `low` does not come before `event`
        std::size_t step = 1;
        while (low > 0 && !before(data[low - 1], event)) {
            const std::size_t high = low;
            low = high > step ? high - step : 0;
            if (before(data[low], event)) {
                // The start lies in (low, high]: halve.
                std::size_t count = high - low - 1;
                std::size_t first = low + 1;
                while (count > 0) {
                    const std::size_t half = count / 2;
                    if (before(data[first + half], event)) {
                        first += half + 1;
                        count -= half + 1;
                    } else {
                        count = half;
                    }
                }
                low = first;
                break;
            }
            step *= 2;
        }
        std::copy_backward(data + low, data + kept, data + slot);
        slot -= kept - low;
        kept = low;
        data[--slot] = event;
    }
}

ChildLists<PlaneEventVector> LogNPlane::childGenerator(const SplitParam& param, std::shared_ptr<PlaneEventVector> eventList,
                                                       const Plane& plane, bool planarLeft) {
    const PlaneEventVector& events = *eventList;
    auto sides = classifyObjects(events, plane, planarLeft, param.geometryObjects->size());
    if (auto oneSided = ifOneSided(param, eventList, sides)) return std::move(*oneSided);

    // Split step: events of one-sided objects pass down in order; crossing objects are
    // collected, each once (its side marked as listed). The passed events are counted first,
    // so that each child's list is allocated once, at its final size (the crossing objects' six
    // new events per side included). Each event's side is looked up once and kept (a byte per
    // event) for the copying pass: in an array the thread keeps for lists up to a million
    // events (so a finished build holds at most a megabyte per thread), in one of this node's
    // own above that, or where the left list is made later (below).
    const std::size_t n = events.size();
    const PlaneEvent* in = events.data();
    constexpr std::size_t keptSides = std::size_t{1} << 20;
    // A long list that is the node's own, handed down by its parent, becomes the left child's
    // once the split is taken (ChildLists::fromNodeList), so that it, its left events'
    // copy and the right list are never alive together.
    constexpr std::size_t leftMadeLaterFrom = std::size_t{1} << 16;
    const bool nodeOwnList = std::get_if<PlaneEventVector>(&param.nodeGeometry) == &events;
    const bool mayMakeLeftLater = nodeOwnList && n >= leftMadeLaterFrom;
    thread_local std::vector<std::uint8_t> threadSides;
    std::vector<std::uint8_t> nodeSides;
    std::vector<std::uint8_t>& sideBuffer = n <= keptSides && !mayMakeLeftLater ? threadSides : nodeSides;
    if (sideBuffer.size() < n) sideBuffer.resize(n);
    std::uint8_t* eventSides = sideBuffer.data();
    std::size_t leftPassed = 0;
    std::size_t rightPassed = 0;
    std::vector<std::uint64_t> crossing;
    // The sides read through a pointer of the loop's own: the byte stores below could alias the
    // sides' own pointer, which would then be read again for every event.
    const Side* const sideOf = sides.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t object = in[i].objectIndex;
        const auto side = static_cast<std::uint8_t>(sideOf[object]);
        eventSides[i] = side;
        leftPassed += static_cast<std::size_t>(side == 0);
        rightPassed += static_cast<std::size_t>(side == 1);
        if (side >= 2 && sides.listCrossing(object)) crossing.push_back(object);
    }
    PlaneEventVector left;
    PlaneEventVector right;
    const std::size_t leftSize = leftPassed + 6 * crossing.size();
    // A slot past each list's passed events, which the copying pass writes without a branch.
    right.reserve(rightPassed + 6 * crossing.size() + 1);
    right.resize(rightPassed + 1);
    // A list that only this search holds (the root's, which the search made) becomes the left
    // child's now: its left events move to its front, in order, and the pages past them are
    // given back, so the root's list and both children's are never alive at once.
    const bool reuse = eventList.use_count() == 1 && eventList->capacity() >= leftSize;
    const bool leftLater = !reuse && mayMakeLeftLater && events.capacity() >= leftSize;
    if (!reuse && !leftLater) {
        left.reserve(leftSize + 1);
        left.resize(leftPassed + 1);
    }
    {
        // Without a branch on the side: each event is written to both sides' next slots (or,
        // for a left list left to be made later, to a spare one), and only its side's slot
        // moves on. In place, the left slot is never past the event read.
        PlaneEvent spare;
        PlaneEvent* toLeft = reuse ? eventList->data() : (leftLater ? &spare : left.data());
        const std::size_t leftStep = leftLater ? 0 : 1;
        PlaneEvent* toRight = right.data();
        // In place, the slots past the left list's final size (its passed events and the new
        // ones) that have been read are never read or written again: their pages go back block
        // by block, as the right list grows.
        constexpr std::size_t block = std::size_t{1} << 20;
        for (std::size_t first = 0; first < n; first += block) {
            const std::size_t last = std::min(n, first + block);
            for (std::size_t i = first; i < last; ++i) {
                const std::uint8_t side = eventSides[i];
                const PlaneEvent e = in[i];
                *toLeft = e;
                *toRight = e;
                toLeft += static_cast<std::size_t>(side == 0) * leftStep;
                toRight += static_cast<std::size_t>(side == 1);
            }
            if (reuse && last > leftSize) releasePages(eventList->data() + std::max(first, leftSize), eventList->data() + last);
        }
    }
    right.resize(rightPassed);
    if (reuse) {
        PlaneEventVector& own = *eventList;
        own.resize(leftPassed);
        left = std::move(own);
    } else if (!leftLater) {
        left.resize(leftPassed);
    }
    // The node's list is not read again here.
    eventList.reset();

    // Crossing objects get new events from their parts in each half, merged into the lists.
    auto [newLeft, newRight] = generatePlaneEventsForClippedShapes(param, crossing, plane);
    mergeEventLists(right, newRight);
    // Every crossing object has new events on both sides, every one-sided object its own.
    const std::uint64_t leftCount = sides.count(Side::LEFT_ONLY) + crossing.size();
    const std::uint64_t rightCount = sides.count(Side::RIGHT_ONLY) + crossing.size();
    ChildLists<PlaneEventVector> lists{std::make_unique<PlaneEventVector>(), std::make_unique<PlaneEventVector>(std::move(right)),
                                       leftCount, rightCount};
    if (!leftLater) {
        mergeEventLists(left, newLeft);
        if (reuse) releaseSpareCapacity(left);
        *lists.left = std::move(left);
        return lists;
    }
    // Made in place: the left events move to the list's front, in order, the new events are
    // merged in within the list's capacity, and the pages past them go back.
    lists.fromNodeList = [eventSides = std::move(nodeSides), leftPassed, added = std::move(newLeft)](
                             NodeGeometry& nodeList, PlaneEventVector& into, PlaneEventVector&) {
        PlaneEventVector& own = std::get<PlaneEventVector>(nodeList);
        // In place and without a branch: the left slot is never past the event read.
        PlaneEvent* toLeft = own.data();
        for (std::size_t i = 0; i < own.size(); ++i) {
            *toLeft = own[i];
            toLeft += static_cast<std::size_t>(eventSides[i] == 0);
        }
        own.resize(leftPassed);
        mergeEventLists(own, added);
        releaseSpareCapacity(own);
        into = std::move(own);
    };
    return lists;
}

PlaneSearchResult LogNPlane::findPlane(SplitParam& param) const {
    EventRecord best(param, [](EventRecord& record, std::shared_ptr<PlaneEventVector> events, bool planarLeft) {
        return ChildGeometry(childGenerator(*record.splitParam, std::move(events), record.plane, planarLeft));
    });
    std::shared_ptr<PlaneEventVector> events;
    if (auto* passed = std::get_if<PlaneEventVector>(&param.nodeGeometry)) {
        // Read in place: the node's own list outlives the search and is not changed by it.
        events = std::shared_ptr<PlaneEventVector>(std::shared_ptr<void>(), passed);
    } else {
        events = std::make_shared<PlaneEventVector>(
            generatePlaneEventsFromGeometry(param, {allDirections.begin(), allDirections.end()}));
    }
    const std::uint64_t objects = objectCount(param);
    if (param.policy != nullptr && param.policy->emptySpaceFirst) {
        const Box reach = param.knownReach ? *param.knownReach : reachOfEvents(*events, param.voxel);
        if (const auto cut = emptySpaceCut(*param.policy, param.voxel, reach, objects)) {
            // The child's list is this one, so the span is its too.
            ChildLists<PlaneEventVector> lists = listsToOneSide(param, events, cut->objectsLeft, objects);
            (cut->objectsLeft ? lists.leftReach : lists.rightReach) = reach;
            return {cut->plane, cut->cost, ChildGeometry(std::move(lists))};
        }
    }
    DimensionCounters counters(3, SideCounts{0, objects, 0});
    sweepEvents(best, events, counters);
    // The best record holds the list when a plane was found; the child generator lets it go.
    events.reset();
    return finishSearch(best);
}

}  // namespace kdtree
