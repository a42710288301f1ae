#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "geometry/geometry_object.h"
#include "selection/plane_selection_algorithm.h"
#include "query/closest_point.h"
#include "query/compact_tree.h"
#include "query/first_hit.h"
#include "query/hit_windows.h"
#include "query/hit_buffer.h"
#include "query/home_cells.h"
#include "query/large_leaves.h"
#include "query/surface_bvh.h"
#include "query/hit_list.h"
#include "query/surface_hit.h"
#include "selection/split_policy.h"
#include "tree/split_node.h"
#include "tree/tree_node.h"
#include "tree/build_progress.h"
#include "tree/once_flag.h"
#include "tree/tree_options.h"

namespace kdtree {

/// Vertices of a mesh, in input order.
using Vertices = std::vector<Point>;
/// Faces of a mesh: one index list per face (three for a triangle, one for a point).
using Faces = std::vector<std::vector<std::uint64_t>>;
/// A mesh as (vertices, faces).
using PolyhedralSource = std::pair<Vertices, Faces>;

/// Walks the split nodes of a tree breadth-first, lesser child first, building children on its way.
class PlaneIterator {
public:
    using value_type = std::pair<Plane, Box>;

    /// Starts at `node`; an empty reference gives the end iterator.
    explicit PlaneIterator(std::shared_ptr<SplitNode> node = nullptr);

    /// Equal when both are exhausted, or both stand at the same node.
    bool operator==(const PlaneIterator& other) const;
    bool operator!=(const PlaneIterator& other) const { return !(*this == other); }

    /// (split plane, cell) of the current node; the iterator must not be at the end.
    value_type operator*() const;

    /// Moves to the next split node.
    PlaneIterator& operator++();

private:
    std::deque<std::shared_ptr<SplitNode>> queue;
};

/// A k-d tree over a mesh of triangles and points, built lazily, answering ray queries.
class KDTree {
public:
    /// Copies the mesh; builds no node. Throws std::invalid_argument for a face index that
    /// addresses no vertex, std::runtime_error "Unknown algorithm" for a bad algorithm.
    KDTree(const Vertices& vertices, const Faces& faces, Algorithm algorithm = Algorithm::LOG,
           TreeOptions options = {});
    /// The same, taking the lists over instead of copying them.
    KDTree(Vertices&& vertices, Faces&& faces, Algorithm algorithm = Algorithm::LOG, TreeOptions options = {});
    /// The same with a selector of the caller's own instead of one of the four algorithms.
    KDTree(const Vertices& vertices, const Faces& faces, std::shared_ptr<const PlaneSelectionAlgorithm> selector,
           TreeOptions options = {});
    /// The same from a (vertices, faces) pair.
    explicit KDTree(const PolyhedralSource& source, Algorithm algorithm = Algorithm::LOG, TreeOptions options = {});
    /// Reads a TetGen node file and face file (see TetgenAdapter), then builds as above.
    KDTree(const std::string& nodeFilePath, const std::string& faceFilePath, Algorithm algorithm = Algorithm::LOG,
           TreeOptions options = {});

    KDTree(const KDTree&) = delete;
    KDTree& operator=(const KDTree&) = delete;

    /// The root, built on the first call under the root mutex.
    std::shared_ptr<TreeNode> getRootNode();

    /// The number of distinct points the ray hits.
    std::uint64_t countIntersections(const Point& origin, const Vector& direction);

    /// Adds the ray's hit points to `intersections`, walking the tree breadth-first.
    void getIntersections(const Point& origin, const Vector& direction, IntersectionSet& intersections);

    /// countIntersections for `n` rays at once: origins and directions are n x 3 row-major
    /// arrays, `counts` receives n values. The rays are spread over the task pool; each answer is
    /// that of countIntersections for the same ray. One info line for the whole batch.
    void countIntersectionsBatch(const double* origins, const double* directions, std::size_t n,
                                 std::uint64_t* counts);

    /// getIntersections for `n` rays at once: the hits of ray i, ascending, in `hits[i]`.
    void getIntersectionsBatch(const double* origins, const double* directions, std::size_t n,
                               std::vector<std::vector<Point>>& hits);

    /// getIntersectionsBatch into one list: the hits of ray i, ascending, are points[rayStart[i]]
    /// to points[rayStart[i + 1]] (exclusive); rayStart has n + 1 entries.
    void getIntersectionsBatch(const double* origins, const double* directions, std::size_t n,
                               std::vector<Point>& points, std::vector<std::size_t>& rayStart);

