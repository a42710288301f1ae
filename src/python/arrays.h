#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

#include <nanobind/ndarray.h>
#include <thrust/iterator/counting_iterator.h>

#include "selection/parallel.h"

namespace mirelcast {

/// Element (i, j) of a 2-D array of any numeric dtype, as `T`. Read byte-wise, so arrays that
/// are strided or not aligned (a pickle's buffers need not be) are read safely.
template <class T, class Array>
T element(const Array& a, std::size_t i, std::size_t j) {
    const auto* base = static_cast<const std::uint8_t*>(a.data());
    const std::int64_t offset = (static_cast<std::int64_t>(i) * a.stride(0) + static_cast<std::int64_t>(j) * a.stride(1)) *
                                static_cast<std::int64_t>(a.itemsize());
    const void* at = base + offset;
    const nanobind::dlpack::dtype d = a.dtype();
    auto read = [&](auto tag) {
        using U = decltype(tag);
        U v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    if (d == nanobind::dtype<double>()) return static_cast<T>(read(double{}));
    if (d == nanobind::dtype<float>()) return static_cast<T>(read(float{}));
    if (d == nanobind::dtype<std::int64_t>()) return static_cast<T>(read(std::int64_t{}));
    if (d == nanobind::dtype<std::int32_t>()) return static_cast<T>(read(std::int32_t{}));
    if (d == nanobind::dtype<std::uint64_t>()) return static_cast<T>(read(std::uint64_t{}));
    if (d == nanobind::dtype<std::uint32_t>()) return static_cast<T>(read(std::uint32_t{}));
    if (d == nanobind::dtype<std::int16_t>()) return static_cast<T>(read(std::int16_t{}));
    if (d == nanobind::dtype<std::uint16_t>()) return static_cast<T>(read(std::uint16_t{}));
    if (d == nanobind::dtype<std::int8_t>()) return static_cast<T>(read(std::int8_t{}));
    return static_cast<T>(read(std::uint8_t{}));
}

/// A numpy array of element type `T` owning the vector's memory (a byte vector for bool).
template <class Stored, class T = Stored>
nanobind::ndarray<nanobind::numpy, T> toNumpy(std::vector<Stored>&& values, std::initializer_list<std::size_t> shape) {
    static_assert(sizeof(T) == sizeof(Stored));
    auto* owned = new std::vector<Stored>(std::move(values));
    nanobind::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<Stored>*>(p); });
    return nanobind::ndarray<nanobind::numpy, T>(reinterpret_cast<T*>(owned->data()), shape, owner);
}

/// A numpy array owning `values` (uninitialised memory the caller has filled: a column written
/// row by row on many threads, which zeroing first would only slow down).
template <class T>
nanobind::ndarray<nanobind::numpy, T> toNumpy(std::unique_ptr<T[]>&& values, std::initializer_list<std::size_t> shape) {
    static_assert(!std::is_same_v<T, bool> || sizeof(bool) == 1, "numpy's bool is a byte");
    T* data = values.release();
    nanobind::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    return nanobind::ndarray<nanobind::numpy, T>(data, shape, owner);
}

/// Calls `put(i, k)` for every record k of every ray i of `n` (ray i's records are
/// rayStart[i] to rayStart[i + 1], exclusive), rays in runs on the task pool: for filling the
/// columns of a batch's records, which written one after another after the parallel walk took
/// a fifth of the call on two cores. Records of different rays go to different places.
template <class Put>
void forEachRecord(std::size_t n, const std::size_t* rayStart, Put&& put) {
    constexpr std::size_t run = 1024;
    const thrust::counting_iterator<std::size_t> first(0);
    kdtree::parallelForEach(
        first, first + static_cast<std::ptrdiff_t>((n + run - 1) / run),
        [&](std::size_t at) {
            for (std::size_t i = at * run; i < std::min(n, (at + 1) * run); ++i) {
                for (std::size_t k = rayStart[i]; k < rayStart[i + 1]; ++k) put(i, k);
            }
        },
        2);
}

}  // namespace mirelcast
