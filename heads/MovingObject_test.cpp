#include "heads/MovingObject.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bool AllZeroBut(const POSITIONSTRUCT& p, int32_t x, int32_t y) {
  POSITIONSTRUCT expected;
  expected.x = x;
  expected.y = y;
  return std::memcmp(&p, &expected, sizeof p) == 0;
}

POSITIONSTRUCT Filled(int32_t base) {
  POSITIONSTRUCT p(base + 1, base + 2);
  p.mode = base;
  p.positionId = base + 3;
  for (int i = 0; i < 12; ++i) p.words[i] = base + 10 + i;
  std::snprintf(p.text, sizeof p.text, "record %d", base);
  p.words2[0] = base + 30;
  p.words2[1] = base + 31;
  p.speedY = base + 40;
  p.speedX = base + 41;
  return p;
}

TEST(PositionRecordTest, DefaultsAndTheXYForm) {
  POSITIONSTRUCT p;
  EXPECT_EQ(p.positionId, 99);
  EXPECT_TRUE(AllZeroBut(p, 0, 0));
  POSITIONSTRUCT q(-1500, 2500);
  EXPECT_EQ(q.positionId, 99);
  EXPECT_TRUE(AllZeroBut(q, -1500, 2500));
  q = Filled(100);
  EXPECT_EQ(std::memcmp(&q, &static_cast<const POSITIONSTRUCT&>(Filled(100)), sizeof q), 0);
}

TEST(MovingObjectTest, StoringKeepsWordsFiveAndSixOfTheTarget) {
  MovingObject object(ObjectRect{-10, 20, 30, -40});
  object.lastPosition.words[0] = 7;
  object.lastPosition.words[1] = 8;
  object.requestedPosition.words[0] = -7;
  object.requestedPosition.words[1] = -8;
  const POSITIONSTRUCT source = Filled(1000);
  object.StoreLastPosition(source);
  object.StoreRequestedPosition(source);
  for (const POSITIONSTRUCT* stored : {&object.lastPosition, &object.requestedPosition}) {
    POSITIONSTRUCT expected = source;
    expected.words[0] = stored->words[0];
    expected.words[1] = stored->words[1];
    EXPECT_EQ(std::memcmp(stored, &expected, sizeof expected), 0);
    EXPECT_STREQ(stored->text, "record 1000");
    EXPECT_EQ(stored->words[2], 1012);
  }
  EXPECT_EQ(object.lastPosition.words[0], 7);
  EXPECT_EQ(object.lastPosition.words[1], 8);
  EXPECT_EQ(object.requestedPosition.words[0], -7);
  EXPECT_EQ(object.requestedPosition.words[1], -8);
  EXPECT_TRUE(AllZeroBut(object.currentPosition, 0, 0));
}

TEST(MovingObjectTest, NumbersCountEveryObjectOfTheProcess) {
  const int32_t before = MovingObject::ObjectsConstructed();
  MovingObject first(ObjectRect{});
  {
    MovingObject gone(ObjectRect{});
    EXPECT_EQ(gone.GetObjectNumber(), before + 1);
  }
  MovingObject third(ObjectRect{0, 5, 5, 0});
  EXPECT_EQ(first.GetObjectNumber(), before);
  EXPECT_EQ(third.GetObjectNumber(), before + 2);  // numbers are never given again
  EXPECT_EQ(MovingObject::ObjectsConstructed(), before + 3);
  EXPECT_EQ(third.GetSize(), (ObjectRect{0, 5, 5, 0}));
}

TEST(MovingObjectTest, TheJudgingHooksLetEveryMovePass) {
  MovingObject object(ObjectRect{});
  JudgingInterface& hooks = object;
  hooks.JudgingHook0(1);
  hooks.JudgingHook1(2);
  hooks.JudgingHook2(3);
  EXPECT_TRUE(hooks.JudgingHook3(4));
  EXPECT_TRUE(hooks.JudgingHook4(5));
}

}  // namespace
