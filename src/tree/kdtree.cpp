#include "tree/kdtree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <thrust/iterator/counting_iterator.h>

#include "query/closed_mesh.h"
#include "query/crossings.h"
#include "query/any_hit.h"
#include "query/bvh_walk.h"
#include "query/certified_hits.h"
#include "query/distinct_hits.h"
#include "query/exit_direction.h"
#include "query/first_hit.h"
#include "query/hierarchy_leaf_hits.h"
#include "query/large_leaves.h"
#include "selection/parallel.h"
#include "tree/leaf_node.h"
#include "tree/line_reach.h"
#include "tree/logger.h"
#include "tree/tree_node_factory.h"

namespace kdtree {

namespace {

// A FIFO queue of node shares that keeps its first elements in place, so the usual
// query allocates nothing for its walk.
class NodeQueue {
public:
    // The ring takes a node only while the overflow is empty; otherwise a newer node would
    // overtake the older ones waiting there.
    void push(std::shared_ptr<TreeNode> node) {
        if (overflow.empty() && size < inlineCapacity) {
            // The ring wraps around: with head 30 and 5 nodes held, the next one goes to slot 35 %
            // 32 = 3.
            slots[(head + size) % inlineCapacity] = std::move(node);
            ++size;
        } else {
            overflow.push_back(std::move(node));
        }
    }
    bool empty() const { return size == 0 && overflow.empty(); }
    // Returns null on an empty queue. The refill below keeps the rule that the overflow holds
    // nodes only while the ring is full, so looking at the ring first is enough.
    std::shared_ptr<TreeNode> pop() {
        std::shared_ptr<TreeNode> node;
        if (size > 0) {
            node = std::move(slots[head]);
            head = (head + 1) % inlineCapacity;
            --size;
            // Keep FIFO order: drain the overflow into the ring once there is room.
            while (size < inlineCapacity && !overflow.empty()) {
                slots[(head + size) % inlineCapacity] = std::move(overflow.front());
                overflow.pop_front();
                ++size;
            }
        }
        return node;
    }

private:
    static constexpr std::size_t inlineCapacity = 32;
    std::array<std::shared_ptr<TreeNode>, inlineCapacity> slots;
    std::size_t head = 0;
    std::size_t size = 0;
    std::deque<std::shared_ptr<TreeNode>> overflow;
};

// A LIFO stack that keeps its first elements in place. A depth-first walk holds at most one
// pending sibling per level, so the tree's depth cap keeps it within the inline part.
template <class T, std::size_t inlineCapacity>
class InlineStack {
public:
    void push(T value) {
        if (size < inlineCapacity) {
            slots[size++] = std::move(value);
        } else {
            overflow.push_back(std::move(value));
        }
    }
    // The overflow holds values only while the slots are full, and popping from it leaves size
    // alone, so size by itself tells whether the stack is empty.
    bool empty() const { return size == 0; }
    // The stack must not be empty, since size would wrap below zero. The overflow is emptied first
    // because its values are the newest.
    T pop() {
        if (!overflow.empty()) {
            T value = std::move(overflow.back());
            overflow.pop_back();
            return value;
        }
        return std::move(slots[--size]);
    }

private:
    std::array<T, inlineCapacity> slots;
    std::size_t size = 0;
    std::vector<T> overflow;
};

}  // namespace

// The event-based algorithms have a 32-bit limit on the face count: 4294967295 faces pass, one
// more throws. The other algorithms are not limited here.
void validateFaceCount(std::uint64_t faceCount, Algorithm algorithm) {
    const bool eventBased = algorithm == Algorithm::LOG || algorithm == Algorithm::LOGSQUARED;
    if (eventBased && faceCount > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("KDTree: " + std::to_string(faceCount) +
                                    " faces are more than the LOG and LOGSQUARED algorithms can index "
                                    "(at most 4294967295)");
    }
}

// Runs before any object is made, so that no object refers to a vertex that does not exist. With 8
// vertices the highest index accepted is 7, and an index of 8 throws.
void validateMesh(std::size_t vertexCount, const Faces& faces, Algorithm algorithm) {
    validateFaceCount(faces.size(), algorithm);
    for (std::size_t f = 0; f < faces.size(); ++f) {
        for (std::uint64_t index : faces[f]) {
            if (index >= vertexCount) {
                throw std::invalid_argument("KDTree: face " + std::to_string(f) + " has vertex index " +
                                            std::to_string(index) + ", but there are only " +
                                            std::to_string(vertexCount) + " vertices");
            }
        }
    }
}

KDTree::KDTree(const Vertices& points, const Faces& faces, Algorithm algorithm, TreeOptions options)
    : selectedAlgorithm(algorithm) {
    logInfo("KDTree: Constructing from vertices and faces");
    validateMesh(points.size(), faces, algorithm);
    initialise(Vertices(points), Faces(faces), nullptr, options);
    // The selector is set after initialise, which creates rootSplitParam and stores the null
    // selector passed to it.
    rootSplitParam->selector = makePlaneSelectionAlgorithm(algorithm);
    logDebug("KDTree: Construction complete, split parameters initialized");
}

// Takes over the caller's vectors. Both the mesh and the traversal cost are checked before
// anything is moved, so a rejected argument leaves the vectors as they were.
KDTree::KDTree(Vertices&& points, Faces&& faces, Algorithm algorithm, TreeOptions options)
    : selectedAlgorithm(algorithm) {
    logInfo("KDTree: Constructing from vertices and faces");
    validateMesh(points.size(), faces, algorithm);
    initialise(std::move(points), std::move(faces), nullptr, options);
    rootSplitParam->selector = makePlaneSelectionAlgorithm(algorithm);
    logDebug("KDTree: Construction complete, split parameters initialized");
}

KDTree::KDTree(const Vertices& points, const Faces& faces, std::shared_ptr<const PlaneSelectionAlgorithm> selector,
               TreeOptions options) {
    logInfo("KDTree: Constructing from vertices and faces");
    // What the given selector does with indices is unknown here, so the stricter face limit, that
    // of LOG, applies.
    validateMesh(points.size(), faces, Algorithm::LOG);
    if (!selector) throw std::invalid_argument("KDTree: the selector must not be empty");
    initialise(Vertices(points), Faces(faces), std::move(selector), options);
    logDebug("KDTree: Construction complete, split parameters initialized");
}

void KDTree::initialise(Vertices&& points, Faces&& faces, std::shared_ptr<const PlaneSelectionAlgorithm> selector,
                        TreeOptions options) {
    if (!std::isfinite(options.traversalCost) || options.traversalCost < 0) {
        throw std::invalid_argument("KDTree: the traversal cost of a tight tree must be finite and not negative");
    }
    treeOptions = options;
    vertices = std::make_shared<const VertexStore>(std::move(points));
    geometryObjects.reserve(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        hasPointObjects = hasPointObjects || faces[i].size() == 1;
        geometryObjects.emplace_back(std::move(faces[i]), i, vertices);
    }
    if (options.tight) {
        const bool surfaceWalk = surfaceBvhTakes(geometryObjects);
        const double traversalCost =
            options.traversalCost != 0 ? options.traversalCost : SplitPolicy::traversalCostFor(surfaceWalk);
        SplitPolicy policy = SplitPolicy::forObjectCount(faces.size(), traversalCost);
        policy.emptySpaceFirst = surfaceWalk;
        splitPolicy = std::make_unique<const SplitPolicy>(policy);
    }
    rootSplitParam = std::make_unique<SplitParam>();
    rootSplitParam->geometryObjects = &geometryObjects;
    Geometry all(faces.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    rootSplitParam->nodeGeometry = std::move(all);
    rootSplitParam->voxel = Box::boundingBox(*vertices);
    rootSplitParam->dimension = Direction::X;
    rootSplitParam->selector = std::move(selector);
    rootSplitParam->policy = splitPolicy.get();
}

KDTree::KDTree(const PolyhedralSource& source, Algorithm algorithm, TreeOptions options)
    : KDTree(source.first, source.second, algorithm, options) {}

// Creates the root on the first call; later calls return the same node. rootNodeMutex is held
// during the whole construction, so simultaneous callers wait instead of building a second root.
// If creation throws, rootNode stays null and the next call tries again.
std::shared_ptr<TreeNode> KDTree::getRootNode() {
    logDebug("KDTree: getRootNode called");
    const std::lock_guard guard(rootNodeMutex);
    if (rootNode) {
        logDebug("KDTree: Root node already exists, returning existing node");
    } else {
        // Isolated like every node's construction: its thread takes no unrelated work meanwhile.
        std::shared_ptr<TreeNode> root;
        tbb::this_task_arena::isolate([&] { root = TreeNodeFactory::createTreeNode(*rootSplitParam, 0); });
        // The second mutex is held for the assignment alone, so publishedRoot never waits for a
        // root under construction. Writing under both mutexes also lets this method read rootNode
        // while holding just the first.
        const std::lock_guard publish(rootPublishMutex);
        rootNode = std::move(root);
    }
    return rootNode;
}

// Never starts a build: the result is null until getRootNode has stored a root.
std::shared_ptr<TreeNode> KDTree::publishedRoot() const {
    const std::lock_guard publish(rootPublishMutex);
    return rootNode;
}

// While debug lines are written the answer is null even if the compact form exists, which sends
// callers to the node walk, where the line for each visited node is logged.
const CompactTree* KDTree::quietCompactTree() const {
    return debugLinesWritten() ? nullptr : readyCompactTree();
}

std::uint64_t KDTree::countIntersections(const Point& origin, const Vector& direction) {
    logDebug("KDTree: Counting intersections");
    std::uint64_t count;
    if (const CompactTree* compact = quietCompactTree()) {
        const HomeCells* home = readyHomeCells();
        const LargeLeaves* large = readyLargeLeaves();
        // homeCells makes its cells from a surface hierarchy only, so a non-null home means that
        // bvhForm can be dereferenced.
        if (home != nullptr) {
            // The hierarchy and its home cells are made: the ray is answered as in a batch.
            count = countDistinctHits(*compact, *bvhForm, large, home, geometryObjects, origin, direction);
        } else {
            HitBuffer hits;
            collectSingleRayHits(*compact, large, origin, direction, hits);
            // Duplicates must be removed before size is read, because the count wanted is that of
            // distinct hits.
            hits.distinct();
            count = hits.size();
        }
        logInfo("KDTree: getIntersections finished");
    } else {
        IntersectionSet intersections;
        getIntersections(origin, direction, intersections);
        count = intersections.size();
    }
    logInfo("KDTree: Intersections counted: ", count);
    return count;
}

// Adds to the caller's set and does not clear it first. The three ways to answer are tried from
// the most prepared to the least: home cells, compact form, and finally the node walk, which may
// have to create nodes as it goes.
void KDTree::getIntersections(const Point& origin, const Vector& direction, IntersectionSet& intersections) {
    logDebug("KDTree: getIntersections called");
    if (const CompactTree* compact = quietCompactTree()) {
        const HomeCells* home = readyHomeCells();
        const LargeLeaves* large = readyLargeLeaves();
        if (home != nullptr) {
            std::vector<Point> points;
            distinctHits(*compact, *bvhForm, large, home, geometryObjects, origin, direction, points);
            intersections.insert(points.begin(), points.end());
        } else {
            HitBuffer hits;
            collectSingleRayHits(*compact, large, origin, direction, hits);
            const Point* points = hits.distinct();
            intersections.insert(points, points + hits.size());
        }
    } else {
        walk(getRootNode(), origin, direction, intersections);
    }
    logInfo("KDTree: getIntersections finished");
}

namespace {

// Subtrees below this depth are built by one task each, depth-first; above it, the two
// children of a split node are built at the same time.
constexpr std::uint64_t parallelSubtreeDepth = 12;

// Builds every missing node below `node`: independent subtrees at the same time on the task
// pool, each child under its own once-flag as any request would. `onSplit` runs for every split
// node reached.
template <class OnSplit>
void buildSubtree(const std::shared_ptr<TreeNode>& node, const OnSplit& onSplit, BuildProgress* progress = nullptr,
                  std::uint64_t share = BuildProgress::whole) {
    // A leaf ends its branch and settles all that was handed down to it.
    if (!node->isSplit()) {
        if (progress) progress->settle(share);
        return;
    }
    auto& split = static_cast<SplitNode&>(*node);
    onSplit();
    // Halves while a share can be halved; below that, the subtree settles as a whole.
    const std::uint64_t half = share / 2;
    // The whole is 2^62, so a share at depth d is 2^(62 - d) and reaches 1 at depth 62. That can
    // no longer be halved, so the children get no progress pointer and the last line settles the
    // share for the subtree.
    const bool halves = share % 2 == 0 && half > 0;
    BuildProgress* childProgress = halves ? progress : nullptr;
    if (nodeDepth(node->nodeId) >= parallelSubtreeDepth) {
        buildSubtree(split.getChildNode(0), onSplit, childProgress, half);
        buildSubtree(split.getChildNode(1), onSplit, childProgress, half);
    } else {
        // The root's two children are made one after the other: making a child holds its list
        // and its own children's at once, and at the top those are half the root's events each.
        if (node->nodeId == 0) {
            split.getChildNode(0);
            split.getChildNode(1);
        }
        tbb::task_group greater;
        // The calls come in pairs around the task: a handOver before run is matched by the
        // takeOver at the task's start, and the handOver at its end by the takeOver after wait.
        // Keep both pairs when changing the order here.
        detail::handOver(&greater);
        greater.run([&] {
            detail::takeOver(&greater);
            buildSubtree(split.getChildNode(1), onSplit, childProgress, half);
            detail::handOver(&greater);
        });
        // The lesser subtree on this thread; an error of either reaches the caller once both ended.
        try {
            buildSubtree(split.getChildNode(0), onSplit, childProgress, half);
        } catch (...) {
            // The task uses this frame's variables by reference, so the frame may not be left
            // before the task has ended. If the greater subtree failed too, wait throws its error
            // in place of the current one.
            greater.wait();
            detail::takeOver(&greater);
            throw;
        }
        greater.wait();
        detail::takeOver(&greater);
    }
    // Settled after both children are built, so the progress cannot read as done while nodes are
    // still missing.
    if (progress && !halves) progress->settle(share);
}

}  // namespace

void KDTree::buildAllNodes() {
    buildSubtree(getRootNode(), [] {});
}

const CompactTree& KDTree::compactTree() {
    // All nodes are built first, so that none has to be created while the tree is converted. Nodes
    // that queries have already created are reused.
    compactOnce.call([this] {
        buildAllNodes();
        compactForm = buildCompactTree(*getRootNode(), rootSplitParam->voxel, geometryObjects, vertices);
    });
    return *compactForm;
}

void KDTree::collectSingleRayHits(const CompactTree& compact, const LargeLeaves* large, const Point& origin,
                                  const Vector& direction, HitBuffer& hits) {
    if (large != nullptr) {
        collectHits(compact, bvhForm.get(), large, geometryObjects, origin, direction, hits);
        // The large leaves' tests go through the hierarchy, uncounted: the walk's own cost is.
        chargeCompactWalk(0);
        return;
    }
    std::uint64_t tested = 0;
    collectHits(compact, geometryObjects, origin, direction, hits, tested);
    chargeCompactWalk(tested);
}

bool KDTree::reachesShare(std::atomic<std::uint64_t>& work, std::uint64_t tested) const {
    const std::uint64_t walk = tested + singleRayWalkWork;
    const std::uint64_t share = homeCellsWorkPerObject * std::max<std::uint64_t>(geometryObjects.size(), 1);
    const std::uint64_t before = work.fetch_add(walk, std::memory_order_relaxed);
    return before < share && before + walk >= share;
}

void KDTree::chargeCompactWalk(std::uint64_t tested) {
    // Once the cells are made (or found impossible), there is nothing left to charge for.
    if (homeOnce.isDone() || !reachesShare(compactSingleWork, tested)) return;
    try {
        largeLeaves();
        homeCells();
    } catch (const std::exception&) {
        // An optimisation that could not be made (memory): single rays go on walking the
        // compact form, and a later run of them tries again.
        compactSingleWork.store(0, std::memory_order_relaxed);
    }
}

const CompactTree& KDTree::compactTreeBesideHierarchy() {
    // Neither form needs the other: each fills the other's stretches on one thread (the root's
    // search, the hierarchy's collapse).
    if (!compactOnce.isDone() && !bvhOnce.isDone()) {
        // A context of its own, which nothing cancels: the pool skips the work of a cancelled
        // group, and a hierarchy cut short that way would be taken for a whole one.
        tbb::task_group_context own(tbb::task_group_context::isolated);
        tbb::task_group group(own);
        detail::handOver(&group);
        group.run([this, &group] {
            detail::takeOver(&group);
            surfaceBvh();
            detail::handOver(&group);
        });
        try {
            compactTree();
        } catch (...) {
            // The hierarchy is finished first (a group left unwaited cancels itself); the
            // tree's error is the batch's.
            try {
                group.wait();
            } catch (...) {
            }
            throw;
        }
        group.wait();
        detail::takeOver(&group);
    }
    return compactTree();
}

// Null means that the hierarchy does not take this mesh. The once-flag keeps that answer as well,
// and callers respond to it by using the compact form.
const SurfaceBvh* KDTree::surfaceBvh() {
    bvhOnce.call([this] { bvhForm = buildSurfaceBvh(geometryObjects, *vertices); });
    return bvhForm.get();
}

// Null when no leaf is large or there is no hierarchy, so a non-null result also guarantees that
// bvhForm is set.
const LargeLeaves* KDTree::largeLeaves() {
    largeOnce.call([this] {
        // The hierarchy is made only for a tree that has large leaves.
        const CompactTree& compact = compactTree();
        if (!hasLargeLeaves(compact) || !surfaceBvh()) return;
        largeForm = buildLargeLeaves(compact, geometryObjects.size());
    });
    return largeForm.get();
}

// Builds the compact form and the hierarchy first if they are missing. Calling them from inside
// this once-flag cannot deadlock, because neither of the two ever asks for home cells or large
// leaves.
const HomeCells* KDTree::homeCells() {
    homeOnce.call([this] {
        const CompactTree& compact = compactTree();
        if (const SurfaceBvh* bvh = surfaceBvh()) homeForm = buildHomeCells(compact, *bvh, geometryObjects);
    });
    return homeForm.get();
}

void KDTree::walk(const std::shared_ptr<TreeNode>& root, const Point& origin, const Vector& direction,
                  IntersectionSet& intersections) {
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    const double margin = cellMargin(rootSplitParam->voxel, origin);
    // Once the surface hierarchy is made, the large leaves' hits are found through it at the end,
    // for as many large leaves as fit here; the others test their triangles themselves.
    const SurfaceBvh* hierarchy = quietHierarchyFor(origin, direction);
    static constexpr unsigned maxReached = 32;
    const LeafBlocks* reached[maxReached];
    unsigned reachedCount = 0;
    std::uint64_t tested = 0;
    NodeQueue queue;
    queue.push(root);
    while (!queue.empty()) {
        const std::shared_ptr<TreeNode> node = queue.pop();
        if (node->isSplit()) {
            auto& split = static_cast<SplitNode&>(*node);
            logDebug("KDTree: SplitNode with nodeId ", DecimalId{node->nodeId}, " encountered in getIntersections");
            ChildrenForIntersection children = split.getChildrenForIntersection(origin, direction, inverseRay, margin);
            for (int i = 0; i < children.count; ++i) queue.push(std::move(children.nodes[i]));
        } else {
            logDebug("KDTree: LeafNode with nodeId ", DecimalId{node->nodeId}, " encountered in getIntersections");
            auto& leaf = static_cast<LeafNode&>(*node);
            if (hierarchy != nullptr && reachedCount < maxReached) {
                const LeafBlocks* blocks = leaf.triangleBlocks();
                if (blocks != nullptr && blocks->blockCount() >= LargeLeaves::minBlocks) {
                    reached[reachedCount++] = blocks;
                    continue;
                }
            }
            leaf.getIntersections(origin, direction, intersections);
            if (hierarchy == nullptr) {
                if (const LeafBlocks* blocks = leaf.triangleBlocks()) tested += blocks->blockCount();
            }
        }
    }
    if (reachedCount > 0) {
        const HitSink insert = [](void* into, const Point& hit) { static_cast<IntersectionSet*>(into)->insert(hit); };
        hierarchyHitsOfLeaves(*hierarchy, reached, reachedCount, origin, direction, insert, &intersections);
    }
    if (hasPointObjects) addPointHitsAlongLine(root, origin, direction, inverseRay, intersections);
    if (hierarchy == nullptr) chargeNodeWalk(tested);
    layOutOnceEveryNodeIsBuilt(*root);
}

void KDTree::layOutOnceEveryNodeIsBuilt(const TreeNode& root) {
    // Asked after 1024, 2048, 4096, ... walks: a look at every node costs a vanishing share of the
    // walks before it. At the debug level the walks go on writing their lines.
    static_assert((nodeWalksBeforeLayout & (nodeWalksBeforeLayout - 1)) == 0);
    if (compactOnce.isDone() || debugLinesWritten()) return;
    const std::uint64_t walks = quietNodeWalks.fetch_add(1, std::memory_order_relaxed) + 1;
    if (walks < nodeWalksBeforeLayout || (walks & (walks - 1)) != 0) return;
    if (!everyNodeBuilt(root)) return;
    try {
        // Laid out from the nodes as they are, none built (compactTree would ask for each child).
        compactOnce.call([&] {
            compactForm = buildCompactTree(root, rootSplitParam->voxel, geometryObjects, vertices);
        });
        // Where the walks have made the hierarchy, the compact walk finds the large leaves' hits
        // through it as they did.
        if (bvhOnce.isDone()) largeLeaves();
    } catch (const std::exception&) {
        // A form that could not be made (memory, or a tree beyond its 32-bit counts): the node
        // walk goes on answering, as it did.
    }
}

const SurfaceBvh* KDTree::quietHierarchyFor(const Point& origin, const Vector& direction) const {
    if (!bvhOnce.isDone() || bvhForm == nullptr || hasPointObjects || debugLinesWritten()) return nullptr;
    return movingFiniteRay(origin, direction) ? bvhForm.get() : nullptr;
}

void KDTree::chargeNodeWalk(std::uint64_t tested) {
    // Once the hierarchy is made (or found impossible), there is nothing left to charge for.
    if (bvhOnce.isDone() || hasPointObjects || debugLinesWritten() || !reachesShare(nodeWalkWork, tested)) return;
    try {
        surfaceBvh();
    } catch (const std::exception&) {
        // An optimisation that could not be made (memory): the walks go on testing every leaf,
        // and a later run of them tries again.
        nodeWalkWork.store(0, std::memory_order_relaxed);
    }
}

namespace {

/// The inside test of one point. On a closed mesh one ray decides: its crossings, each counted
/// once, have the parity of the point's winding number whatever its direction, so it leaves the
/// mesh's box `bounds` the shortest way (counted through `bvh` when there is one). Otherwise the
/// majority of three rays' distinct-hit parities.
bool insideByRays(const CompactTree* compact, const SurfaceBvh* bvh, const std::vector<GeometryObject>& objects,
                  const Box& bounds, const Point& point, bool closedMesh) {
    if (closedMesh) {
        const Vector& direction = exitDirection(bounds, point);
        // The compact form is read only when there is no hierarchy, so a caller that passes bvh
        // for a closed mesh may pass null for compact. The vote below always needs compact.
        return (bvh ? countCrossings(*bvh, point, direction) : countCrossings(*compact, point, direction)) % 2 == 1;
    }
    int odd = 0;
    for (const Vector& direction : insideTestDirections) {
        odd += static_cast<int>(countDistinctHits(*compact, objects, point, direction) % 2);
    }
    // Two odd counts out of three decide: counts of 3, 2 and 5 give two odd ones, hence inside. A
    // single ray with a misleading count is outvoted.
    return odd >= 2;
}

}  // namespace

template <class PerRay>
void KDTree::forEachRay(std::size_t n, PerRay&& perRay) {
    // Rays are the unit of parallel work here; a leaf's loop over its objects stays on the
    // ray's thread instead of spreading a second time.
    const thrust::counting_iterator<std::size_t> first(0);
    parallelForEach(
        first, first + static_cast<std::ptrdiff_t>(n),
        [&](std::size_t i) {
            // Made inside the lambda so that the scope is entered on the thread that runs this ray
            // and ends with the ray.
            const InlineRayTestsScope inlineRayTests;
            perRay(i);
        },
        batchParallelCutoff);
}

template <class PerRange>
void KDTree::forEachRayRange(std::size_t n, PerRange&& perRange) {
    // Rounded up, so a remainder gets a shorter range of its own: two full ranges and one more ray
    // make three. With n = 0 there are no ranges, and perRange is not called.
    const std::size_t ranges = (n + raysPerRange - 1) / raysPerRange;
    forEachRay(ranges, [&](std::size_t r) { perRange(r * raysPerRange, std::min(n, (r + 1) * raysPerRange)); });
}

void KDTree::countIntersectionsBatch(const double* origins, const double* directions, std::size_t n,
                                     std::uint64_t* counts) {
    const CompactTree& compact = compactTreeBesideHierarchy();
    const LargeLeaves* large = largeLeaves();
    if (const SurfaceBvh* bvh = surfaceBvh()) {
        // The hits through the hierarchy, where the compact walk surely finds the same.
        const HomeCells* home = homeCells();
        forEachRayRange(n, [&](std::size_t begin, std::size_t end) {
            countDistinctHits(compact, *bvh, large, home, geometryObjects, origins + 3 * begin,
                              directions + 3 * begin, end - begin, counts + begin);
        });
        logInfo("KDTree: countIntersectionsBatch finished for ", n, " rays");
        return;
    }
    forEachRay(n, [&](std::size_t i) {
        const Point origin{origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]};
        const Vector direction{directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]};
        counts[i] = countDistinctHits(compact, nullptr, nullptr, geometryObjects, origin, direction);
    });
    logInfo("KDTree: countIntersectionsBatch finished for ", n, " rays");
}

