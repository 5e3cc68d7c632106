/*
 * Checks routing, form decoding, cookies and ready-made responses as plain function calls, with no
 * socket involved. The routing tests share one table whose handlers answer with their own tag and
 * the captured id, so a body shows both which route won and what it captured. Router::match gives
 * either a RouteMatch or a bare status, and the tests check which one is held before reading it.
 * The other tests pass literal bodies and headers to the parsing and formatting functions and
 * compare the results.
 */
#include "web/http_router.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

Router routes() {
  Router r;
  auto tag = [](std::string name) {
    // Captures the name by copy because the handler outlives this call to tag. A route without
    // {id} leaves nothing after the colon, hence "index:".
    return [name](const Request&, const PathParams& p) {
      return Response::text(200, name + ":" + p.get("id"));
    };
  };
  r.add(Method::get, "/", Execution::io_thread, tag("index"));
  r.add(Method::post, "/paste", Execution::worker, tag("create"));
  r.add(Method::get, "/p/{id}", Execution::worker, tag("view"));
  r.add(Method::get, "/p/{id}/raw", Execution::worker, tag("raw"));
  r.add(Method::post, "/p/{id}/delete", Execution::worker, tag("delete"));
  return r;
}

TEST(Router, MatchesPatternsAndAnswersStatusesOtherwise) {
  Router r = routes();
  // HEAD lands on the GET route. A path that fits only under another method gives 405, as GET on
  // "/p/abc/delete" does; a path that fits no pattern gives 404.
  struct Case {
    Method method;
    const char* path;
    const char* body;  // the matched handler's answer, or nothing
    unsigned status;   // when nothing matched
  } cases[] = {
      {Method::get, "/", "index:", 0},
      {Method::head, "/", "index:", 0},
      {Method::post, "/paste", "create:", 0},
      {Method::get, "/p/abc", "view:abc", 0},
      {Method::get, "/p/a%20b", "view:a b", 0},
      {Method::get, "/p/abc/raw", "raw:abc", 0},
      {Method::post, "/p/abc/delete", "delete:abc", 0},
      {Method::get, "/p/abc/delete", nullptr, 405},
      {Method::post, "/p/abc", nullptr, 405},
      {Method::other, "/", nullptr, 405},
      {Method::get, "/p/", nullptr, 404},       // an empty parameter fits nothing
      {Method::get, "/p/abc/", nullptr, 404},   // trailing slash
      {Method::get, "/p/a%2Fb", nullptr, 404},  // a decoded '/' may not hide in a segment
      {Method::get, "/p/%zz", nullptr, 404},
      {Method::get, "/nowhere", nullptr, 404},
      {Method::get, "", nullptr, 404},
      {Method::get, "p/abc", nullptr, 404},
  };
  for (const auto& c : cases) {
    auto found = r.match(c.method, c.path);
    if (c.body) {
      // Stops the test here on a mismatch, since std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<RouteMatch>(found)) << c.path;
      const auto& m = std::get<RouteMatch>(found);
      EXPECT_EQ(m.route->handler(Request{}, m.params).body, c.body) << c.path;
    } else {
      ASSERT_TRUE(std::holds_alternative<unsigned>(found)) << c.path;
      EXPECT_EQ(std::get<unsigned>(found), c.status) << c.path;
    }
  }
}

// Regression: "%00" went through into path parameters and form values, and libpq, which takes
// C strings, cut "victim%00attacker" to "victim".
TEST(Router, NulInAPathParameterOrFormValueIsRefused) {
  Router r = routes();
  for (const char* path : {"/p/abc%00junk", "/p/%00", "/p/abc%00/raw"}) {
    auto found = r.match(Method::get, path);
    ASSERT_TRUE(std::holds_alternative<unsigned>(found)) << path;
    EXPECT_EQ(std::get<unsigned>(found), 404u) << path;
  }
  // One bad field, whether in a name, a value or a later pair, refuses the whole body.
  for (const char* body : {"content=a%00b", "a%00b=1", "x=1&content=%00"})
    EXPECT_FALSE(parse_form(body)) << body;
}

TEST(Forms, DecodesUrlEncodedBodies) {
  // Splitting comes before decoding: in "c=%2B%26%3D%25&d=" the escaped '&' and '=' stay inside
  // the value of c, and only the bare '&' starts a new field.
  struct Case {
    const char* body;
    FormFields fields;
  } cases[] = {
      {"", {}},
      {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
      {"c=%2B%26%3D%25&d=", {{"c", "+&=%"}, {"d", ""}}},
      {"flag&&e=%C3%A9", {{"flag", ""}, {"e", "\xC3\xA9"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"k%20ey=v", {{"k ey", "v"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_form(c.body);
    ASSERT_TRUE(parsed) << c.body;
    EXPECT_EQ(*parsed, c.fields) << c.body;
  }
  for (const char* bad : {"a=%", "a=%4", "a=%zz", "%g0=1", "a=1&b=%0"}) {
    auto parsed = parse_form(bad);
    EXPECT_FALSE(parsed) << bad;
  }
  // The first of several equal names wins.
  EXPECT_EQ(form_value(*parse_form("a=1&a=2"), "a"), "1");
  EXPECT_EQ(form_value(*parse_form("a=1"), "b"), std::nullopt);
}

TEST(Cookies, ReadsTheNamedCookieFromAnyCookieHeader) {
  Request r;
  r.headers = {{"cookie", "other=1; pastebox_session=abc;x=y"},
               {"cookie", "late=\"quoted\""},
               {"x-cookie", "fake=1"}};
  // Names must match in full, so "pastebox" does not find "pastebox_session". Later cookie headers
  // are searched too, and surrounding quotes are dropped.
  EXPECT_EQ(cookie_value(r, "pastebox_session"), "abc");
  EXPECT_EQ(cookie_value(r, "x"), "y");
  EXPECT_EQ(cookie_value(r, "late"), "quoted");
  EXPECT_EQ(cookie_value(r, "fake"), std::nullopt);
  EXPECT_EQ(cookie_value(r, "pastebox"), std::nullopt);
  EXPECT_EQ(cookie_value(Request{}, "x"), std::nullopt);
}

TEST(Cookies, SetCookieIsHttpOnlyAndLaxAndSecureOnRequest) {
  EXPECT_EQ(set_cookie("s", "v", {}), "s=v; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(set_cookie("s", "v", {true, 60}),
            "s=v; Path=/; HttpOnly; SameSite=Lax; Max-Age=60; Secure");
  // An age of 0 is still written, unlike an absent one, and makes the browser drop the cookie.
  EXPECT_EQ(set_cookie("s", "", {false, 0}), "s=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

TEST(Responses, RawTextIsNeverSniffed) {
  Response r = Response::text(200, "<html>");
  // Borrows the request's header lookup to read the response's headers.
  Request as_request;
  as_request.headers = r.headers;
  EXPECT_EQ(as_request.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(as_request.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(Response::redirect("/my").status, 303u);
}

}  // namespace
}  // namespace web
