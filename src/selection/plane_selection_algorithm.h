#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "geometry/box.h"
#include "geometry/plane.h"
#include "selection/split_param.h"
#include "selection/split_policy.h"

namespace kdtree {

/// What findPlane returns: the plane, its cost (+inf: none found) and the children's content.
struct PlaneSearchResult {
    Plane plane;
    double cost = std::numeric_limits<double>::infinity();
    ChildGeometry children;
};

/// Finds the best axis-aligned split plane of a node. Selectors are stateless and shared by
/// every node of one tree.
class PlaneSelectionAlgorithm {
public:
    /// The four selectors, by number.
    enum class Algorithm : std::int32_t { NOTREE = 0, QUADRATIC = 1, LOGSQUARED = 2, LOG = 3 };

    /// The best plane found while a search runs, with what its child generator needs.
    template <class Data>
    struct OptimalPlane {
        using Generator = std::function<ChildGeometry(OptimalPlane&, Data, bool)>;

        OptimalPlane(SplitParam& param, Generator generator)
            : plane(0.0, param.dimension), childGenerator(std::move(generator)), splitParam(&param) {}

        std::shared_mutex lock;
        double cost = std::numeric_limits<double>::infinity();
        Plane plane;
        bool planarLeft = false;
        Data data{};
        Generator childGenerator;
        SplitParam* splitParam;
    };

    virtual ~PlaneSelectionAlgorithm() = default;

    /// Searches the node described by `param`; only its `dimension` may be written.
    virtual PlaneSearchResult findPlane(SplitParam& param) const = 0;
};

using Algorithm = PlaneSelectionAlgorithm::Algorithm;

/// A new selector for `algorithm`; throws std::runtime_error "Unknown algorithm" otherwise.
std::shared_ptr<const PlaneSelectionAlgorithm> makePlaneSelectionAlgorithm(Algorithm algorithm);

/// Surface-area cost of cutting `voxel` by `plane` with the given left, right and planar
/// counts, and whether the planar objects go left. Boundary planes cost +inf.
std::pair<double, bool> evaluateSplit(const Box& voxel, const Plane& plane, std::uint64_t left,
                                      std::uint64_t right, std::uint64_t planar);

/// evaluateSplit under the node's policy when it has one (tight trees), else the described model.
std::pair<double, bool> evaluateSplit(const SplitParam& param, const Plane& plane, std::uint64_t left,
                                      std::uint64_t right, std::uint64_t planar);

/// Offers a candidate: it replaces the best when cheaper, or equally cheap at a position
/// not greater than the best's. Safe to call from several threads.
template <class Data>
void offerPlane(PlaneSelectionAlgorithm::OptimalPlane<Data>& best, const Plane& plane, double cost,
                bool planarLeft, Data data) {
    const auto loses = [&] {
        return cost > best.cost || (cost == best.cost && plane.axisCoordinate > best.plane.axisCoordinate);
    };
    const auto wins = [&] {
        return cost < best.cost || (cost == best.cost && plane.axisCoordinate <= best.plane.axisCoordinate);
    };
    {
        std::shared_lock shared(best.lock);
        if (loses()) return;
    }
    std::unique_lock exclusive(best.lock);
    if (!wins()) return;
    best.cost = cost;
    best.plane = plane;
    best.data = std::move(data);
    best.planarLeft = planarLeft;
}

/// The search's result: no lists when no plane of finite cost was found, or, under a policy
/// (tight trees), when the best plane does not cost strictly less than a leaf, since the node
/// then becomes one; otherwise the lists made by the record's child generator.
template <class Data>
PlaneSearchResult finishSearch(PlaneSelectionAlgorithm::OptimalPlane<Data>& best) {
    const SplitPolicy* policy = best.splitParam->policy;
    if (best.cost == std::numeric_limits<double>::infinity() ||
        (policy != nullptr && !policy->pays(best.cost, objectCount(*best.splitParam)))) {
        best.data = Data{};
        return {best.plane, best.cost, ChildLists<Geometry>{}};
    }
    ChildGeometry children = best.childGenerator(best, std::move(best.data), best.planarLeft);
    return {best.plane, best.cost, std::move(children)};
}

/// The NOTREE selector: never splits, so the tree is one leaf.
class NoTreePlane final : public PlaneSelectionAlgorithm {
public:
    PlaneSearchResult findPlane(SplitParam& param) const override;
};

}  // namespace kdtree
