/*
 * Turns a camera, given either as an eye, a target and a field of view or as two matrices, into
 * one ray per pixel, written to flat arrays the caller owns. Each kind has a validateCamera, which
 * throws on input that cannot make rays, and a pinholeRays, which does the arithmetic without
 * checking. The validation has to come first, since the divisions and the array indices rely on
 * what it established. Both kinds aim at pixel centres and share one layout, so code that reads
 * the rays need not know which camera made them.
 */
#include "query/camera.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "geometry/vector_ops.h"

namespace kdtree {

namespace {

// Divides by the length unchecked: a zero vector would give NaN, so callers pass only vectors that
// validateCamera found nonzero.
Vector normalised(const Vector& v) {
    const double length = std::sqrt(dot(v, v));
    return {v[0] / length, v[1] / length, v[2] / length};
}

bool finite(const Vector& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

/// At least one pixel each way, and few enough that three coordinates of each pixel's ray can
/// be counted (the rays' arrays are sized by that product).
void checkImageSize(std::size_t width, std::size_t height) {
    if (width == 0 || height == 0) throw std::invalid_argument("width and height must be at least 1");
    // Divides the limit instead of multiplying the sizes, since the product itself could wrap.
    // With a 64-bit size_t and a height of 4294967296, the widest image allowed is 1431655765. The
    // zero test above also guards this division.
    if (width > std::numeric_limits<std::size_t>::max() / 3 / height) {
        throw std::invalid_argument("width x height is too many pixels to hold their rays");
    }
}

}  // namespace

void validateCamera(const PinholeCamera& camera) {
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected
    // too.
    if (!(camera.fovDegrees > 0 && camera.fovDegrees < 180)) {
        throw std::invalid_argument("the field of view must lie strictly between 0 and 180 degrees");
    }
    checkImageSize(camera.width, camera.height);
    if (!finite(camera.center) || !finite(camera.eye) || !finite(camera.up)) {
        throw std::invalid_argument("center, eye and up must be finite");
    }
    const Vector sight = subtract(camera.center, camera.eye);
    if (!(dot(sight, sight) > 0)) throw std::invalid_argument("eye and center must be apart");
    // The cross product vanishes for a zero up as well as a parallel one; pinholeRays could not
    // normalise it to get its right axis.
    const Vector side = cross(sight, camera.up);
    if (!(dot(side, side) > 0)) throw std::invalid_argument("up must not point along the line of sight");
}

void pinholeRays(const PinholeCamera& camera, double* origins, double* directions) {
    // Only the plane that up spans with the line of sight matters, so up need not be perpendicular
    // to it. Looking along (0, 0, -1) with up (0, 1, 0) gives right (1, 0, 0) and down (0, -1, 0).
    // Down needs no normalising, being the product of two perpendicular unit vectors.
    const Vector forward = normalised(subtract(camera.center, camera.eye));
    const Vector right = normalised(cross(forward, camera.up));
    const Vector down = cross(forward, right);
    // The focal length in pixels: a width of 640 at 90 degrees gives 320 / tan(45 degrees) = 320,
    // so column 0 has x = (0.5 - 320) / 320 = -0.9984375. Rows divide by the same focal length,
    // which keeps the pixels square.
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
                // Left unnormalised on purpose: right and down are perpendicular to forward, so
                // the part along forward stays 1 and t measures depth, not distance.
                directions[i + a] = forward[a] + x * right[a] + y * down[a];
            }
        }
    }
}