void KDTree::getIntersectionsBatch(const double* origins, const double* directions, std::size_t n,
                                   std::vector<std::vector<Point>>& hits) {
    const CompactTree& compact = compactTreeBesideHierarchy();
    const LargeLeaves* large = largeLeaves();
    hits.assign(n, {});
    if (const SurfaceBvh* bvh = surfaceBvh()) {
        const HomeCells* home = homeCells();
        forEachRayRange(n, [&](std::size_t begin, std::size_t end) {
            distinctHits(compact, *bvh, large, home, geometryObjects, origins + 3 * begin, directions + 3 * begin,
                         end - begin, hits.data() + begin);
        });
        logInfo("KDTree: getIntersectionsBatch finished for ", n, " rays");
        return;
    }
    forEachRay(n, [&](std::size_t i) {
        HitBuffer found;
        const Point origin{origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]};
        const Vector direction{directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]};
        collectHits(compact, nullptr, nullptr, geometryObjects, origin, direction, found);
        const Point* points = found.distinct();
        hits[i].assign(points, points + found.size());
    });
    logInfo("KDTree: getIntersectionsBatch finished for ", n, " rays");
}

void KDTree::getIntersectionsBatch(const double* origins, const double* directions, std::size_t n,
                                   std::vector<Point>& points, std::vector<std::size_t>& rayStart) {
    const CompactTree& compact = compactTreeBesideHierarchy();
    const LargeLeaves* large = largeLeaves();
    const SurfaceBvh* bvh = surfaceBvh();
    const HomeCells* home = bvh != nullptr ? homeCells() : nullptr;
    // Rays in runs, each run's points in a list of its own, the lists joined in order.
    constexpr std::size_t runLength = 256;
    std::vector<std::vector<Point>> runPoints((n + runLength - 1) / runLength);
    rayStart.assign(n + 1, 0);
    forEachRay(runPoints.size(), [&](std::size_t run) {
        const std::size_t begin = run * runLength;
        const std::size_t end = std::min(n, begin + runLength);
        if (bvh != nullptr) {
            distinctHits(compact, *bvh, large, home, geometryObjects, origins + 3 * begin, directions + 3 * begin,
                         end - begin, runPoints[run], rayStart.data() + begin + 1);
            return;
        }
        HitBuffer found;
        for (std::size_t i = begin; i < end; ++i) {
            found.clear();
            collectHits(compact, nullptr, nullptr, geometryObjects,
                        {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]},
                        {directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]}, found);
            const Point* distinct = found.distinct();
            runPoints[run].insert(runPoints[run].end(), distinct, distinct + found.size());
            rayStart[i + 1] = found.size();
        }
    });
    for (std::size_t i = 0; i < n; ++i) rayStart[i + 1] += rayStart[i];
    points.clear();
    points.reserve(rayStart[n]);
    for (std::vector<Point>& run : runPoints) {
        points.insert(points.end(), run.begin(), run.end());
        std::vector<Point>().swap(run);
    }
    logInfo("KDTree: getIntersectionsBatch finished for ", n, " rays");
}