    /// Whether each of `n` points (n x 3 row-major) lies inside the mesh. On a closed mesh (see
    /// isClosed) by the parity of the crossings of one ray, each crossing counted once, in the
    /// skewed direction that leaves the mesh's box soonest (see exitDirection); otherwise by the
    /// parity of three rays' distinct hit points and a majority of the three answers. Points on
    /// the surface may go either way.
    void contains(const double* points, std::size_t n, bool* inside);

    /// The number of times the ray crosses the mesh's triangles in front of its origin, each
    /// crossing once, through shared edges and vertices too (see countCrossings in
    /// query/crossings.h). Builds the whole tree on the first call.
    std::uint64_t countCrossings(const Point& origin, const Vector& direction);

    /// countCrossings for `n` rays at once (n x 3 row-major), spread over the task pool.
    void countCrossingsBatch(const double* origins, const double* directions, std::size_t n, std::uint64_t* counts);

    /// The first hit of each of `n` rays (n x 3 row-major) with tMin <= t <= tMax, in `hits` (see
    /// firstHit in query/first_hit.h; a miss has no object). Builds the whole tree on the first
    /// call. Throws std::invalid_argument when tMax < tMin or either is NaN. With `normals`, each
    /// hit triangle's unit normal goes there too (unitNormal in query/surface_hit.h; NaN on a miss
    /// or a point).
    void firstHits(const double* origins, const double* directions, std::size_t n, double tMin, double tMax,
                   SurfaceHit* hits, Vector* normals = nullptr);

    /// firstHits with a window a ray: ray i takes its hits at windows.tMin(i) <= t <=
    /// windows.tMax(i). Throws std::invalid_argument, naming the first such ray, when a ray's tMax
    /// is below its tMin or either is NaN.
    void firstHits(const double* origins, const double* directions, std::size_t n, const HitWindows& windows,
                   SurfaceHit* hits, Vector* normals = nullptr);

    /// firstHits into columns (t, face, uv, point, normal; see FirstHitColumns), without a
    /// record per ray in between.
    void firstHits(const double* origins, const double* directions, std::size_t n, const HitWindows& windows,
                   const FirstHitColumns& columns);

    /// Whether each of `n` rays hits anything at tMin <= t <= tMax (see anyHit in
    /// query/any_hit.h). Throws std::invalid_argument when tMax < tMin or either is NaN.
    void anyHits(const double* origins, const double* directions, std::size_t n, double tMin, double tMax,
                 bool* hit);

    /// anyHits with a window a ray, as firstHits takes them.
    void anyHits(const double* origins, const double* directions, std::size_t n, const HitWindows& windows,
                 bool* hit);

    /// Every object each of `n` rays hits, ray by ray, sorted by t within a ray (see listHits in
    /// query/hit_list.h).
    HitLists listHits(const double* origins, const double* directions, std::size_t n);

    /// The mesh's point nearest to each of `n` points (n x 3 row-major), in `closest` (see
    /// closestPoint in query/closest_point.h). Through the surface hierarchy on a mesh of
    /// triangles (no node of the tree built), otherwise through the whole tree.
    void closestPoints(const double* points, std::size_t n, SurfacePoint* closest);

    /// The distance of each of `n` points to the mesh, negative for points inside it by
    /// `contains`; 0 on the surface, NaN for a point with a NaN or infinite coordinate,
    /// infinite for an empty mesh.
    void signedDistances(const double* points, std::size_t n, double* distances);

    /// Whether the mesh's triangles close up, every edge shared by exactly two of them (checked
    /// on the first call and remembered).
    bool isClosed();

    /// Builds every node that does not exist yet. A `progress`, when given, is advanced as the
    /// nodes are made (see BuildProgress) and is done when every node exists.
    KDTree& prebuildTree(BuildProgress* progress = nullptr);

    /// (begin, end) over the split planes of the whole tree.
    std::pair<PlaneIterator, PlaneIterator> planes();

    /// (first, one past last) of the tree's geometry objects, valid while the tree lives.
    std::pair<std::vector<GeometryObject>::const_iterator, std::vector<GeometryObject>::const_iterator> geometry()
        const {
        return {geometryObjects.cbegin(), geometryObjects.cend()};
    }

    /// The mesh's vertices, as the tree holds them.
    const VertexStore& vertexList() const { return *vertices; }

    /// The compact form of the fully built tree, made on the first call (building every node
    /// first); batches and the single-ray calls on a prebuilt tree answer through it.
    const CompactTree& compactTree();

    /// The compact form if it has been made, else null; builds nothing.
    const CompactTree* readyCompactTree() const { return compactOnce.isDone() ? compactForm.get() : nullptr; }

    /// The surface hierarchy that first hits, occlusion and crossings take on a mesh of
    /// triangles with finite corners, made on the first call (it needs no node of the tree);
    /// null for any other mesh, which they answer through the compact form.
    const SurfaceBvh* surfaceBvh();

