/*
 * Builds a one-triangle tree and counts one ray's hits.
 */
#include <gtest/gtest.h>
#include "tree/kdtree.h"
// The ray hits inside: 0.25 + 0.25 < 1.
TEST(Smoke, Builds) {
  kdtree::KDTree t({{0,0,0},{1,0,0},{0,1,0}}, {{0,1,2}});
  EXPECT_EQ(t.countIntersections({0.25,0.25,1},{0,0,-1}), 1u);
}
