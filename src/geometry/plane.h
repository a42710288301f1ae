#pragma once

#include <cmath>
#include <iosfwd>

#include "geometry/direction.h"
#include "geometry/point.h"

namespace kdtree {

/// The plane {p : p[orientation] == axisCoordinate}, perpendicular to one axis.
struct Plane {
    double axisCoordinate = 0.0;
    Direction orientation = Direction::X;

    /// The plane at 0.0 on X.
    Plane() = default;
    /// The plane at `coordinate` on axis `d`.
    Plane(double coordinate, Direction d) : axisCoordinate(coordinate), orientation(d) {}
    /// The plane through `point` perpendicular to `d`.
    Plane(const Point& point, Direction d) : axisCoordinate(point[axisIndex(d)]), orientation(d) {}

    /// Unit normal along the axis; every component negated when `returnFlipped` (zeros stay +0.0).
    Vector normal(bool returnFlipped = false) const;

    /// The point where the plane meets its own axis.
    Point originPoint() const;

    /// Ray parameter t at which origin + t * direction lies on the plane, given the
    /// direction's componentwise reciprocal; NaN (ray in the plane) is reported as 0.0.
    double rayPlaneIntersection(const Point& origin, const Vector& inverseRay) const {
        const std::size_t a = axisIndex(orientation);
        const double t = (axisCoordinate - origin[a]) * inverseRay[a];
        return std::isnan(t) ? 0.0 : t;
    }

    /// Same axis and coordinates closer than 1e-15 (absolute).
    bool operator==(const Plane& other) const {
        return std::fabs(axisCoordinate - other.axisCoordinate) < 1e-15 && orientation == other.orientation;
    }
    bool operator!=(const Plane& other) const { return !(*this == other); }
};

/// Writes "(coordinate, AXIS)", the coordinate in the stream's default notation.
std::ostream& operator<<(std::ostream& os, const Plane& plane);

}  // namespace kdtree