    /// surfaceBvh if it has been made, else null; builds nothing.
    const SurfaceBvh* readySurfaceBvh() const { return bvhOnce.isDone() ? bvhForm.get() : nullptr; }

    /// Which large leaves of the compact form hold each triangle, made on the first call with
    /// the compact form and the surface hierarchy; null when the tree has no large leaf or the
    /// mesh no hierarchy (then its batches test every leaf they reach).
    const LargeLeaves* largeLeaves();

    /// The home cells of the surface hierarchy's triangles in the compact form's leaves, which
    /// certify the batches' hits found through the hierarchy; made on the first call with both;
    /// null for a mesh without a hierarchy.
    const HomeCells* homeCells();

    /// homeCells if they have been made (single rays take them then, with the hierarchy), else
    /// null; builds nothing.
    const HomeCells* readyHomeCells() const { return homeOnce.isDone() ? homeForm.get() : nullptr; }

    /// The work of a single ray through the compact form, counted in blocks (and other objects)
    /// tested: the blocks it tests plus this much for its walk (what a walk costs besides its
    /// tests, measured: 3.1 µs against 34 ns a block).
    static constexpr std::uint64_t singleRayWalkWork = 90;
    /// The work of single rays through the compact form, per object of the mesh, after which
    /// the call that reaches it makes the hierarchy and home cells (what a batch makes): about
    /// what making them costs (0.8-1.1 µs an object), so a long run of single rays never takes
    /// much more than twice its best time. Single rays through them take 0.9-1.3 µs against
    /// 2.6-3.8 µs (tight trees) and 96-416 µs (described trees, large leaves) through the form.
    static constexpr std::uint64_t homeCellsWorkPerObject = 30;

    /// A lazy tree's single rays take the node walk for their first this many walks (at a quiet
    /// level: at the debug level, always). From then on, once the walks have built every node,
    /// the tree lays itself out in its compact form (building no node) and its single rays take
    /// the compact walk, as a prebuilt tree's do (layOutOnceEveryNodeIsBuilt).
    static constexpr std::uint64_t nodeWalksBeforeLayout = 1024;

    /// largeLeaves if they have been made (single rays take them then), else null; builds nothing.
    const LargeLeaves* readyLargeLeaves() const { return largeOnce.isDone() ? largeForm.get() : nullptr; }

    /// The algorithm the tree was built with; empty for a tree with a selector of its own.
    std::optional<Algorithm> algorithm() const { return selectedAlgorithm; }

    /// The options the tree was built with.
    const TreeOptions& options() const { return treeOptions; }
    /// A tight tree's cost model and stopping rule; null for a described tree.
    const SplitPolicy* policy() const { return splitPolicy.get(); }

    /// Writes "KDTree rootNode is empty!" or the text of the built nodes.
    friend std::ostream& operator<<(std::ostream& os, const KDTree& tree);

private:
    /// Builds the mesh and the root's parameters from lists the tree owns.
    void initialise(Vertices&& points, Faces&& faces, std::shared_ptr<const PlaneSelectionAlgorithm> selector,
                    TreeOptions options);

    /// The ray's hits, walking the tree from `root` (no info lines).
    void walk(const std::shared_ptr<TreeNode>& root, const Point& origin, const Vector& direction,
              IntersectionSet& intersections);

    /// Calls `perRay(i)` for every i < n on the task pool, the leaves' loops run inline.
    template <class PerRay>
    void forEachRay(std::size_t n, PerRay&& perRay);

    /// Calls `perRange(begin, end)` for consecutive ranges of rays covering [0, n) on the task
    /// pool, for queries that take several rays at a time.
    template <class PerRange>
    void forEachRayRange(std::size_t n, PerRange&& perRange);
    /// Rays in a range of forEachRayRange: enough to keep a walk's turns full, few enough to
    /// spread a small batch.
    static constexpr std::size_t raysPerRange = 256;

    /// The first hits of `n` rays, each given to `put(std::size_t i, const SurfaceHit& hit,
    /// const Vector& normal)` (the normal only `withNormals`, NaN otherwise), after the checks
    /// and before the log line of firstHits.
    template <class Put>
    void putFirstHits(const double* origins, const double* directions, std::size_t n, const HitWindows& windows,
                      bool withNormals, Put&& put);

    /// Finds the point objects within reach of the ray's whole line in leaves the ray's
    /// own walk did not reach.
    void addPointHitsAlongLine(const std::shared_ptr<TreeNode>& root, const Point& origin, const Vector& direction,
                               const Vector& inverseRay, IntersectionSet& intersections);

    /// Builds every node that does not exist yet, without the prebuild's log lines.
    void buildAllNodes();

