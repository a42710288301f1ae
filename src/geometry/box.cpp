#include "geometry/box.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

namespace kdtree {

Box Box::boundingBox(const Point* points, std::size_t count) {
    Box box;
    if (count == 0) return box;
    box.minPoint = points[0];
    box.maxPoint = points[0];
    for (const Point& p : std::span(points, count)) {
        for (std::size_t i = 0; i < 3; ++i) {
            // A NaN corner (from a NaN first point) gives way to the first number after it;
            // NaN coordinates never enter the box.
            if (box.minPoint[i] > p[i] || std::isnan(box.minPoint[i])) box.minPoint[i] = p[i];
            if (p[i] > box.maxPoint[i] || std::isnan(box.maxPoint[i])) box.maxPoint[i] = p[i];
        }
    }
    return box;
}

double Box::surfaceArea() const {
    const double dx = std::fabs(maxPoint[0] - minPoint[0]);
    const double dy = std::fabs(maxPoint[1] - minPoint[1]);
    const double dz = std::fabs(maxPoint[2] - minPoint[2]);
    return 2 * ((dx * dz + dx * dy) + dy * dz);
}

bool Box::holdsAll(const Point* points, std::size_t count) const {
    // The inside test is the signed distance of clipping's general case, so that infinite
    // coordinates (whose distance to an infinite face is NaN) are treated alike.
    bool allInside = count > 0;
    for (const Point& p : std::span(points, count)) {
        for (std::size_t a = 0; a < 3 && allInside; ++a) {
            allInside = (p[a] - minPoint[a]) >= 0 && (p[a] - maxPoint[a]) * -1.0 >= 0;
        }
        if (!allInside) break;
    }
    return allInside;
}

std::vector<Point> Box::clipToVoxel(const std::vector<Point>& points) const {
    const std::size_t n = points.size();

    // Shortcut: with every vertex inside, each of the six steps only rotates the
    // polygon by one place, so the result is the input rotated by six places.
    if (holdsAll(points.data(), n)) {
        std::vector<Point> rotated;
        rotated.reserve(n);
        const std::size_t shift = 6 % n;
        for (std::size_t i = 0; i < n; ++i) rotated.push_back(points[(i + shift) % n]);
        return rotated;
    }

    std::vector<Point> polygon = points;
    std::vector<Point> scratch;
    for (Direction d : allDirections) {
        for (int upper = 0; upper < 2; ++upper) {
            scratch.resize(2 * polygon.size());
            scratch.resize(clipStep(polygon.data(), polygon.size(), static_cast<std::size_t>(d), upper != 0, scratch.data()));
            polygon.swap(scratch);
        }
    }
    return polygon;
}

std::size_t Box::clipStep(const Point* points, std::size_t count, std::size_t a, bool upper, Point* out) const {
    const double c = upper ? maxPoint[a] : minPoint[a];
    const double sign = upper ? -1.0 : 1.0;
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Point& p = points[i];
        const Point& q = points[(i + 1) % count];
        const double dP = upper ? (p[a] - c) * sign : (p[a] - c);
        const double dQ = upper ? (q[a] - c) * sign : (q[a] - c);
        const bool pIn = dP >= 0;
        const bool qIn = dQ >= 0;
        if (pIn && qIn) {
            out[written++] = q;
        } else if (pIn != qIn) {
            const double s = dQ / (dQ - dP);
            Point crossing;
            for (std::size_t k = 0; k < 3; ++k) {
                // s P + (1 - s) Q, on the face itself along its axis and within the edge's own
                // range along the others. Rounding can take it an ulp off the face, or past P and
                // Q where they agree (a triangle lying in a face of the box keeps that
                // coordinate), and a later step against the face (the opposite face of a flat
                // box, or that face) then cut away the polygon's part beyond the point. Where the
                // interpolation is not finite (NaN or infinite corners) it stands as it is.
                const double x = s * p[k] + (1 - s) * q[k];
                if (k == a) {
                    crossing[k] = std::isfinite(x) ? c : x;
                } else {
                    const double low = std::min(p[k], q[k]);
                    const double high = std::max(p[k], q[k]);
                    crossing[k] = x < low ? low : (x > high ? high : x);
                }
            }
            out[written++] = crossing;
            if (qIn) out[written++] = q;
        } else if (count == 1) {
            throw std::runtime_error("Algorithmic Error! Single Point outside the voxel passed to Box::clipToVoxel");
        }
    }
    return written;
}

}  // namespace kdtree
