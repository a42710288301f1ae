#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "query/bvh_walk.h"
#include "query/ray_rows.h"

namespace kdtree {

/// The walk of walkSurfaceBvhInFloats for many rays at once, taken in turns: each ray in one of
/// `slots` places takes one step (a wide node's slab test, or a leaf) and hands over to the
/// next, so the box it goes to next, asked for ahead, arrives while the other rays work, rather
/// than one ray waiting for each of its loads in turn. A ray visits the same boxes, in the same
/// order, as walkSurfaceBvhInFloats<bounded, nearestFirst> on its own; only the interleaving
/// differs. With `nearestFirst` a node's entered children are visited nearest entry first;
/// without it in the order packWideChildren leaves them, for walks whose answer does not depend
/// on the order (every leaf along the ray, or any hit), which then wait less at each node.
///
/// A ray tests a leaf on arrival. Asking for its triangles' corners first and testing it on the
/// ray's next turn paid for first hits and occlusion while leaves held two blocks; with leaves
/// of one block the extra turn costs more than the wait it hides, on every walk.
///
/// `rays` supplies the rays and takes the answers:
///   void ray(std::size_t i, Point& origin, Vector& direction)   ray i of the n;
///   void alone(std::size_t i, const Point& origin, const Vector& direction)
///     answers ray i by itself: a ray this walk does not take (not finite, not moving, or out
///     of singlePrecisionWalkTakes' range), or any ray of an empty hierarchy;
///   double begin(unsigned slot, std::size_t i, const Point& origin, const Vector& direction)
///     begins ray i in `slot` and returns its limit;
///   bool visit(unsigned slot, const TriangleBlock* blocks, unsigned count, double& limit)
///     tests a leaf for the ray in `slot`, may lower `limit`, and returns true to end its walk;
///   void finish(unsigned slot)   the ray in `slot` is done.
/// Allocates nothing.
template <unsigned slots, bool bounded, bool nearestFirst, class Rays>
[[gnu::always_inline]] inline void walkRaysInTurns(const SurfaceBvh& bvh, std::size_t n, Rays& rays) {
    struct Walk {
        Point origin;
        Vector direction;
        double limit;
        FloatSlabRay ray;
        float keyBound;
        WidePending at;
        unsigned size;
        bool busy;
        WidePending stack[wideStackSize];
    };
    const WideBvhNode* nodes = bvh.wideNodes.data();
    const TriangleBlock* blocks = bvh.blocks.data();
    Walk walks[slots];
    std::size_t next = 0;
    // Starts the next ray that takes this walk in `slot`; false when none is left.
    const auto load = [&](unsigned slot) __attribute__((always_inline)) {
        Walk& w = walks[slot];
        for (; next < n; ++next) {
            rays.ray(next, w.origin, w.direction);
            if (bvh.wideRoot == SurfaceBvh::noChild || !movingFiniteRay(w.origin, w.direction) ||
                !singlePrecisionWalkTakes(bvh, w.origin, w.direction)) {
                rays.alone(next, w.origin, w.direction);
                continue;
            }
            w.limit = rays.begin(slot, next, w.origin, w.direction);
            ++next;
            w.ray = floatSlabRay(bvh, w.origin, w.direction);
            w.keyBound = bounded ? floatEntryBound(w.limit) : 0.0f;
            w.at = {bvh.wideRoot, 0};
            w.size = 0;
            w.busy = true;
            prefetchWideChild(bvh, w.at.ref);
            return true;
        }
        w.busy = false;
        return false;
    };
    // One step of the ray in `slot`: up to the next box it has asked for ahead. False when its
    // walk is over.
    const auto step = [&](unsigned slot) __attribute__((always_inline)) {
        Walk& w = walks[slot];
        // In node order: takes the next box from the stack that may hold a hit before those
        // found so far, asks for it and hands over. (Nearest first, skipping a box on the
        // stack as it comes instead of at the next turn, and waiting a turn for the box after
        // a node the ray enters no child of, both took longer: 1.01 to 1.04 times.)
        const auto popNext = [&]() __attribute__((always_inline)) {
            while (w.size != 0) {
                w.at = w.stack[--w.size];
                if (!bounded || !(w.at.key > w.keyBound)) {
                    prefetchWideChild(bvh, w.at.ref);
                    return true;
                }
            }
            return false;
        };
        for (;;) {
            if (bounded && w.at.key > w.keyBound) {
                // Nothing in this box can come before the hits already found.
            } else if (SurfaceBvh::isLeaf(w.at.ref)) {
                if (rays.visit(slot, blocks + SurfaceBvh::firstBlock(w.at.ref), SurfaceBvh::blockCount(w.at.ref),
                               w.limit)) {
                    return false;
                }
                if (bounded) w.keyBound = floatEntryBound(w.limit);
                if (!nearestFirst) return popNext();
                if (w.size == 0) return false;
                w.at = w.stack[--w.size];
                prefetchWideChild(bvh, w.at.ref);
                return true;
            } else {
                const WideEntries entries = enterWideNode<bounded>(nodes[w.at.ref], w.ray, w.keyBound);
                if (entries.mask != 0) {
                    w.at = nearestFirst ? takeWideChildren<true>(bvh, nodes[w.at.ref], entries, w.stack, w.size)
                                        : packWideChildren(nodes[w.at.ref], entries, w.stack, w.size);
                    prefetchWideChild(bvh, w.at.ref);
                    return true;
                }
                // A node the ray enters no child of: in node order the box from the stack is
                // asked for and waited for by a turn of the other rays (taken at once, it was
                // the walk's longest wait); nearest first it is taken at once.
                if (!nearestFirst) return popNext();
            }
            if (w.size == 0) return false;
            w.at = w.stack[--w.size];
        }
    };

    unsigned busy = 0;
    for (unsigned slot = 0; slot < slots; ++slot) busy += load(slot) ? 1 : 0;
    while (busy != 0) {
        for (unsigned slot = 0; slot < slots; ++slot) {
            if (!walks[slot].busy || step(slot)) continue;
            rays.finish(slot);
            if (!load(slot)) --busy;
        }
    }
}

}  // namespace kdtree
