/*
 * Checks how submitted form fields become a create form, and the UTF-8 test behind text checks. A
 * good form yields the values; a bad one yields an error string that must name the offending
 * field.
 */
#include "records.hpp"

#include <gtest/gtest.h>

namespace pastebox {
namespace {

TEST(CreateForm, ReadsTheFieldsItKnows) {
  auto form = read_create_form(
      {{"csrf_token", "t"}, {"title", "Notes"}, {"content", " body \n"}, {"language", "C++"}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->title, "Notes");
  EXPECT_EQ(form->content, " body \n");  // kept exactly
  EXPECT_EQ(form->language, "C++");

  // A title of spaces alone counts as not given, whereas content keeps its surrounding whitespace.
  auto blank = read_create_form({{"title", "  "}, {"content", "x"}, {"language", ""}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->title, std::nullopt);
  EXPECT_EQ(blank->language, std::nullopt);
}

TEST(CreateForm, RefusesWhatTheDatabaseCannotStoreOrTheFormForbids) {
  struct Case {
    FormFields fields;
    const char* named;
  } cases[] = {
      {{{"title", "t"}}, "content"},
      {{{"content", ""}}, "content"},
      {{{"content", "a"}, {"content", "b"}}, "content"},
      {{{"content", std::string("a\0b", 3)}}, "content"},
      {{{"content", "\xff"}}, "content"},
      {{{"content", "x"}, {"title", "\xc3"}}, "title"},
      {{{"content", "x"}, {"language", std::string(201, 'l')}}, "language"},
  };
  for (const auto& c : cases) {
    auto form = read_create_form(c.fields);
    ASSERT_FALSE(form) << c.named;
    EXPECT_NE(form.error().find(c.named), std::string::npos) << form.error();
  }
}

TEST(Utf8, ValidAndInvalidSequences) {
  for (const char* ok :
       {"", "plain", "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x98\x80", "\xef\xbf\xbf"})
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  // One bad sequence refuses the whole text, even after good characters, as the last row shows.
  for (const char* bad : {"\x80", "\xc0\xaf", "\xc3", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "a\xe2\x9c"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace pastebox