    /// The compact form when a single-ray call may use it: made, and debug lines not written
    /// (the node walk writes every line of its steps).
    const CompactTree* quietCompactTree() const;

    /// The hits of a single ray of a quiet walk whose home cells are not made: through the large
    /// leaves' shortcut where they are made, else through the compact form; either charged to
    /// the work of single rays (chargeCompactWalk).
    void collectSingleRayHits(const CompactTree& compact, const LargeLeaves* large, const Point& origin,
                              const Vector& direction, HitBuffer& hits);

    /// Adds a single ray's walk through the compact form that tested `tested` blocks and other
    /// objects to the work of single rays (singleRayWalkWork); the call that brings it to
    /// homeCellsWorkPerObject per object makes the hierarchy and home cells. Where they cannot be
    /// made (memory), the work is counted again from zero.
    void chargeCompactWalk(std::uint64_t tested);

    /// Adds a single ray's walk that tested `tested` blocks (and other objects) to `work`, with
    /// singleRayWalkWork for the walk itself: true for the one call that brings it to
    /// homeCellsWorkPerObject per object of the mesh.
    bool reachesShare(std::atomic<std::uint64_t>& work, std::uint64_t tested) const;

    /// The surface hierarchy when the node walk may find the hits of the ray's large leaves
    /// through it: made, debug lines not written (the leaves' own lines are not), and the ray
    /// finite and moving; else null.
    const SurfaceBvh* quietHierarchyFor(const Point& origin, const Vector& direction) const;

    /// Adds a node walk that tested `tested` blocks of triangles to the work of single rays
    /// through the node walk (singleRayWalkWork more for the walk); the call that brings it to
    /// homeCellsWorkPerObject per object makes the surface hierarchy, through which the walks
    /// that follow find their large leaves' hits. Counted only while debug lines are not
    /// written; where the hierarchy cannot be made (memory), counted again from zero.
    void chargeNodeWalk(std::uint64_t tested);

    /// Counts a quiet node walk of a single ray; after nodeWalksBeforeLayout * 2^k of them, asks
    /// whether the walks have built every node below `root`, and if so lays the tree out in its
    /// compact form, building and logging nothing: its single rays then take the compact walk.
    void layOutOnceEveryNodeIsBuilt(const TreeNode& root);

    /// compactTree for a batch that answers through the surface hierarchy as well: when neither
    /// is made yet, the hierarchy is made on the task pool while this thread builds the tree.
    const CompactTree& compactTreeBesideHierarchy();

    /// The root as it is now, for the text output: no node is built and no search waited for.
    std::shared_ptr<TreeNode> publishedRoot() const;

    std::shared_ptr<TreeNode> rootNode;
    std::shared_ptr<const VertexStore> vertices;
    std::vector<GeometryObject> geometryObjects;
    std::optional<Algorithm> selectedAlgorithm;
    std::mutex rootNodeMutex;
    /// Guards only the moment `rootNode` is set, so that the text output can read it while a
    /// root search holds `rootNodeMutex`.
    mutable std::mutex rootPublishMutex;
    std::unique_ptr<SplitParam> rootSplitParam;
    bool hasPointObjects = false;
    TreeOptions treeOptions;
    /// The cost model and stopping rule of a tight tree; empty otherwise.
    std::unique_ptr<const SplitPolicy> splitPolicy;
    std::shared_ptr<const CompactTree> compactForm;
    OnceFlag compactOnce;
    std::shared_ptr<const SurfaceBvh> bvhForm;
    OnceFlag bvhOnce;
    std::shared_ptr<const LargeLeaves> largeForm;
    OnceFlag largeOnce;
    std::shared_ptr<const HomeCells> homeForm;
    OnceFlag homeOnce;
    /// The work of single rays through the compact form (chargeCompactWalk).
    std::atomic<std::uint64_t> compactSingleWork{0};
    /// The work of single rays through the node walk (chargeNodeWalk).
    std::atomic<std::uint64_t> nodeWalkWork{0};
    /// Quiet node walks of single rays (layOutOnceEveryNodeIsBuilt).
    std::atomic<std::uint64_t> quietNodeWalks{0};
    bool closed = false;
    OnceFlag closedOnce;
};

/// Throws std::invalid_argument when a face index addresses no vertex, or when the mesh
/// has more faces than the event-based algorithms can index (32-bit object indices).
void validateMesh(std::size_t vertexCount, const Faces& faces, Algorithm algorithm);

/// Throws std::invalid_argument when `faceCount` faces cannot be indexed by `algorithm`.
void validateFaceCount(std::uint64_t faceCount, Algorithm algorithm);

}  // namespace kdtree
