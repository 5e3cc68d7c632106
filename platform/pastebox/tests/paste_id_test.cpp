#include "paste_id.hpp"

#include <gtest/gtest.h>

namespace pastebox {
namespace {

TEST(PasteIds, MadeIdsHaveTheCheckedForm) {
  for (int i = 0; i < 500; ++i) {
    std::string id = new_paste_id();
    EXPECT_TRUE(is_paste_id(id)) << id;
  }
}

// Regression: any path segment went to the database as an id, so "/p/%FF/raw" ended in a
// failed query (500 and an error event) and "id%00junk" was cut to "id" on the way.
TEST(PasteIds, OnlyTheGeneratedFormIsAccepted) {
  const std::string good = "AAAAAAAAAAAAAAAAAAAAAw";
  EXPECT_TRUE(is_paste_id(good));
  for (std::string bad : {std::string(), std::string("\xFF"), good + std::string(1, '\0') + "junk",
                          good.substr(0, 21), good + "A", std::string("AAAAAAAAAAAAAAAAAAAAAB"),
                          std::string("AAAAAAAAAAAAAAAAAAAA=w"),
                          std::string("AAAAAAAAAAAAAAAAAAAA/w"), std::string("does-not-exist")})
    EXPECT_FALSE(is_paste_id(bad)) << bad;
}

}  // namespace
}  // namespace pastebox