void validateCamera(const MatrixCamera& camera) {
    checkImageSize(camera.width, camera.height);
    const auto& k = camera.intrinsic;
    const auto& e = camera.extrinsic;
    // Covers the skew, the principal point and, below, the translation, which no later check looks
    // at.
    for (const auto& row : k) {
        for (double x : row) {
            if (!std::isfinite(x)) throw std::invalid_argument("the intrinsic matrix must be finite");
        }
    }
    for (const auto& row : e) {
        for (double x : row) {
            if (!std::isfinite(x)) throw std::invalid_argument("the extrinsic matrix must be finite");
        }
    }
    // Compared exactly, because pinholeRays never reads these entries and solves as if they held
    // these values.
    if (k[1][0] != 0 || k[2][0] != 0 || k[2][1] != 0 || k[2][2] != 1) {
        throw std::invalid_argument("the intrinsic matrix must be [[fx, s, cx], [0, fy, cy], [0, 0, 1]]");
    }
    if (!(k[0][0] > 0 && k[1][1] > 0)) throw std::invalid_argument("the focal lengths fx and fy must be positive");
    if (e[3][0] != 0 || e[3][1] != 0 || e[3][2] != 0 || e[3][3] != 1) {
        throw std::invalid_argument("the extrinsic matrix's last row must be 0, 0, 0, 1");
    }
    // R R^T = I and det R = 1, to within the rounding of a rotation given in single precision.
    constexpr double tolerance = 1e-6;
    // Takes the dot product of each pair of rows, expecting 1 on the diagonal and 0 elsewhere. A
    // row scaled by 1.001 gives 1.002001 and is rejected.
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            const double product = e[i][0] * e[j][0] + e[i][1] * e[j][1] + e[i][2] * e[j][2];
            if (!(std::fabs(product - (i == j ? 1.0 : 0.0)) <= tolerance)) {
                throw std::invalid_argument("the extrinsic matrix must hold a rotation: its upper left 3 x 3 block "
                                            "orthonormal");
            }
        }
    }
    const Vector x{e[0][0], e[0][1], e[0][2]}, y{e[1][0], e[1][1], e[1][2]}, z{e[2][0], e[2][1], e[2][2]};
    // Orthonormal rows leave a determinant near 1 or -1, so its sign is enough: the rows of
    // diag(1, 1, -1) pass the loop above but give -1 here.
    if (!(dot(cross(x, y), z) > 0)) {
        throw std::invalid_argument("the extrinsic matrix must hold a rotation, not a reflection: determinant 1");
    }
}

void pinholeRays(const MatrixCamera& camera, double* origins, double* directions) {
    const auto& k = camera.intrinsic;
    const auto& e = camera.extrinsic;
    // R^T v: the camera's axes in world coordinates are the rows of R.
    const auto toWorld = [&](const Vector& v) {
        Vector w;
        // Sums down column a, which applies the transpose; for a rotation that is the inverse, so
        // no matrix has to be inverted.
        for (std::size_t a = 0; a < 3; ++a) w[a] = e[0][a] * v[0] + e[1][a] * v[1] + e[2][a] * v[2];
        return w;
    };
    const Vector translation{e[0][3], e[1][3], e[2][3]};
    const Vector back = toWorld(translation);
    // The point the extrinsic transform sends to the camera's origin, from R c + t = 0: with no
    // rotation and t = (0, 0, 5) it is (0, 0, -5).
    const Point centre{-back[0], -back[1], -back[2]};
    for (std::size_t row = 0; row < camera.height; ++row) {
        // K^-1 of the pixel's centre, solved from the bottom row up.
        const double y = (static_cast<double>(row) + 0.5 - k[1][2]) / k[1][1];
        for (std::size_t column = 0; column < camera.width; ++column) {
            // Needs y first, for the skew term. With fx = 500, cx = 320 and no skew, column 320
            // gives 0.5 / 500 = 0.001.
            const double x = (static_cast<double>(column) + 0.5 - k[0][2] - k[0][1] * y) / k[0][0];
            const Vector direction = toWorld({x, y, 1});
            const std::size_t i = 3 * (row * camera.width + column);
            for (std::size_t a = 0; a < 3; ++a) {
                origins[i + a] = centre[a];
                directions[i + a] = direction[a];
            }
        }
    }
}

}  // namespace kdtree
