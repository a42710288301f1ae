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

/// Throws std::invalid_argument, naming the fault, unless the camera can make rays: a field of
/// view strictly between 0 and 180 degrees, at least one pixel each way, finite vectors, an eye
/// apart from the centre, and an up vector not along the line of sight.
void validateCamera(const PinholeCamera& camera);

/// The camera's rays, one per pixel, row by row from the top, left to right within a row
/// (pixel (row, column) at index row * width + column): every origin is the eye, every
/// direction passes through its pixel's centre and has length 1 along the line of sight, so a
/// hit's t is its depth. `origins` and `directions` receive width * height rows of 3 doubles.
/// The camera must be valid.
void pinholeRays(const PinholeCamera& camera, double* origins, double* directions);

}  // namespace kdtree
