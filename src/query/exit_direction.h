#pragma once

#include <cstddef>

#include "geometry/box.h"
#include "geometry/point.h"

namespace kdtree {

/// The directions of the inside test of an open mesh, which takes the majority of their rays'
/// distinct-hit parities: three fixed ones, skewed against the axes and each other, so that no
/// two of them meet the same edge or vertex of a mesh by construction.
inline constexpr Vector insideTestDirections[3] = {{0.5773502691896258, 0.6118033988749895, 0.5407058821},
                                                   {-0.7071067811865476, 0.3090169943749474, 0.6361093827},
                                                   {0.1736481776669303, -0.8660254037844386, 0.4694715628}};

/// Directions for an inside test by the parity of one ray's crossings, one along each axis and
/// sense, each leaning off its axis by the same angles (about 30 degrees in all, unequal on the
/// two other axes) so that it lies in no plane of axis-aligned faces or edges.
inline constexpr Vector exitDirections[6] = {
    {0.8660254037844386, 0.1736481776669303, 0.4694715628},  {-0.8660254037844386, 0.1736481776669303, 0.4694715628},
    {0.4694715628, 0.8660254037844386, 0.1736481776669303},  {0.4694715628, -0.8660254037844386, 0.1736481776669303},
    {0.1736481776669303, 0.4694715628, 0.8660254037844386},  {0.1736481776669303, 0.4694715628, -0.8660254037844386}};

/// The direction of exitDirections along which `point` leaves `box` soonest: on a closed mesh,
/// every ray from a point off the surface crosses it with the same parity, and the shortest one
/// passes the fewest boxes and triangles. A point outside the box gets a direction leading away
/// from it (a ray that meets nothing). A NaN coordinate gives the first direction.
inline const Vector& exitDirection(const Box& box, const Point& point) {
    std::size_t best = 0;
    double soonest = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        const Vector& d = exitDirections[k];
        double leave = 0;
        for (std::size_t a = 0; a < 3; ++a) {
            // Every component is nonzero.
            const double t = ((d[a] > 0 ? box.maxPoint[a] : box.minPoint[a]) - point[a]) / d[a];
            leave = a == 0 || t < leave ? t : leave;
        }
        if (k == 0 || leave < soonest) {
            best = k;
            soonest = leave;
        }
    }
    return exitDirections[best];
}

}  // namespace kdtree
