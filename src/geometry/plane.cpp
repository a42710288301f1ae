/*
 * Turns a plane's axis and coordinate into a normal, a point and text; normal() and originPoint()
 * go through axisIndex and so throw for an orientation outside X, Y, Z, while printing goes
 * through axisLetter and does not.
 */
#include "geometry/plane.h"

#include <cmath>
#include <ostream>
#include <stdexcept>

namespace kdtree {

void throwUnknownDirection() {
    throw std::invalid_argument("Unknown Direction enum value used during normal fetching.");
}

const char* axisLetter(Direction d) {
    switch (d) {
        case Direction::X: return "X";
        case Direction::Y: return "Y";
        case Direction::Z: return "Z";
    }
    return "";
}

Vector Plane::normal(bool returnFlipped) const {
    const std::size_t a = axisIndex(orientation);
    const int sign = returnFlipped ? -1 : 1;
    Vector n{};
    // Integer arithmetic on purpose: a flipped zero component stays +0.0.
    for (std::size_t i = 0; i < 3; ++i) {
        // Flipped Y gives (0, -1, 0): as an int 0 * -1 is 0, whereas 0.0 * -1 would be -0.0.
        n[i] = static_cast<double>(static_cast<int>(i == a) * sign);
    }
    return n;
}

Point Plane::originPoint() const {
    Point p{0.0, 0.0, 0.0};
    p[axisIndex(orientation)] = axisCoordinate;
    return p;
}

std::ostream& operator<<(std::ostream& os, const Plane& plane) {
    return os << '(' << plane.axisCoordinate << ", " << axisLetter(plane.orientation) << ')';
}

}  // namespace kdtree
