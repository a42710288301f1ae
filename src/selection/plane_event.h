#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/plane.h"

namespace kdtree {

/// What an event marks on its axis; the numbering is the sweep order at one position.
enum class PlaneEventType : std::int32_t { END = 0, PLANAR = 1, START = 2 };

/// Where one object's extent along one axis starts, ends or lies flat.
struct PlaneEvent {
    // The plane is stored first so that the record packs into 24 bytes.
    Plane plane;
    PlaneEventType type = PlaneEventType::END;
    std::uint32_t objectIndex = 0;

    PlaneEvent() = default;
    PlaneEvent(PlaneEventType t, const Plane& p, std::uint64_t index)
        : plane(p), type(t), objectIndex(static_cast<std::uint32_t>(index)) {}

    /// The event order: position, then axis (X, Y, Z), then type (END, PLANAR, START).
    /// A NaN position comes neither before nor after any event.
    bool operator<(const PlaneEvent& other) const {
        if (plane.axisCoordinate < other.plane.axisCoordinate) return true;
        if (!(plane.axisCoordinate == other.plane.axisCoordinate)) return false;
        return tieBreak(other);
    }

    /// Same type, plane and object.
    bool operator==(const PlaneEvent& other) const {
        return type == other.type && plane == other.plane && objectIndex == other.objectIndex;
    }

    /// Event order made total for sorting: NaN positions after every number, equal to each other.
    struct TotalLess {
        bool operator()(const PlaneEvent& a, const PlaneEvent& b) const {
            const double x = a.plane.axisCoordinate;
            const double y = b.plane.axisCoordinate;
            const bool xNaN = std::isnan(x);
            const bool yNaN = std::isnan(y);
            if (xNaN || yNaN) {
                if (xNaN != yNaN) return yNaN;
                return a.tieBreak(b);
            }
            if (x < y) return true;
            if (y < x) return false;
            return a.tieBreak(b);
        }
    };

private:
    bool tieBreak(const PlaneEvent& other) const {
        const auto axis = static_cast<std::uint32_t>(plane.orientation);
        const auto otherAxis = static_cast<std::uint32_t>(other.plane.orientation);
        if (axis != otherAxis) return axis < otherAxis;
        return static_cast<std::int32_t>(type) < static_cast<std::int32_t>(other.type);
    }
};

/// A list of events, kept in event order wherever it is node content or swept.
using PlaneEventVector = std::vector<PlaneEvent>;

}  // namespace kdtree
