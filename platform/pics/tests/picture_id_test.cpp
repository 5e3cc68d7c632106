// Picture ids and the only keys made from them.
#include "picture_id.hpp"

#include <gtest/gtest.h>

#include <set>

namespace pics {
namespace {

TEST(PictureId, NewIdsHave128RandomBitsInTheKeyForm) {
  std::set<std::string> seen;
  // An id is exactly 32 lower-case hexadecimal digits, and both keys must wrap it unchanged.
  for (int i = 0; i < 1000; ++i) {
    auto id = new_picture_id();
    ASSERT_TRUE(is_picture_id(id)) << id;
    EXPECT_EQ(picture_key(id), "pictures/" + id);
    EXPECT_EQ(thumbnail_key(id), "thumbnails/" + id + ".jpg");
    seen.insert(id);
  }
  // The set drops duplicates, so a size below 1000 means that some id came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(PictureId, OutsideTextNeverBecomesAKey) {
  // The last four entries are 32 bytes long, as an id is, so their characters alone must get them
  // refused. The explicit length keeps the NUL entry whole; without it the view would end after 16
  // digits.
  const std::string_view refused[] = {
      "",
      "0123456789abcdef0123456789abcde",    // 31 digits
      "0123456789abcdef0123456789abcdef0",  // 33
      "0123456789ABCDEF0123456789ABCDEF",   // upper case
      "../../../../etc/passwd0123456789a",
      "/123456789abcdef0123456789abcdef",
      "0123456789abcdef0123456789abcde/",
      "0123456789abcdef0123456789abcd..",
      std::string_view("0123456789abcdef\0"
                       "123456789abcde",
                       32),
  };
  for (auto text : refused) {
    EXPECT_FALSE(is_picture_id(text)) << text;
    EXPECT_FALSE(picture_key(text)) << text;
    EXPECT_FALSE(thumbnail_key(text)) << text;
  }
}

}  // namespace
}  // namespace pics
