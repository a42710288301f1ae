#pragma once

#include <cstddef>

#include "geometry/point.h"

namespace kdtree {

/// A pinhole camera at `eye` looking at `center`, `up` pointing up in the image, with a
/// horizontal field of view of `fovDegrees` over `width` x `height` square pixels.
struct PinholeCamera {
    double fovDegrees;
    Point center;
    Point eye;
    Vector up;
    std::size_t width;
    std::size_t height;
};

/// A pinhole camera given by its matrices, as calibration gives them: `intrinsic`, K, the focal
/// lengths fx and fy, the skew s and the principal point (cx, cy) in pixels, [[fx, s, cx],
/// [0, fy, cy], [0, 0, 1]]; `extrinsic`, [[R, t], [0, 0, 0, 1]], the rigid transform from world
/// to camera coordinates (x right and y down in the image, z forward); over `width` x `height`
/// pixels, pixel (column, row) covering [column, column + 1] x [row, row + 1] of the image plane.
struct MatrixCamera {
    double intrinsic[3][3];
    double extrinsic[4][4];
    std::size_t width;
    std::size_t height;
};

/// Throws std::invalid_argument, naming the fault, unless the camera can make rays: a field of
/// view strictly between 0 and 180 degrees, at least one pixel each way (and no more than the
/// rays' arrays can count, 3 x width x height within a size_t), finite vectors, an eye
/// apart from the centre, and an up vector not along the line of sight.
void validateCamera(const PinholeCamera& camera);

/// The camera's rays, one per pixel, row by row from the top, left to right within a row
/// (pixel (row, column) at index row * width + column): every origin is the eye, every
/// direction passes through its pixel's centre and has length 1 along the line of sight, so a
/// hit's t is its depth. `origins` and `directions` receive width * height rows of 3 doubles.
/// The camera must be valid.
void pinholeRays(const PinholeCamera& camera, double* origins, double* directions);

/// Throws std::invalid_argument, naming the fault, unless the camera can make rays: at least one
/// pixel each way (as for the other camera), finite matrices, an intrinsic matrix of that form with positive focal
/// lengths, and an extrinsic one of a rotation (orthonormal to within 1e-6, determinant
/// positive) and a translation.
void validateCamera(const MatrixCamera& camera);

/// The camera's rays, laid out as those of the other camera: every origin is the camera's
/// centre, -R^T t, and the ray of pixel (column, row) is R^T K^-1 (column + 0.5, row + 0.5, 1),
/// through the pixel's centre with length 1 along the camera's z axis, so a hit's t is its
/// depth. The camera must be valid.
void pinholeRays(const MatrixCamera& camera, double* origins, double* directions);

}  // namespace kdtree
