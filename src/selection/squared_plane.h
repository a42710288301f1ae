#pragma once

#include "selection/plane_selection_algorithm.h"

namespace kdtree {

/// QUADRATIC: prices every candidate of the node's own axis by classifying every object
/// against it, O(N^2) per node.
class SquaredPlane final : public PlaneSelectionAlgorithm {
public:
    /// The objects of `param` left of, right of and in `plane`, after clipping to the cell.
    struct SplitLists {
        Geometry left;
        Geometry right;
        Geometry planar;
    };

    /// Classifies every object of the node against `plane`; an object crossing it is in both
    /// left and right, one with nothing strictly on either side is planar.
    static SplitLists splitGeometry(const SplitParam& param, const Plane& plane);

    /// The children's lists: the planar objects appended to the left list when `planarLeft`,
    /// otherwise to the right.
    static ChildLists<Geometry> childGenerator(SplitLists lists, bool planarLeft);

private:
    PlaneSearchResult findPlane(SplitParam& param) const override;
};

}  // namespace kdtree
