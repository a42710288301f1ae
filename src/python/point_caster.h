#pragma once

// Points and vectors (std::array<double, 3>) from Python: lists and tuples as nanobind reads any
// sequence, and float64 numpy arrays of three read in place, where the sequence protocol would
// make a numpy scalar of each coordinate (a call with numpy rows paid ten times a call with
// lists for it). Every binding that takes points includes this instead of nanobind/stl/array.h.

#include <array>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>

namespace nanobind::detail {

template <>
struct type_caster<std::array<double, 3>> : array_caster<std::array<double, 3>, double, 3> {
    using Sequence = array_caster<std::array<double, 3>, double, 3>;
    using Coordinates = ndarray<const double, shape<3>, device::cpu>;

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        PyObject* o = src.ptr();
        if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
            make_caster<Coordinates> array;
            // No conversion asked for: float64 arrays of shape (3,) only, any stride.
            if (array.from_python(src, flags & ~static_cast<uint32_t>(cast_flags::convert), cleanup)) {
                const Coordinates& view = array.value;
                const double* data = view.data();
                const auto stride = view.stride(0);
                for (std::size_t i = 0; i < 3; ++i) value[i] = data[static_cast<std::ptrdiff_t>(i) * stride];
                return true;
            }
        }
        return Sequence::from_python(src, flags, cleanup);
    }
};

}  // namespace nanobind::detail
