// The numpy side of the surface queries: first hits, any hits, hit lists, closest points and
// distances, and the pinhole camera's rays.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <thrust/iterator/counting_iterator.h>

#include "python/arrays.h"
#include "python/bindings.h"
#include "python/rows.h"
#include "selection/parallel.h"
#include "query/camera.h"
#include "query/surface_hit.h"
#include "tree/kdtree.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace mirelcast {

using kdtree::KDTree;

namespace {

// The default for tMax, which leaves a ray's window open at its far end.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Turns the C++ marker for "no face" into the -1 that Python callers see. The result is signed and
// 64 bits wide, so every 32-bit face index fits unchanged.
std::int64_t faceIndex(std::uint32_t object) {
    return object == kdtree::SurfaceHit::noObject ? -1 : static_cast<std::int64_t>(object);
}

// Column arrays of n records, filled record by record.
struct Columns {
    // Only the count is set here; the columns stay empty until they are sized, which closestPoints
    // does after releasing the interpreter lock.
    explicit Columns(std::size_t n) : n(n) {}
    std::size_t n;
    std::vector<double> t, uv, point, distance;
    std::vector<std::int64_t> face, ray;

    // Sizes the columns every record has: face, uv and point.
    void sizeLocations(std::size_t count) {
        // The distance column is not sized here, so a caller that fills it must resize it as well.
        n = count;
        face.resize(count);
        uv.resize(2 * count);
        point.resize(3 * count);
    }

