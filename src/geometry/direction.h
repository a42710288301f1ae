#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kdtree {

/// The three coordinate axes; the number is the component index into a Point.
enum class Direction : std::int32_t { X = 0, Y = 1, Z = 2 };

/// X, Y, Z in this order: every loop over the axes walks this list.
inline constexpr std::array<Direction, 3> allDirections{Direction::X, Direction::Y, Direction::Z};

/// Throws the std::invalid_argument reported for a Direction outside X, Y, Z.
[[noreturn]] void throwUnknownDirection();

/// The component index of `d`; throws std::invalid_argument for a value outside X, Y, Z.
inline std::size_t axisIndex(Direction d) {
    const auto i = static_cast<std::uint32_t>(d);
    if (i > 2) [[unlikely]] {
        throwUnknownDirection();
    }
    return i;
}

/// The axis letter "X", "Y" or "Z"; an empty text for any other value.
const char* axisLetter(Direction d);

}  // namespace kdtree
