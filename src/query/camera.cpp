/*
 * Checks a pinhole camera and turns it into one ray per pixel. The checks reject input that would
 * make the ray maths divide by zero, and ray generation does not repeat them, so they must run
 * first. Rays are built from an orthonormal forward, right and down basis plus a focal length
 * measured in pixels.
 */
#include "query/camera.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "geometry/vector_ops.h"

namespace kdtree {

namespace {

// Divides by the length unchecked, so a zero vector would give NaN components.
Vector normalised(const Vector& v) {
    const double length = std::sqrt(dot(v, v));
    return {v[0] / length, v[1] / length, v[2] / length};
}

bool finite(const Vector& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

void validateCamera(const PinholeCamera& camera) {
    // Written as a negated range test so that a NaN angle is rejected too.
    if (!(camera.fovDegrees > 0 && camera.fovDegrees < 180)) {
        throw std::invalid_argument("the field of view must lie strictly between 0 and 180 degrees");
    }
    if (camera.width == 0 || camera.height == 0) throw std::invalid_argument("width and height must be at least 1");
    if (!finite(camera.center) || !finite(camera.eye) || !finite(camera.up)) {
        throw std::invalid_argument("center, eye and up must be finite");
    }
    const Vector sight = subtract(camera.center, camera.eye);
    if (!(dot(sight, sight) > 0)) throw std::invalid_argument("eye and center must be apart");
    // The cross product is zero when up is parallel to the sight line or is itself zero.
    const Vector side = cross(sight, camera.up);
    if (!(dot(side, side) > 0)) throw std::invalid_argument("up must not point along the line of sight");
}

void pinholeRays(const PinholeCamera& camera, double* origins, double* directions) {
    const Vector forward = normalised(subtract(camera.center, camera.eye));
    const Vector right = normalised(cross(forward, camera.up));
    // Already unit length, since forward and right are perpendicular unit vectors.
    const Vector down = cross(forward, right);
    // For width 640 and 90 degrees this is 320 / tan(45°) = 320, so column 0 gets x = -319.5 /
    // 320.
    const double focal = 0.5 * static_cast<double>(camera.width) /
                         std::tan(0.5 * camera.fovDegrees * std::numbers::pi / 180);
    const double halfWidth = 0.5 * static_cast<double>(camera.width);
    const double halfHeight = 0.5 * static_cast<double>(camera.height);
    for (std::size_t row = 0; row < camera.height; ++row) {
        const double y = (static_cast<double>(row) + 0.5 - halfHeight) / focal;
        for (std::size_t column = 0; column < camera.width; ++column) {
            const double x = (static_cast<double>(column) + 0.5 - halfWidth) / focal;
            const std::size_t i = 3 * (row * camera.width + column);
            for (std::size_t a = 0; a < 3; ++a) {
                origins[i + a] = camera.eye[a];
                directions[i + a] = forward[a] + x * right[a] + y * down[a];
            }
        }
    }
}

}  // namespace kdtree