    // Record i's face, uv and point.
    void putLocation(std::size_t i, std::uint32_t object, double u, double v, const kdtree::Point& p) {
        // Writes only the slots of record i, so tasks that handle different records can share one
        // Columns without a lock. Record 2 has its uv at 4 and 5 and its point at 6, 7 and 8.
        face[i] = faceIndex(object);
        uv[2 * i] = u;
        uv[2 * i + 1] = v;
        for (std::size_t a = 0; a < 3; ++a) point[3 * i + a] = p[a];
    }
};

/// One end of the rays' windows: a number for every ray, or an array of one a ray.
struct WindowEnd {
    double all = 0.0;
    nb::object array;  // keeps the values alive
    // Stays null when one number serves every ray. Otherwise it points into the data of `array`,
    // and is valid only while that object is held.
    const double* values = nullptr;
};

/// `value` as a WindowEnd of `n` rays: anything a float parameter takes is every ray's; else an
/// (n,) array of numbers (TypeError for other values, ValueError for another shape).
WindowEnd windowEnd(nb::handle value, std::size_t n, const char* function, const char* name) {
    WindowEnd end;
    // A plain number is tried first, as the usual case: it needs neither numpy nor a look at
    // shapes.
    if (nb::try_cast<double>(value, end.all)) return end;
    // An aligned float64 array of n, taken as it is (as the rays are).
    using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    Values values;
    // The false forbids conversion, so only a contiguous float64 array passes. An array of the
    // wrong length is not refused here but falls through to the checks below, which raise with its
    // shape in the message.
    if (nb::try_cast<Values>(value, values, false) && values.shape(0) == n && alignedFor<double>(values.data())) {
        // Holding a reference keeps the caller's array alive while the query reads it with the
        // interpreter lock released.
        end.array = nb::borrow(value);
        end.values = values.data();
        return end;
    }
    // Builds the TypeError without throwing it, as two places below need it: values numpy cannot
    // read, and arrays of something other than real numbers.
    const auto refuse = [&] {
        return nb::type_error((std::string(function) + "(): " + name +
                               " must be a number or an array of numbers, one a ray")
                                  .c_str());
    };
    const nb::object numpy = nb::module_::import_("numpy");
    nb::object array;
    try {
        // Read without a dtype first, to see what the values are: asking for float64 at once would
        // let numpy turn booleans, or strings such as "1.5", into numbers unnoticed.
        array = numpy.attr("asarray")(value);
    } catch (nb::python_error&) {
        throw refuse();
    }
    const std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    // numpy's kind letters for floating, signed and unsigned integer types. Booleans, complex
    // numbers, strings and object arrays have other letters and are refused.
    if (kind != "f" && kind != "i" && kind != "u") throw refuse();
    const nb::tuple shape = nb::cast<nb::tuple>(array.attr("shape"));
    // Nothing is broadcast: for 5 rays, shapes (4,) and (5, 1) are both refused.
    if (shape.size() != 1 || nb::cast<std::size_t>(shape[0]) != n) {
        throw nb::value_error((std::string(function) + "(): " + name + " must be a number or an array of " +
                               std::to_string(n) + " numbers, one a ray, got shape " +
                               nb::cast<std::string>(nb::str(shape)))
                                  .c_str());
    }
    // Copies only when it must, as for an int64 array. The result is kept in end.array because the
    // pointer taken on the next line reads from it.
    end.array = numpy.attr("require")(array, "dtype"_a = "float64", "requirements"_a = nb::make_tuple("C", "A"));
    end.values = nb::cast<Values>(end.array).data();
    return end;
}

// Holds the bare pointers of both ends and no references, so the two WindowEnd objects must
// outlive the query; the callers keep them as locals. The order is both numbers, then both arrays.
kdtree::HitWindows hitWindows(const WindowEnd& lower, const WindowEnd& upper) {
    return {lower.all, upper.all, lower.values, upper.values};
}

// The C++ parameters follow the order of the names in cls.def, tMax before tMin; anyHits has them
// the other way round. Swapping them here alone would exchange the two without a compile error.
nb::object firstHits(KDTree& tree, nb::handle origins, nb::handle rays, nb::handle tMaxValue,
                     nb::handle tMinValue) {
    // Everything that touches Python objects, or may raise about an argument, is done before the
    // interpreter lock is released.
    auto [o, r] = batchRows(origins, rays, "firstHits");
    const std::size_t n = o.size();
    const WindowEnd tMin = windowEnd(tMinValue, n, "firstHits", "tMin");
    const WindowEnd tMax = windowEnd(tMaxValue, n, "firstHits", "tMax");
    // These arrays start uninitialised, which spares a pass of zeroing. Their contents come wholly
    // from tree.firstHits, which therefore has to write every record, misses included.
    std::unique_ptr<double[]> t(new double[n]), uv(new double[2 * n]), point(new double[3 * n]),
        normal(new double[3 * n]);
    std::unique_ptr<std::int64_t[]> face(new std::int64_t[n]);
    {
        // No Python object may be touched in this scope. The inputs stay alive through the
        // references held in o, r, tMin and tMax, and the lock is back before the dict is made.
        const nb::gil_scoped_release release;
        tree.firstHits(o.rows.data(), r.rows.data(), n, hitWindows(tMin, tMax),
                       kdtree::FirstHitColumns{t.get(), face.get(), uv.get(), point.get(), normal.get()});
    }
    nb::dict result;
    // The buffers are moved, not copied, into toNumpy, so the unique_ptrs are empty afterwards.
    // The shape gives each flat buffer its rows: for 2 rays the 6 doubles of point become (2, 3).
    result["t"] = toNumpy(std::move(t), {n});
    result["face"] = toNumpy(std::move(face), {n});
    result["uv"] = toNumpy(std::move(uv), {n, 2});
    result["point"] = toNumpy(std::move(point), {n, 3});
    result["normal"] = toNumpy(std::move(normal), {n, 3});
    return result;
}

nb::object anyHits(KDTree& tree, nb::handle origins, nb::handle rays, nb::handle tMinValue, nb::handle tMaxValue) {
    auto [o, r] = batchRows(origins, rays, "anyHits");
    const std::size_t n = o.size();
    const WindowEnd tMin = windowEnd(tMinValue, n, "anyHits", "tMin");
    const WindowEnd tMax = windowEnd(tMaxValue, n, "anyHits", "tMax");
    // A byte per answer, as numpy's bool.
    std::unique_ptr<bool[]> hit(new bool[n]);
    {
        const nb::gil_scoped_release release;
        // The answers go straight into the buffer that is then given to numpy, with no copy
        // between.
        tree.anyHits(o.rows.data(), r.rows.data(), n, hitWindows(tMin, tMax), hit.get());
    }
    return nb::cast(toNumpy(std::move(hit), {n}));
}

// The number of hits is known only after the rays are walked, so the record columns are allocated
// once the tree has answered; only splits can be sized beforehand.
nb::object listHits(KDTree& tree, nb::handle origins, nb::handle rays) {
    auto [o, r] = batchRows(origins, rays, "listHits");
    const std::size_t n = o.size();
    std::size_t m = 0;
    // One entry more than there are rays, so the last ray has an end too. Rays with 2, 0 and 1
    // hits give splits 0, 2, 2, 3 and ray numbers 0, 0, 2.
    std::unique_ptr<std::int64_t[]> ray, face, splits(new std::int64_t[n + 1]);
    std::unique_ptr<double[]> t, uv, point;
    {
        const nb::gil_scoped_release release;
        // Lives only in this scope, so everything Python is to see must be copied out of it before
        // the scope ends.
        const kdtree::HitLists lists = tree.listHits(o.rows.data(), r.rows.data(), n);
        m = lists.hits.size();
        // Runs to n inclusive, and so relies on rayStart having n + 1 entries.
        for (std::size_t i = 0; i <= n; ++i) splits[i] = static_cast<std::int64_t>(lists.rayStart[i]);
        // The columns unfilled until forEachRecord writes them.
        ray.reset(new std::int64_t[m]);
        face.reset(new std::int64_t[m]);
        t.reset(new double[m]);
        uv.reset(new double[2 * m]);
        point.reset(new double[3 * m]);
        // Passes the ray number i and the position k of a hit in the flat list. Each call writes
        // only the slots of record k, so calls for different records do not disturb each other.
        forEachRecord(n, lists.rayStart.data(), [&](std::size_t i, std::size_t k) {
            const kdtree::SurfaceHit& hit = lists.hits[k];
            ray[k] = static_cast<std::int64_t>(i);
            face[k] = faceIndex(hit.object);
            t[k] = hit.t;
            uv[2 * k] = hit.u;
            uv[2 * k + 1] = hit.v;
            for (std::size_t a = 0; a < 3; ++a) point[3 * k + a] = hit.point[a];
        });
    }
    nb::dict result;
    result["ray"] = toNumpy(std::move(ray), {m});
    result["face"] = toNumpy(std::move(face), {m});
    result["t"] = toNumpy(std::move(t), {m});
    result["uv"] = toNumpy(std::move(uv), {m, 2});
    result["point"] = toNumpy(std::move(point), {m, 3});
    result["splits"] = toNumpy(std::move(splits), {n + 1});
    return result;
}

// Runs in two passes: the tree finds the nearest surface points, then a second pass spreads them
// over columns and adds the face normals, which SurfacePoint is not asked for here.
nb::object closestPoints(KDTree& tree, nb::handle points) {
    RayRows p = asRows(points, "closestPoints", "points");
    const std::size_t n = p.size();
    Columns c(n);
    std::vector<double> normal(3 * n);
    {
        const nb::gil_scoped_release release;
        std::vector<kdtree::SurfacePoint> closest(n);
        tree.closestPoints(p.rows.data(), n, closest.data());
        // The first of the tree's faces; a SurfacePoint's object number is an offset from it.
        const auto objects = tree.geometry().first;
        c.sizeLocations(n);
        c.distance.resize(n);
        // On the task pool: each normal reads its face's corners, which are rarely in the cache.
        constexpr std::size_t pointsPerTask = 4096;
        const thrust::counting_iterator<std::size_t> first(0);
        // Rounds up so that a last, shorter task takes the remainder: 10000 points give 14095 /
        // 4096 = 3 tasks. With no points there are no tasks.
        kdtree::parallelForEach(first, first + static_cast<std::ptrdiff_t>((n + pointsPerTask - 1) / pointsPerTask),
                                [&](std::size_t task) {
                                    // The last task is cut off at n: of 10000 points, task 2
                                    // handles 8192 to 9999 rather than running on to 12287.
                                    const std::size_t end = std::min(n, (task + 1) * pointsPerTask);
                                    for (std::size_t i = task * pointsPerTask; i < end; ++i) {
                                        const kdtree::SurfacePoint& s = closest[i];
                                        c.distance[i] = s.distance;
                                        c.putLocation(i, s.object, s.u, s.v, s.point);
                                        // found() has to be asked before indexing, since a point
                                        // without a nearest face has no valid object number. Such
                                        // a point gets noPoint as its normal.
                                        const kdtree::Vector face =
                                            s.found() ? kdtree::unitNormal(objects[s.object]) : kdtree::noPoint;
                                        for (std::size_t a = 0; a < 3; ++a) normal[3 * i + a] = face[a];
                                    }
                                },
                                2);
    }
    nb::dict result;
    result["point"] = toNumpy(std::move(c.point), {n, 3});
    result["face"] = toNumpy(std::move(c.face), {n});
    result["uv"] = toNumpy(std::move(c.uv), {n, 2});
    result["distance"] = toNumpy(std::move(c.distance), {n});
    result["normal"] = toNumpy(std::move(normal), {n, 3});
    return result;
}

// Does the same search as closestPoints and keeps only the distance, so it saves the normals and
// the other columns but not the search itself.
nb::object distances(KDTree& tree, nb::handle points) {
    RayRows p = asRows(points, "distances", "points");
    const std::size_t n = p.size();
    std::vector<double> distance(n);
    {
        const nb::gil_scoped_release release;
        std::vector<kdtree::SurfacePoint> closest(n);
        tree.closestPoints(p.rows.data(), n, closest.data());
        for (std::size_t i = 0; i < n; ++i) distance[i] = closest[i].distance;
    }
    return nb::cast(toNumpy(std::move(distance), {n}));
}

// The tree writes the signed values directly into the result, so unlike distances no list of
// surface points is held here.
nb::object signedDistances(KDTree& tree, nb::handle points) {
    RayRows p = asRows(points, "signedDistances", "points");
    const std::size_t n = p.size();
    std::vector<double> distance(n);
    {
        const nb::gil_scoped_release release;
        tree.signedDistances(p.rows.data(), n, distance.data());
    }
    return nb::cast(toNumpy(std::move(distance), {n}));
}

/// `value` as a float64 numpy array; TypeError, naming the argument as `what`, for anything
/// numpy cannot read so.
nb::object numbers(nb::handle value, const std::string& what) {
    const nb::object numpy = nb::module_::import_("numpy");
    try {
        // The dtype is given at once, so whatever numpy can turn into float64 is accepted. Its own
        // error is replaced by one that names the argument.
        return numpy.attr("asarray")(value, "dtype"_a = "float64");
    } catch (nb::python_error&) {
        throw nb::type_error(("createRaysPinhole(): " + what).c_str());
    }
}

// The shape as Python prints it, for error messages: "(3,)" or "(2, 4)".
std::string shapeOf(const nb::object& array) {
    const nb::tuple shape = nb::cast<nb::tuple>(array.attr("shape"));
    return nb::cast<std::string>(nb::str(shape));
}

kdtree::Point asVector(nb::handle value, const char* name) {
    const nb::object array = numbers(value, std::string(name) + " must be three numbers");
    const nb::tuple shape = nb::cast<nb::tuple>(array.attr("shape"));
    // Only shape (3,) passes; a row (1, 3) or column (3, 1) is refused rather than flattened.
    if (shape.size() != 1 || nb::cast<std::size_t>(shape[0]) != 3) {
        throw nb::value_error(
            (std::string("createRaysPinhole(): ") + name + " must be three numbers, got shape " + shapeOf(array)).c_str());
    }
    return {nb::cast<double>(array[nb::int_(0)]), nb::cast<double>(array[nb::int_(1)]),
            nb::cast<double>(array[nb::int_(2)])};
}

/// A (rows, columns) matrix of numbers, read into `out` (rows of `columns` doubles).
void readMatrix(nb::handle value, std::size_t rows, std::size_t columns, const char* name, double* out) {
    // Checks the shape before writing, so `out` must have room for exactly rows * columns doubles
    // and is left untouched when an error is raised.
    const nb::object array = numbers(value, std::string(name) + " must be a matrix of numbers");
    const nb::tuple shape = nb::cast<nb::tuple>(array.attr("shape"));
    if (shape.size() != 2 || nb::cast<std::size_t>(shape[0]) != rows || nb::cast<std::size_t>(shape[1]) != columns) {
        throw nb::value_error((std::string("createRaysPinhole(): ") + name + " must have shape (" + std::to_string(rows) +
                               ", " + std::to_string(columns) + "), got " + shapeOf(array))
                                  .c_str());
    }
    // ravel reads row by row whatever the array's memory layout, so a transposed or strided matrix
    // comes out right. In a 4 x 4 matrix, row 1, column 3 lands in out[7].
    const nb::list values = nb::cast<nb::list>(array.attr("ravel")().attr("tolist")());
    for (std::size_t i = 0; i < rows * columns; ++i) out[i] = nb::cast<double>(values[i]);
}

/// The image's size in pixels; ValueError unless both are at least 1.
std::pair<std::size_t, std::size_t> imageSize(std::int64_t width, std::int64_t height) {
    // Tested while the numbers are still signed: after the cast to std::size_t a width of -1 would
    // be a huge positive number.
    if (width < 1 || height < 1) {
        throw nb::value_error(("createRaysPinhole(): width and height must be at least 1, got " + std::to_string(width) +
                               " and " + std::to_string(height))
                                  .c_str());
    }
    return {static_cast<std::size_t>(width), static_cast<std::size_t>(height)};
}

/// A camera's rays as (origins, rays); ValueError, naming the fault, for a camera that makes none.
template <class Camera>
nb::object raysOf(const Camera& camera) {
    // Works for both camera types, as each has a width, a height and overloads of the two kdtree
    // functions. The exception is caught only to put the Python function's name before its
    // message.
    try {
        kdtree::validateCamera(camera);
    } catch (const std::invalid_argument& e) {
        throw nb::value_error((std::string("createRaysPinhole(): ") + e.what()).c_str());
    }
    // One ray per pixel and three doubles per ray: a 4 x 2 image gives 8 rays and 24 doubles in
    // each array.
    const std::size_t n = camera.width * camera.height;
    std::vector<double> origins(3 * n), directions(3 * n);
    // Unlike the tree queries, this runs with the interpreter lock held.
    kdtree::pinholeRays(camera, origins.data(), directions.data());
    return nb::make_tuple(toNumpy(std::move(origins), {n, 3}), toNumpy(std::move(directions), {n, 3}));
}

nb::object createRaysPinhole(double fovDegrees, nb::handle center, nb::handle eye, nb::handle up, std::int64_t width,
                             std::int64_t height) {
    // Width gives the columns and height the rows; imageSize returns them in that order. A bad
    // size is reported before the vectors are looked at.
    const auto [columns, rows] = imageSize(width, height);
    // Braced initialisers are evaluated left to right, so when several vectors are wrong the error
    // names center first, then eye, then up.
    return raysOf(
        kdtree::PinholeCamera{fovDegrees, asVector(center, "center"), asVector(eye, "eye"), asVector(up, "up"), columns, rows});
}

nb::object createRaysFromMatrices(nb::handle intrinsic, nb::handle extrinsic, std::int64_t width, std::int64_t height) {
    kdtree::MatrixCamera camera{};
    std::tie(camera.width, camera.height) = imageSize(width, height);
    // The address of the first element is passed because readMatrix fills a flat run of doubles,
    // row after row, which is how the nested array lies in memory.
    readMatrix(intrinsic, 3, 3, "intrinsicMatrix", &camera.intrinsic[0][0]);
    readMatrix(extrinsic, 4, 4, "extrinsicMatrix", &camera.extrinsic[0][0]);
    return raysOf(camera);
}

// Written out by hand because the bound functions take nb::handle and return nb::object, from
// which nanobind could not derive such precise types.
constexpr const char* rowsType = "numpy.typing.ArrayLike";
constexpr const char* windowType = "float | numpy.typing.ArrayLike";
constexpr const char* resultType = "dict[str, numpy.typing.NDArray[typing.Any]]";

// Puts self first, so it suits methods only; the static createRaysPinhole overloads spell out
// their signatures themselves.
std::string signature(const std::string& name, const std::string& arguments, const std::string& result) {
    return "def " + name + "(self, " + arguments + ") -> " + result;
}

}  // namespace

