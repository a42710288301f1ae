#pragma once

#include <cstdint>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace mirelcast {

/// Whether `data` may be read as `T` in place: its address a multiple of T's alignment.
template <class T>
bool alignedFor(const void* data) {
    return reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0;
}

using Rows = nanobind::ndarray<const double, nanobind::ndim<2>, nanobind::c_contig, nanobind::device::cpu>;

/// An n x 3 float64 C-contiguous view of anything numpy can present as such (no copy when the
/// argument already is one); ValueError naming `function` and the argument `name` otherwise.
struct RayRows {
    nanobind::object array;  // keeps the data alive
    Rows rows;

    std::size_t size() const { return rows.shape(0); }
};

RayRows asRows(nanobind::handle value, const char* function, const char* name);

/// Origins and directions (the argument `rays`) of one batch, checked against each other.
std::pair<RayRows, RayRows> batchRows(nanobind::handle origins, nanobind::handle rays, const char* function);

}  // namespace mirelcast