void KDTree::contains(const double* points, std::size_t n, bool* inside) {
    const bool closedMesh = isClosed();
    const SurfaceBvh* bvh = closedMesh ? surfaceBvh() : nullptr;
    if (bvh != nullptr) {
        forEachRayRange(n, [&](std::size_t begin, std::size_t end) {
            insideByCrossings(*bvh, rootSplitParam->voxel, points + 3 * begin, end - begin, inside + begin);
        });
        logInfo("KDTree: contains finished for ", n, " points");
        return;
    }
    const CompactTree* compact = &compactTreeBesideHierarchy();
    if (const SurfaceBvh* surface = closedMesh ? nullptr : surfaceBvh()) {
        // An open mesh of triangles: the three rays' distinct hits counted as a batch counts
        // them, which gives the compact walk's counts.
        const LargeLeaves* large = largeLeaves();
        const HomeCells* home = homeCells();
        forEachRayRange(n, [&](std::size_t begin, std::size_t end) {
            double directions[3 * raysPerRange];
            std::uint64_t counts[raysPerRange];
            int odd[raysPerRange] = {};
            for (const Vector& direction : insideTestDirections) {
                for (std::size_t i = 0; i < end - begin; ++i) {
                    for (std::size_t a = 0; a < 3; ++a) directions[3 * i + a] = direction[a];
                }
                countDistinctHits(*compact, *surface, large, home, geometryObjects, points + 3 * begin, directions,
                                  end - begin, counts);
                for (std::size_t i = 0; i < end - begin; ++i) odd[i] += static_cast<int>(counts[i] % 2);
            }
            for (std::size_t i = 0; i < end - begin; ++i) inside[begin + i] = odd[i] >= 2;
        });
        logInfo("KDTree: contains finished for ", n, " points");
        return;
    }
    forEachRay(n, [&](std::size_t i) {
        inside[i] = insideByRays(compact, nullptr, geometryObjects, rootSplitParam->voxel,
                                 {points[3 * i], points[3 * i + 1], points[3 * i + 2]}, closedMesh);
    });
    logInfo("KDTree: contains finished for ", n, " points");
}

