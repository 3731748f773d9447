// The flipped rectangle intersection (Y growing upwards): overlaps, touching edges,
// containment and disjoint rectangles.
#include "app/Geometry.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  RECT a;
  RECT b;
  bool intersects;
  RECT common;
};

TEST(GeometryTest, IntersectRectFlipped) {
  const Case cases[] = {
      {{0, 10, 10, 0}, {5, 15, 15, 5}, true, {5, 10, 10, 5}},      // overlap
      {{0, 10, 10, 0}, {10, 10, 20, 0}, false, {}},                // touching in X
      {{0, 10, 10, 0}, {0, 20, 10, 10}, false, {}},                // touching in Y
      {{0, 10, 10, 0}, {2, 8, 4, 6}, true, {2, 8, 4, 6}},          // inside
      {{0, 10, 10, 0}, {20, 10, 30, 0}, false, {}},                // apart
      {{-50, -10, -20, -40}, {-30, 0, 0, -20}, true, {-30, -10, -20, -20}},
  };
  for (const Case& c : cases) {
    RECT out{1, 1, 1, 1};
    EXPECT_EQ(IntersectRectFlipped(c.a, c.b, out), c.intersects);
    EXPECT_EQ(out, c.common);
    EXPECT_EQ(RectsIntersectFlipped(c.b, c.a), c.intersects);
  }
}

}  // namespace