void bindSurfaceQueries(nb::class_<KDTree>& cls) {
    const std::string rays = std::string("origins: ") + rowsType + ", rays: " + rowsType;
    const std::string points = std::string("points: ") + rowsType;
    // nb::sig takes a bare character pointer; a static string keeps the text at that address after
    // this function returns.
    static const std::string firstSig =
        signature("firstHits", rays + ", tMax: " + windowType + " = float('inf'), *, tMin: " + windowType + " = 0.0",
                  resultType);
    static const std::string anySig =
        signature("anyHits", rays + ", tMin: " + windowType + " = 0.0, tMax: " + windowType + " = float('inf')",
                  "numpy.typing.NDArray[numpy.bool_]");
    static const std::string listSig = signature("listHits", rays, resultType);
    static const std::string closestSig = signature("closestPoints", points, resultType);
    static const std::string distanceSig = signature("distances", points, "numpy.typing.NDArray[numpy.float64]");
    static const std::string signedSig = signature("signedDistances", points, "numpy.typing.NDArray[numpy.float64]");
    // The third positional argument differs between the two hit queries: firstHits(o, r, 5.0) sets
    // tMax, while anyHits(o, r, 5.0) sets tMin. nb::kw_only makes tMin a keyword here, so a fourth
    // positional argument is an error.
    cls.def("firstHits", &firstHits, "origins"_a, "rays"_a, "tMax"_a = infinity, nb::kw_only(), "tMin"_a = 0.0,
            nb::sig(firstSig.c_str()),
            "The first hit of each of many rays (origins and rays are (N, 3) arrays), as a dict of arrays:\n"
            "\n"
            "- 't': (N,) float64, the hit's parameter along the ray's direction as given (inf on a miss);\n"
            "- 'face': (N,) int64, the face hit (-1 on a miss);\n"
            "- 'uv': (N, 2) float64, its barycentric coordinates: the hit is V0 + u (V1 - V0) + v (V2 - V0);\n"
            "- 'point': (N, 3) float64, the hit point, t * ray + origin;\n"
            "- 'normal': (N, 3) float64, the face's unit normal (V1 - V0) x (V2 - V0), whichever side was hit.\n"
            "\n"
            "A triangle counts as in countIntersections: hit from either side, edges and corners included,\n"
            "at t > 1e-14; hits before tMin (a keyword: secondary rays from a surface pass it by) or\n"
            "beyond tMax do not count; each may be a number or an (N,) array, one a ray (a ray's own\n"
            "length, as embreex's dists). Of hits at equal t the lower face index wins, so\n"
            "the answer never depends on the tree. A point face within 0.1 of the ray whose foot lies in\n"
            "front of the origin is hit at that foot, with u = v = 0 and a NaN normal. Misses (NaN or\n"
            "infinite rays too) have NaN uv, point and normal. In double precision throughout; the\n"
            "interpreter lock is released and every core used. ValueError when a ray's tMax is below its\n"
            "tMin or either is NaN (the first such ray named where they are arrays).")
        .def("anyHits", &anyHits, "origins"_a, "rays"_a, "tMin"_a = 0.0, "tMax"_a = infinity, nb::sig(anySig.c_str()),
             "Whether each of many rays hits anything at tMin <= t <= tMax (hits as in firstHits): an (N,)\n"
             "bool array, for occlusion and visibility. tMin and tMax are numbers or (N,) arrays, one a ray,\n"
             "as in firstHits. Each ray's walk ends at its first hit found. ValueError when a ray's tMax\n"
             "is below its tMin or either is NaN.")
        .def("listHits", &listHits, "origins"_a, "rays"_a, nb::sig(listSig.c_str()),
             "Every face each of many rays hits, as a dict of flat arrays sorted by ray and then by t (then\n"
             "by face): 'ray' (M,) int64, 'face' (M,) int64, 't' (M,), 'uv' (M, 2) and 'point' (M, 3)\n"
             "float64, each as in firstHits; and 'splits' (N + 1,) int64, where each ray's hits begin:\n"
             "ray i's are [splits[i], splits[i + 1]), as Open3D's ray_splits. Every face hit appears\n"
             "once, so two faces sharing the hit point both do (countIntersections counts that point\n"
             "once).")
        .def("closestPoints", &closestPoints, "points"_a, nb::sig(closestSig.c_str()),
             "The mesh's point nearest to each of the (N, 3) points, as a dict of arrays: 'point' (N, 3),\n"
             "'face' (N,) int64, 'uv' (N, 2) (0 and 0 for a point face), 'distance' (N,) and 'normal'\n"
             "(N, 3), the face's unit normal as in firstHits (NaN for a point face), exact in double\n"
             "precision; at equal distance the lower face index wins. Points with a NaN or infinite\n"
             "coordinate get a NaN distance, face -1 and NaN uv, point and normal; over an empty mesh the\n"
             "distance is infinite.")
        .def("distances", &distances, "points"_a, nb::sig(distanceSig.c_str()),
             "The distance of each of the (N, 3) points to the mesh: an (N,) float64 array (see\n"
             "closestPoints).")
        .def("signedDistances", &signedDistances, "points"_a, nb::sig(signedSig.c_str()),
             "The distance of each of the (N, 3) points to the mesh, negative inside it: an (N,) float64\n"
             "array. The sign is that of contains (exact on a closed mesh, see isClosed); points on the\n"
             "surface get 0.");
}