// Unlike the single-ray hit queries, this one builds the form it needs on the first call. The free
// functions are written with kdtree:: because the member of the same name hides them.
std::uint64_t KDTree::countCrossings(const Point& origin, const Vector& direction) {
    if (const SurfaceBvh* bvh = surfaceBvh()) return kdtree::countCrossings(*bvh, origin, direction);
    return kdtree::countCrossings(compactTree(), origin, direction);
}

void KDTree::countCrossingsBatch(const double* origins, const double* directions, std::size_t n,
                                 std::uint64_t* counts) {
    if (const SurfaceBvh* bvh = surfaceBvh()) {
        forEachRayRange(n, [&](std::size_t begin, std::size_t end) {
            kdtree::countCrossings(*bvh, origins + 3 * begin, directions + 3 * begin, end - begin, counts + begin);
        });
    } else {
        const CompactTree& compact = compactTree();
        forEachRay(n, [&](std::size_t i) {
            counts[i] = kdtree::countCrossings(compact, {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]},
                                               {directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]});
        });
    }
    logInfo("KDTree: countCrossingsBatch finished for ", n, " rays");
}

namespace {

/// Throws std::invalid_argument, naming `query` (and `ray`, where windows are a ray's own),
/// unless tMin <= tMax, neither NaN.
void checkHitWindow(const char* query, double tMin, double tMax, const std::string& ray = "") {
    if (std::isnan(tMin) || std::isnan(tMax)) {
        throw std::invalid_argument(std::string("KDTree::") + query + ": tMin and tMax" + ray + " must not be NaN");
    }
    if (tMax < tMin) {
        throw std::invalid_argument(std::string("KDTree::") + query + ": tMax (" + std::to_string(tMax) + ")" + ray +
                                    " must not be below tMin (" + std::to_string(tMin) + ")");
    }
}

/// checkHitWindow for each of `n` rays' windows, the first faulty ray named.
void checkHitWindows(const char* query, const HitWindows& windows, std::size_t n) {
    if (windows.shared()) {
        checkHitWindow(query, windows.lowerAll, windows.upperAll);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double tMin = windows.tMin(i);
        const double tMax = windows.tMax(i);
        if (!(tMin <= tMax)) checkHitWindow(query, tMin, tMax, " of ray " + std::to_string(i));
    }
}

}  // namespace

