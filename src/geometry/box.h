#pragma once

#include <utility>
#include <vector>

#include "geometry/plane.h"
#include "geometry/point.h"

namespace kdtree {

/// An axis-aligned box; the tree's cells. No operation checks minPoint <= maxPoint.
struct Box {
    Point minPoint{0.0, 0.0, 0.0};
    Point maxPoint{0.0, 0.0, 0.0};

    /// Both corners at the origin.
    Box() = default;
    /// The box with the given corners, unchanged.
    Box(const Point& lower, const Point& upper) : minPoint(lower), maxPoint(upper) {}

    /// The smallest box holding every point; the zero box for an empty list.
    static Box boundingBox(const std::vector<Point>& points) { return boundingBox(points.data(), points.size()); }
    static Box boundingBox(const Point* points, std::size_t count);

    /// Slab test: (tNear, tFar) of the ray against the box, unclamped; a miss is left to the caller.
    std::pair<double, double> rayBoxIntersection(const Point& origin, const Vector& inverseRay) const;

    /// 2 * ((dx*dz + dx*dy) + dy*dz) with absolute extents.
    double surfaceArea() const;

    /// (lesser, greater) halves of this box cut by `plane`; the plane is not checked against the box.
    std::pair<Box, Box> splitBox(const Plane& plane) const {
        const std::size_t a = axisIndex(plane.orientation);
        Box lesser = *this;
        Box greater = *this;
        lesser.maxPoint[a] = plane.axisCoordinate;
        greater.minPoint[a] = plane.axisCoordinate;
        return {lesser, greater};
    }

    /// Sutherland-Hodgman clipping of the closed polygon `points` against the six faces.
    /// Throws std::runtime_error for a single point outside the box.
    std::vector<Point> clipToVoxel(const std::vector<Point>& points) const;

    /// One of clipToVoxel's six steps: the closed polygon `points` (`count` of them) cut by the
    /// face on axis `a` (the upper one when `upper`), the part inside written to `out`, which
    /// must have room for 2 * count points; returns how many. Throws as clipToVoxel for a
    /// single point outside the face.
    std::size_t clipStep(const Point* points, std::size_t count, std::size_t a, bool upper, Point* out) const;

    /// Whether every point lies in the closed box, by the signed distances clipToVoxel tests
    /// (false for no points): then clipping only rotates the polygon, by six places.
    bool holdsAll(const Point* points, std::size_t count) const;
};

/// (tNear, tFar) from the per-axis entry and exit parameters: the latest entry and the earliest
/// exit, compared Z against Y first, then against X (the order fixes which value a NaN yields).
inline std::pair<double, double> slabInterval(const double nearT[3], const double farT[3]) {
    double tNear = nearT[2] > nearT[1] ? nearT[2] : nearT[1];
    tNear = tNear > nearT[0] ? tNear : nearT[0];
    double tFar = farT[1] > farT[2] ? farT[2] : farT[1];
    tFar = farT[0] > tFar ? tFar : farT[0];
    return {tNear, tFar};
}

inline std::pair<double, double> Box::rayBoxIntersection(const Point& origin, const Vector& inverseRay) const {
    double nearT[3];
    double farT[3];
    for (Direction d : allDirections) {
        const auto i = static_cast<std::size_t>(d);
        const double tLow = Plane(minPoint[i], d).rayPlaneIntersection(origin, inverseRay);
        const double tHigh = Plane(maxPoint[i], d).rayPlaneIntersection(origin, inverseRay);
        if (inverseRay[i] < 0) {
            nearT[i] = tHigh;
            farT[i] = tLow;
        } else {
            nearT[i] = tLow;
            farT[i] = tHigh;
        }
    }
    return slabInterval(nearT, farT);
}

}  // namespace kdtree
