/*
 * Tests for FlatMap. Built from a list of pairs, it sorts by key and keeps the later value of any
 * repeated key. A randomized run compares that rule with std::map assigned in the same order.
 * Lookups, the insertion calls and equality are checked on small maps.
 */
#include "marrowvale/common/flat_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using marrowvale::common::FlatMap;

namespace {

using Map = FlatMap<int, std::string>;
using Entries = std::vector<std::pair<int, std::string>>;

// Iteration yields entries in ascending key order, so this vector is the map's whole sorted
// contents and compares with one equality.
Entries contents(const Map& m) {
  return {m.begin(), m.end()};
}

struct BuildCase {
  const char* name;
  Entries given;     // in stored order
  Entries expected;  // ascending keys, the later of a repeated key kept
};

}  // namespace

TEST(FlatMap, BuildsSortedWithTheLaterOfARepeatedKey) {
  // In "three of one key", key 3 arrives as x, y, then w, and only w survives beside 0.
  const BuildCase cases[] = {
      {"empty", {}, {}},
      {"ascending", {{1, "a"}, {2, "b"}, {9, "c"}}, {{1, "a"}, {2, "b"}, {9, "c"}}},
      {"descending", {{9, "c"}, {2, "b"}, {-1, "a"}}, {{-1, "a"}, {2, "b"}, {9, "c"}}},
      {"repeat adjacent", {{1, "old"}, {1, "new"}}, {{1, "new"}}},
      {"repeat apart",
       {{5, "old"}, {2, "b"}, {5, "new"}, {1, "a"}},
       {{1, "a"}, {2, "b"}, {5, "new"}}},
      {"three of one key", {{3, "x"}, {3, "y"}, {0, "z"}, {3, "w"}}, {{0, "z"}, {3, "w"}}},
      {"repeat after ascending run",
       {{1, "a"}, {2, "b"}, {3, "c"}, {2, "B"}},
       {{1, "a"}, {2, "B"}, {3, "c"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contents(Map(c.given)), c.expected) << c.name;
  }
  // The initializer list follows the same rule.
  EXPECT_EQ(contents(Map{{4, "old"}, {2, "b"}, {4, "new"}}), (Entries{{2, "b"}, {4, "new"}}));
}

TEST(FlatMap, BuildMatchesAnOrderedMapAssignedInStoredOrder) {
  // Many repeats of few keys, in random order: each key keeps its last value.
  std::mt19937 rng(7);
  Entries given;
  std::map<int, std::string> model;
  for (int i = 0; i < 500; ++i) {
    // rng() % 97 gives 0 to 96, and subtracting 40 gives keys -40 to 56. 500 draws over 97 keys
    // repeat each key several times.
    const int key = static_cast<int>(rng() % 97) - 40;
    given.emplace_back(key, std::to_string(i));
    // Assignment through operator[] keeps the last value per key, which is the build rule under
    // test.
    model[key] = std::to_string(i);
  }
  EXPECT_EQ(contents(Map(given)), (Entries{model.begin(), model.end()}));
}

TEST(FlatMap, LooksUpPresentAndMissingKeys) {
  Map m{{10, "ten"}, {-3, "minus three"}, {7, "seven"}};
  EXPECT_EQ(m.at(-3), "minus three");
  EXPECT_EQ(m.find(7)->second, "seven");
  EXPECT_TRUE(m.contains(10));
  EXPECT_EQ(m.count(10), 1u);
  // The missing keys sit below the smallest key (-4 below -3), between keys (0 and 8), and above
  // the largest (11 above 10).
  for (int missing : {-4, 0, 8, 11}) {
    EXPECT_EQ(m.find(missing), m.end()) << missing;
    EXPECT_FALSE(m.contains(missing)) << missing;
    EXPECT_EQ(m.count(missing), 0u) << missing;
    EXPECT_THROW((void)std::as_const(m).at(missing), std::out_of_range) << missing;
  }
  EXPECT_TRUE(Map{}.empty());
  EXPECT_EQ(Map{}.find(0), Map{}.end());
}

TEST(FlatMap, InsertsKeepingKeysSortedAndUnique) {
  Map m;
  EXPECT_TRUE(m.emplace(5, "five").second);
  EXPECT_TRUE(m.try_emplace(1, "one").second);
  // Inserting a present key keeps the value; assigning replaces it.
  EXPECT_FALSE(m.emplace(5, "FIVE").second);
  EXPECT_FALSE(m.insert({1, "ONE"}).second);
  EXPECT_FALSE(m.insert_or_assign(1, "uno").second);
  EXPECT_TRUE(m.insert_or_assign(3, "three").second);
  // operator[] on the absent key 0 inserts an empty string, which += then extends.
  m[0] += "zero";
  EXPECT_EQ(contents(m), (Entries{{0, "zero"}, {1, "uno"}, {3, "three"}, {5, "five"}}));
}

TEST(FlatMap, EqualityIgnoresHowTheMapWasBuilt) {
  const Map built(Entries{{3, "c"}, {1, "a"}, {2, "b"}});
  Map inserted;
  inserted.emplace(2, "b");
  inserted.emplace(3, "c");
  inserted.emplace(1, "a");
  EXPECT_EQ(built, inserted);
  // The repeated key 2 keeps its later value "b", so this equals the built map.
  EXPECT_EQ(built, (Map{{1, "a"}, {2, "x"}, {3, "c"}, {2, "b"}}));
  EXPECT_NE(built, (Map{{1, "a"}, {2, "b"}, {3, "C"}}));  // a value differs
  EXPECT_NE(built, (Map{{1, "a"}, {2, "b"}, {4, "c"}}));  // a key differs
  EXPECT_NE(built, (Map{{1, "a"}, {2, "b"}}));            // an entry fewer
}