template <class Put>
void KDTree::putFirstHits(const double* origins, const double* directions, std::size_t n,
                          const HitWindows& windows, bool withNormals, Put&& put) {
    checkHitWindows("firstHits", windows, n);
    if (const SurfaceBvh* bvh = surfaceBvh()) {
        forEachRayRange(n, [&](std::size_t begin, std::size_t end) {
            // A range's records on the stack, handed on while they are at hand.
            SurfaceHit hits[raysPerRange];
            Vector normals[raysPerRange];
            kdtree::firstHits(*bvh, origins + 3 * begin, directions + 3 * begin, end - begin, windows.from(begin),
                              hits, withNormals ? normals : nullptr);
            for (std::size_t i = begin; i < end; ++i) put(i, hits[i - begin], withNormals ? normals[i - begin] : noPoint);
        });
    } else {
        const CompactTree& compact = compactTree();
        forEachRay(n, [&](std::size_t i) {
            const SurfaceHit hit = firstHit(compact, geometryObjects, {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]},
                                            {directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]},
                                            windows.tMin(i), windows.tMax(i));
            put(i, hit, withNormals && hit.found() ? unitNormal(geometryObjects[hit.object]) : noPoint);
        });
    }
    logInfo("KDTree: firstHits finished for ", n, " rays");
}

