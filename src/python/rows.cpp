#include "python/rows.h"

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace mirelcast {

RayRows asRows(nb::handle value, const char* function, const char* name) {
    // An aligned (N, 3) float64 array in C order, as most callers pass: taken as it is, without
    // numpy's checks (a small batch's call paid more for them than for its rays).
    Rows rows;
    if (nb::try_cast<Rows>(value, rows, false) && rows.shape(1) == 3 && alignedFor<double>(rows.data())) {
        return {nb::borrow(value), rows};
    }
    // Looked up per call: a static Python object would be released after the interpreter is gone.
    const nb::object numpy = nb::module_::import_("numpy");
    const nb::object require = numpy.attr("require");
    nb::object array;
    try {
        // C order and aligned: the rows are read as doubles in place (copied only when needed).
        array = require(value, "dtype"_a = "float64", "requirements"_a = nb::make_tuple("C", "A"));
    } catch (nb::python_error& e) {
        throw nb::value_error((std::string(function) + "(): " + name + " must be an array of numbers of shape (N, 3)")
                                  .c_str());
    }
    nb::tuple shape = nb::cast<nb::tuple>(array.attr("shape"));
    const std::size_t size = nb::cast<std::size_t>(array.attr("size"));
    if (size == 0 && !(shape.size() == 2 && nb::cast<std::size_t>(shape[1]) != 3)) {
        array = numpy.attr("zeros")(nb::make_tuple(0, 3));
    } else if (shape.size() != 2 || nb::cast<std::size_t>(shape[1]) != 3) {
        throw nb::value_error((std::string(function) + "(): " + name + " must have shape (N, 3), got " +
                               nb::cast<std::string>(nb::str(shape)))
                                  .c_str());
    }
    return {array, nb::cast<Rows>(array)};
}

std::pair<RayRows, RayRows> batchRows(nb::handle origins, nb::handle rays, const char* function) {
    RayRows o = asRows(origins, function, "origins");
    RayRows r = asRows(rays, function, "rays");
    if (o.rows.shape(0) != r.rows.shape(0)) {
        throw nb::value_error((std::string(function) + "(): origins and rays must hold as many rows, got " +
                               std::to_string(o.rows.shape(0)) + " and " + std::to_string(r.rows.shape(0)))
                                  .c_str());
    }
    return {std::move(o), std::move(r)};
}

}  // namespace mirelcast