void bindCamera(nb::class_<KDTree>& cls) {
    // Two overloads share one Python name, and nanobind tries them in the order registered. They
    // differ in argument count, six against four, and in keyword names, so a call can match only
    // one of them.
    cls.def_static("createRaysPinhole", &createRaysPinhole, "fovDegrees"_a, "center"_a, "eye"_a, "up"_a, "width"_a, "height"_a,
          nb::sig("def createRaysPinhole(fovDegrees: float, center: numpy.typing.ArrayLike, eye: numpy.typing.ArrayLike, "
                  "up: numpy.typing.ArrayLike, width: int, height: int) -> tuple[numpy.typing.NDArray[numpy.float64], "
                  "numpy.typing.NDArray[numpy.float64]]"),
          "The rays of a pinhole camera at eye looking at center, up pointing up in the image, with a\n"
          "horizontal field of view of fovDegrees over width x height pixels: (origins, rays), two\n"
          "(height * width, 3) float64 arrays, row by row from the top, left to right (reshape to\n"
          "(height, width, 3) for an image). Each ray passes through its pixel's centre and has length 1\n"
          "along the line of sight, so firstHits's t is the depth. ValueError for a field of view outside\n"
          "(0, 180), an empty image, eye at center, or up along the line of sight.")
        .def_static("createRaysPinhole", &createRaysFromMatrices, "intrinsicMatrix"_a, "extrinsicMatrix"_a, "width"_a,
          "height"_a,
          nb::sig("def createRaysPinhole(intrinsicMatrix: numpy.typing.ArrayLike, extrinsicMatrix: numpy.typing.ArrayLike, "
                  "width: int, height: int) -> tuple[numpy.typing.NDArray[numpy.float64], "
                  "numpy.typing.NDArray[numpy.float64]]"),
          "The rays of a calibrated pinhole camera: intrinsicMatrix K, [[fx, s, cx], [0, fy, cy], [0, 0, 1]]\n"
          "in pixels, and extrinsicMatrix, the 4 x 4 rigid transform [[R, t], [0, 0, 0, 1]] from world to\n"
          "camera coordinates (x right, y down, z forward), as OpenCV and Open3D take them. (origins, rays)\n"
          "as above: every origin the camera's centre -R^T t, and the ray of pixel (column, row)\n"
          "R^T K^-1 (column + 0.5, row + 0.5, 1), through the pixel's centre with length 1 along the\n"
          "camera's z axis, so firstHits's t is the depth. ValueError for an empty image, a matrix that\n"
          "is not finite or not of that form, focal lengths that are not positive, or an extrinsic\n"
          "matrix whose 3 x 3 block is not a rotation.");
}

}  // namespace mirelcast