void KDTree::firstHits(const double* origins, const double* directions, std::size_t n, double tMin, double tMax,
                       SurfaceHit* hits, Vector* normals) {
    firstHits(origins, directions, n, HitWindows{tMin, tMax}, hits, normals);
}

void KDTree::firstHits(const double* origins, const double* directions, std::size_t n, const HitWindows& windows,
                       SurfaceHit* hits, Vector* normals) {
    putFirstHits(origins, directions, n, windows, normals != nullptr,
                 [&](std::size_t i, const SurfaceHit& hit, const Vector& normal) {
                     hits[i] = hit;
                     if (normals != nullptr) normals[i] = normal;
                 });
}

void KDTree::firstHits(const double* origins, const double* directions, std::size_t n, const HitWindows& windows,
                       const FirstHitColumns& columns) {
    putFirstHits(origins, directions, n, windows, columns.normal != nullptr,
                 [&](std::size_t i, const SurfaceHit& hit, const Vector& normal) { columns.put(i, hit, normal); });
}

void KDTree::anyHits(const double* origins, const double* directions, std::size_t n, double tMin, double tMax,
                     bool* hit) {
    anyHits(origins, directions, n, HitWindows{tMin, tMax}, hit);
}

void KDTree::anyHits(const double* origins, const double* directions, std::size_t n, const HitWindows& windows,
                     bool* hit) {
    checkHitWindows("anyHits", windows, n);
    if (const SurfaceBvh* bvh = surfaceBvh()) {
        forEachRayRange(n, [&](std::size_t begin, std::size_t end) {
            kdtree::anyHits(*bvh, origins + 3 * begin, directions + 3 * begin, end - begin, windows.from(begin),
                            hit + begin);
        });
    } else {
        const CompactTree& compact = compactTree();
        forEachRay(n, [&](std::size_t i) {
            hit[i] = anyHit(compact, geometryObjects, {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]},
                            {directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]}, windows.tMin(i),
                            windows.tMax(i));
        });
    }
    logInfo("KDTree: anyHits finished for ", n, " rays");
}

