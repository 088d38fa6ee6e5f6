// What one client may add to the broker's retained values (the broker's plugin).
#include "retain_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using telvane_broker::RetainBudget;

// Three names of 10 bytes each (topic "t/N" and 7 bytes of payload) fill a budget of 3 names or
// 30 bytes.
constexpr uint64_t kValue = 7;

TEST(RetainBudget, NewNamesAreKeptWithinTheWritersBudgetOnly) {
  RetainBudget budget(3, 1000);
  for (const char* name : {"t/1", "t/2", "t/3"}) EXPECT_TRUE(budget.Keep("a", name, kValue));
  EXPECT_FALSE(budget.Keep("a", "t/4", kValue)) << "a fourth name past a budget of three";
  EXPECT_TRUE(budget.Keep("b", "t/4", kValue)) << "another client's budget is its own";
  EXPECT_EQ(budget.Names("a"), 3u);
  EXPECT_EQ(budget.Names("b"), 1u);

  RetainBudget bytes(100, 30);
  for (const char* name : {"t/1", "t/2", "t/3"}) EXPECT_TRUE(bytes.Keep("a", name, kValue));
  EXPECT_FALSE(bytes.Keep("a", "t/4", 1)) << "names to spare, but the bytes are spent";
}

// A write over a kept value is always kept, so that a stop on an entry that exists is never
// refused, also from a client whose budget is spent; the value stays its creator's.
TEST(RetainBudget, AWriteOverAKeptValueIsAlwaysKeptAndChargedToItsCreator) {
  RetainBudget budget(1, 1000);
  ASSERT_TRUE(budget.Keep("sim", "sim/DS_CONTROL/mode/estop?", 5));
  ASSERT_TRUE(budget.Keep("flooder", "flood/1", kValue));
  ASSERT_FALSE(budget.Keep("flooder", "flood/2", kValue));
  EXPECT_TRUE(budget.Keep("flooder", "sim/DS_CONTROL/mode/estop?", 4));
  EXPECT_EQ(budget.Names("flooder"), 1u) << "taking another's value over would let two clients "
                                            "grow the values without bound";
  EXPECT_EQ(budget.Bytes("sim"), std::string("sim/DS_CONTROL/mode/estop?").size() + 4);
}

TEST(RetainBudget, ADeletionGivesItsCreatorTheRoomBack) {
  RetainBudget budget(2, 1000);
  ASSERT_TRUE(budget.Keep("a", "t/1", kValue));
  ASSERT_TRUE(budget.Keep("a", "t/2", kValue));
  ASSERT_FALSE(budget.Keep("a", "t/3", kValue));
  EXPECT_TRUE(budget.Keep("b", "t/1", 0)) << "anyone may delete a value";
  EXPECT_TRUE(budget.Keep("b", "t/9", 0)) << "a deletion of nothing is kept and costs nothing";
  EXPECT_EQ(budget.Names("b"), 0u);
  EXPECT_EQ(budget.Bytes("a"), 10u);
  EXPECT_TRUE(budget.Keep("a", "t/3", kValue));
  EXPECT_FALSE(budget.Keep("a", "t/4", kValue));
}

}  // namespace
