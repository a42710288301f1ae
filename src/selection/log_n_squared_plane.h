#pragma once

#include <memory>

#include "selection/plane_event_algorithm.h"

namespace kdtree {

/// LOGSQUARED: sorts the node's events anew for each axis at every node, O(N log^2 N) per tree.
class LogNSquaredPlane final : public PlaneEventAlgorithm {
public:
    /// Sweeps X, Y and Z in turn; leaves `param.dimension` at Z.
    PlaneSearchResult findPlane(SplitParam& param) const override;

private:
    /// The objects of the events of one axis on each side of `plane`, each listed once per side.
    static ChildLists<Geometry> generateGeometrySubsets(const std::shared_ptr<PlaneEventVector>& events,
                                                       const Plane& plane, bool planarLeft);

    friend struct PlaneEventAlgorithmTestAccess;
};

}  // namespace kdtree
