// Outside input of the service's readers: form bodies and queries, the creation form, cookie
// headers, request paths, and date-time texts. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "date_time.hpp"
#include "encoding/percent.hpp"
#include "records.hpp"
#include "web/http_router.hpp"

using namespace pastebox;
using namespace web;

// Feeds the bytes after the first to one of four readers, chosen by the first byte modulo 4, and
// traps when an accepted result breaks a rule. Refused input is a normal outcome, and empty input
// has no byte to choose with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto fields = parse_form(text);
      if (fields) {
        auto form = read_create_form(*fields);
        // A form that is accepted must hold content that is neither empty nor invalid UTF-8.
        if (form && (form->content.empty() || !is_valid_utf8(form->content))) __builtin_trap();
      }
      break;
    }
    case 1: {
      Request r;
      r.headers = {{"cookie", std::string(text)}};
      (void)cookie_value(r, "pastebox_session");
      break;
    }
    case 2: {
      // Static, so the routes are built once and not for each input.
      static const Router router = [] {
        Router r;
        auto none = [](const Request&, const PathParams&) { return Response{}; };
        r.add(Method::get, "/p/{id}", Execution::worker, none);
        r.add(Method::get, "/p/{id}/raw", Execution::worker, none);
        r.add(Method::post, "/p/{id}/delete", Execution::worker, none);
        return r;
      }();
      (void)router.match(Method::get, text);
      auto decoded = encoding::percent_decode(text, encoding::Plus::space);
      // Decoding can only shorten: "%41" is three bytes and becomes one.
      if (decoded && decoded->size() > text.size()) __builtin_trap();
      break;
    }
    default: {
      auto t = parse_timestamptz(text);
      if (t && (t->month < 1 || t->month > 12)) __builtin_trap();
      break;
    }
  }
  return 0;
}
