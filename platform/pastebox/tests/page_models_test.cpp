/*
 * Follows paste data from a database row to finished HTML. The first tests turn rows into
 * PasteEntry and ViewTemplate, where sizes and times become text and missing values get defaults.
 * The RenderPage tests then fill those models in by hand, pair them with a PageFrame and search
 * the returned HTML for pieces that must or must not be there. The last test covers the error
 * results of loading and rendering.
 */
#include "page_models.hpp"

#include <gtest/gtest.h>

namespace pastebox {
namespace {

// The 59 seconds matter: a formatter that rounded to the minute would give 09:08 instead of 09:07.
const OffsetDateTime kCreated{2024, 3, 5, 9, 7, 59, 0, 0};
const OffsetDateTime kExpires{2024, 3, 12, 9, 7, 59, 0, 0};

Templates templates() {
  // ASSERT macros need a function returning void, so a load error is reported through EXPECT here.
  auto t = Templates::load(PASTEBOX_TEMPLATES);
  EXPECT_TRUE(t) << t.error().message;
  return std::move(*t);
}

TEST(PasteEntry, FromListRow) {
  PasteListRow full{"abc", "Notes", "C++", 1536, kCreated, kExpires};
  PasteEntry e = make_paste_entry(full);
  EXPECT_EQ(e.id, "abc");
  EXPECT_EQ(e.title, "Notes");
  EXPECT_EQ(e.language, "C++");
  EXPECT_EQ(e.size, "1.5 KB");
  EXPECT_EQ(e.created_at, "2024-03-05 09:07 UTC");
  EXPECT_EQ(e.expires_at, "2024-03-12 09:07 UTC");

  // A missing title or language is replaced by its default, but a missing expiry stays nullopt,
  // which leaves the wording to the template.
  PasteListRow bare{"xyz", std::nullopt, std::nullopt, 12, kCreated, std::nullopt};
  PasteEntry b = make_paste_entry(bare);
  EXPECT_EQ(b.title, kDefaultTitle);
  EXPECT_EQ(b.language, kDefaultLanguage);
  EXPECT_EQ(b.size, "12 B");
  EXPECT_EQ(b.expires_at, std::nullopt);
}

TEST(ViewTemplate, FromPasteKeepsContentUnchanged) {
  Paste p{"id1",        "sub-1", std::nullopt, "  <b>x</b>\n\ttab \n",
          std::nullopt, 18,      kCreated,     std::nullopt};
  // The model carries the content raw, markup and whitespace included; escaping happens once, in
  // render_page. The second argument ends up as is_owner.
  ViewTemplate v = make_view_template(p, true);
  EXPECT_EQ(v.content, p.content);
  EXPECT_EQ(v.title, kDefaultTitle);
  EXPECT_EQ(v.language, kDefaultLanguage);
  EXPECT_EQ(v.created_at, "2024-03-05 09:07 UTC");
  EXPECT_FALSE(v.expires_at);
  EXPECT_TRUE(v.is_owner);
}

TEST(RenderPage, OutsideTextIsEscaped) {
  Templates t = templates();
  // Holds the five characters that need escaping in HTML text and quoted attributes: <, >, &, and
  // both quotes.
  const std::string evil = "<script>alert('x')</script>&\"";
  const std::string escaped = "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&amp;&quot;";
  PageFrame frame{true, evil, "tok"};

  auto view = render_page(t, ViewTemplate{"id1", evil, evil, evil, "c", evil, false}, frame);
  ASSERT_TRUE(view) << view.error().message;
  // This also requires that the page's own markup has no bare <script> tag; adding one to a
  // template would fail these checks.
  EXPECT_EQ(view->find("<script>"), std::string::npos);
  // Matching from the opening to the closing tag shows that the content is escaped exactly once
  // and that the template adds no whitespace around it.
  EXPECT_NE(view->find("<pre id=\"paste-content\">" + escaped + "</pre>"), std::string::npos);

  auto my = render_page(t, MyTemplate{{PasteEntry{"i", evil, evil, "1 B", "c", evil}}}, frame);
  ASSERT_TRUE(my) << my.error().message;
  EXPECT_EQ(my->find("<script>"), std::string::npos);

  auto index = render_page(t, CreateTemplate{true, evil}, frame);
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->find("<script>"), std::string::npos);
}

TEST(RenderPage, FormsAndTheirTokensFollowTheModel) {
  Templates t = templates();
  const std::string token_field = "name=\"csrf_token\" value=\"tok-123\"";
  PageFrame signed_in{true, "Ann", "tok-123"};
  PageFrame visitor{false, std::nullopt, ""};
  ViewTemplate v{"id1", "T", "body", "L", "c", std::nullopt, false};

  // Being signed in is not enough for the delete form: the same frame is used for both renders,
  // and only is_owner changes.
  auto not_owner = render_page(t, v, signed_in);
  ASSERT_TRUE(not_owner);
  EXPECT_EQ(not_owner->find("/p/id1/delete"), std::string::npos);
  EXPECT_NE(not_owner->find("action=\"/logout\""), std::string::npos);

  v.is_owner = true;
  auto owner = render_page(t, v, signed_in);
  ASSERT_TRUE(owner);
  auto form = owner->find("action=\"/p/id1/delete\"");
  ASSERT_NE(form, std::string::npos);
  // The search starts at the delete form, so a token field earlier in the page cannot satisfy it.
  EXPECT_NE(owner->find(token_field, form), std::string::npos);

  auto index_in = render_page(t, CreateTemplate{true, "ann@example.org"}, signed_in);
  ASSERT_TRUE(index_in);
  auto create = index_in->find("action=\"/paste\"");
  ASSERT_NE(create, std::string::npos);
  EXPECT_NE(index_in->find(token_field, create), std::string::npos);
  EXPECT_NE(index_in->find("ann@example.org"), std::string::npos);

  auto index_out = render_page(t, CreateTemplate{false, std::nullopt}, visitor);
  ASSERT_TRUE(index_out);
  EXPECT_EQ(index_out->find("action=\"/paste\""), std::string::npos);
  EXPECT_EQ(index_out->find("csrf_token"), std::string::npos);
  EXPECT_NE(index_out->find("href=\"/login\""), std::string::npos);

  auto empty = render_page(t, MyTemplate{}, signed_in);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->find("paste-list"), std::string::npos);
  auto list =
      render_page(t,
                  MyTemplate{{PasteEntry{"a", "A", "L", "1 B", "c", std::nullopt},
                              PasteEntry{"b", "B", "L", "2 B", "c", "2024-03-12 09:07 UTC"}}},
                  signed_in);
  ASSERT_TRUE(list);
  // Entries must appear in the order of the model's list, so any sorting has to be done before
  // rendering.
  EXPECT_LT(list->find("href=\"/p/a\""), list->find("href=\"/p/b\""));
  EXPECT_NE(list->find("2024-03-12 09:07 UTC"), std::string::npos);
  // Comes from entry "a", which has no expiry.
  EXPECT_NE(list->find(">never<"), std::string::npos);
}

TEST(Templates, UnknownNameAndMissingFolderAreErrors) {
  Templates t = templates();
  EXPECT_FALSE(t.render("nope", kainjow::mustache::data{}));
  auto missing = Templates::load("/nonexistent/templates");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("/nonexistent/templates"), std::string::npos);
}

}  // namespace
}  // namespace pastebox