HitLists KDTree::listHits(const double* origins, const double* directions, std::size_t n) {
    const CompactTree& compact = compactTreeBesideHierarchy();
    const SurfaceBvh* bvh = surfaceBvh();
    HitLists lists = bvh != nullptr ? listHitsBatch(compact, geometryObjects, origins, directions, n, bvh,
                                                    largeLeaves(), homeCells())
                                    : listHitsBatch(compact, geometryObjects, origins, directions, n);
    logInfo("KDTree: listHits finished for ", n, " rays");
    return lists;
}

void KDTree::closestPoints(const double* points, std::size_t n, SurfacePoint* closest) {
    // The nearest point depends on the triangles alone: the surface hierarchy finds it wherever
    // there is one, without building the k-d tree.
    if (const SurfaceBvh* bvh = surfaceBvh()) {
        forEachRay(n, [&](std::size_t i) {
            closest[i] = closestPoint(*bvh, {points[3 * i], points[3 * i + 1], points[3 * i + 2]});
        });
    } else {
        const CompactTree& compact = compactTree();
        forEachRay(n, [&](std::size_t i) {
            closest[i] = closestPoint(compact, geometryObjects, {points[3 * i], points[3 * i + 1], points[3 * i + 2]});
        });
    }
    logInfo("KDTree: closestPoints finished for ", n, " points");
}

