#include "base/text_set.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quorin {
namespace {

TEST(TextSet, InsertAndContains) {
  TextSet set(2);
  EXPECT_FALSE(set.Contains("web"));
  EXPECT_TRUE(set.Insert("web"));
  EXPECT_FALSE(set.Insert("web"));
  EXPECT_TRUE(set.Contains("web"));
  // Exact bytes: no case folding, no trimming; the empty text is a text.
  EXPECT_FALSE(set.Contains("Web"));
  EXPECT_FALSE(set.Contains("web "));
  EXPECT_FALSE(set.Contains(""));
  EXPECT_TRUE(set.Insert(""));
  EXPECT_TRUE(set.Contains(""));
  EXPECT_TRUE(set.Insert(std::string("a\0b", 3)));
  EXPECT_FALSE(set.Contains("a"));
  EXPECT_EQ(set.size(), 3u);
}

// Far more entries than announced, with many that share a prefix or a
// length: the set agrees with std::set throughout its growth.
TEST(TextSet, AgreesWithOrderedSetBeyondItsSize) {
  TextSet set(4);
  std::set<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    // Appended, not "t" + ...: GCC 12 at -O3 takes the prepend for an
    // overlapping copy (a false -Wrestrict).
    std::string s = "t";
    s.append(std::to_string(i % 7001)).append(i % 3 ? "" : "_");
    EXPECT_EQ(set.Insert(s), want.insert(s).second) << s;
  }
  EXPECT_EQ(set.size(), want.size());
  for (int i = 0; i < 8000; ++i) {
    std::string s = "t";
    s.append(std::to_string(i));
    EXPECT_EQ(set.Contains(s), want.count(s) == 1) << s;
    EXPECT_EQ(set.Contains(s + "_"), want.count(s + "_") == 1) << s;
  }
}

}  // namespace
}  // namespace quorin