// Distances are negative inside the mesh and positive outside. A distance of zero or infinity is
// returned unchanged, without an inside test.
void KDTree::signedDistances(const double* points, std::size_t n, double* distances) {
    const SurfaceBvh* surface = surfaceBvh();
    const bool closedMesh = isClosed();
    // The k-d form only where the hierarchy cannot serve: meshes it does not take, and the vote
    // of an open mesh's inside test.
    const SurfaceBvh* crossingBvh = closedMesh ? surface : nullptr;
    // Compact is null only when the hierarchy serves both the distance and the crossings. Without
    // a hierarchy crossingBvh is null as well, so the compact form is there for the closest point
    // search below.
    const CompactTree* compact = crossingBvh ? nullptr : &compactTree();
    forEachRay(n, [&](std::size_t i) {
        const Point point{points[3 * i], points[3 * i + 1], points[3 * i + 2]};
        const double distance =
            surface ? closestPoint(*surface, point).distance : closestPoint(*compact, geometryObjects, point).distance;
        // Only points off the surface (and near a mesh at all) take the inside test.
        const bool offSurface = distance > 0 && !std::isinf(distance);
        // offSurface stands first, so the inside test, which casts one or three rays, is skipped
        // where the sign does not matter.
        distances[i] =
            offSurface && insideByRays(compact, crossingBvh, geometryObjects, rootSplitParam->voxel, point, closedMesh)
                ? -distance
                : distance;
    });
    logInfo("KDTree: signedDistances finished for ", n, " points");
}

bool KDTree::isClosed() {
    // Worked out once and kept, which holds because the objects do not change after construction.
    closedOnce.call([this] { closed = isClosedSurface(geometryObjects); });
    return closed;
}

void KDTree::addPointHitsAlongLine(const std::shared_ptr<TreeNode>& root, const Point& origin,
                                   const Vector& direction, const Vector& inverseRay, IntersectionSet& intersections) {
    // A point counts when it lies within 0.1 of the ray's line, on either side of the origin,
    // so the leaves that can hold one are those whose grown cell meets the line anywhere; the
    // ray's own walk only reaches the cells of the half-line.
    InlineStack<std::pair<std::shared_ptr<TreeNode>, Box>, 128> pending;
    // A split node carries its own cell. If the root is a leaf, the cell comes from the root's
    // split parameters instead.
    pending.push({root, root->isSplit() ? static_cast<SplitNode&>(*root).voxel : rootSplitParam->voxel});
    while (!pending.empty()) {
        auto [node, cell] = pending.pop();
        // A child's cell lies within its parent's, so a cell the line misses rules out the whole
        // subtree.
        if (!lineReachesCell(cell, origin, inverseRay)) continue;
        if (node->isSplit()) {
            auto& split = static_cast<SplitNode&>(*node);
            // Cells are derived on the way down by cutting the parent's cell at its plane, so a
            // leaf's cell is known without asking the leaf for it.
            const auto [lesser, greater] = cell.splitBox(split.splitPlane);
            pending.push({split.getChildNode(0), lesser});
            pending.push({split.getChildNode(1), greater});
        } else {
            static_cast<LeafNode&>(*node).getPointIntersections(origin, direction, intersections);
        }
    }
}

KDTree& KDTree::prebuildTree(BuildProgress* progress) {
    logInfo("KDTree: prebuildTree called");
    // Independent subtrees are built at the same time; the nodes, their ids and planes are
    // those of a breadth-first build, only the order of the debug lines differs.
    buildSubtree(getRootNode(), [] { logDebug("KDTree: SplitNode encountered in prebuildTree"); }, progress);
    // The nodes all exist by now, so this only has the conversion left to do. That step is not
    // part of progress, which can already read as done while it runs.
    compactTree();
    logInfo("KDTree: prebuildTree finished");
    return *this;
}

// Returns a begin and end pair over the split planes. If the root is a leaf, splitRoot stays null
// and both iterators are empty and so equal.
std::pair<PlaneIterator, PlaneIterator> KDTree::planes() {
    std::shared_ptr<TreeNode> root = getRootNode();
    std::shared_ptr<SplitNode> splitRoot;
    if (root->isSplit()) splitRoot = std::static_pointer_cast<SplitNode>(root);
    return {PlaneIterator(std::move(splitRoot)), PlaneIterator()};
}

std::ostream& operator<<(std::ostream& os, const KDTree& tree) {
    std::string text;
    // Printing uses the published root, so writing a tree to a stream never builds it; a tree
    // without a root yet prints the line for an empty one.
    const std::shared_ptr<TreeNode> root = tree.publishedRoot();
    if (!root) {
        text = "KDTree rootNode is empty!";
    } else if (root->isSplit()) {
        static_cast<const SplitNode&>(*root).appendText(text);
    } else {
        text = root->toString();
    }
    return os << text;
}

PlaneIterator::PlaneIterator(std::shared_ptr<SplitNode> node) {
    // A null node leaves the queue empty, which is the state of the end iterator.
    if (node) queue.push_back(std::move(node));
}

// Two exhausted iterators are equal, and an exhausted one differs from one that still has nodes.
// Otherwise the front nodes are compared by identity, not by their planes.
bool PlaneIterator::operator==(const PlaneIterator& other) const {
    if (queue.empty() || other.queue.empty()) return queue.empty() == other.queue.empty();
    return queue.front() == other.queue.front();
}

// The iterator must not be at its end, where the queue has no front node.
PlaneIterator::value_type PlaneIterator::operator*() const {
    const SplitNode& node = *queue.front();
    return {node.splitPlane, node.voxel};
}

// Goes through the split nodes breadth-first, creating missing children as it advances. From a
// root whose two children are both split nodes it visits the root, child 0, child 1 and then the
// children of child 0. Leaves are left out, and advancing an exhausted iterator does nothing.
PlaneIterator& PlaneIterator::operator++() {
    if (queue.empty()) return *this;
    const std::shared_ptr<SplitNode> node = queue.front();
    for (int i = 0; i < 2; ++i) {
        std::shared_ptr<TreeNode> child = node->getChildNode(i);
        if (child->isSplit()) queue.push_back(std::static_pointer_cast<SplitNode>(child));
    }
    queue.pop_front();
    return *this;
}

}  // namespace kdtree
