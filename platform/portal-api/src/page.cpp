// The page's files, read once at start-up.
#include "page.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace portal {

namespace {

std::expected<std::string, PageError> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A failed open leaves `in` in a failed state, which is noticed here after the copy. An empty
  // file sets the fail bit on `text` instead, so it loads as an empty string.
  if (!in) return std::unexpected(PageError{fmt::format("cannot read '{}'", path.string())});
  return text.str();
}

}  // namespace

std::expected<Page, PageError> Page::load(const std::filesystem::path& folder) {
  Page page;
  auto tmpl = read_file(folder / "index.mustache");
  if (!tmpl) return std::unexpected(tmpl.error());
  // Parsed only to check the syntax: a broken template makes the load fail here, not the first
  // page view. The result is dropped, and render() parses the stored text again.
  kainjow::mustache::mustache parsed(*tmpl);
  if (!parsed.is_valid())
    return std::unexpected(PageError{
        fmt::format("'{}': {}", (folder / "index.mustache").string(), parsed.error_message())});
  auto script = read_file(folder / "portal.js");
  if (!script) return std::unexpected(script.error());
  auto style = read_file(folder / "portal.css");
  if (!style) return std::unexpected(style.error());
  page.template_ = std::move(*tmpl);
  page.script_ = std::move(*script);
  page.style_ = std::move(*style);
  return page;
}

std::expected<std::string, PageError> Page::render(const kainjow::mustache::data& data) const {
  // A parsed template renders through non-const members: parse a fresh one per page (the
  // template is small).
  kainjow::mustache::mustache tmpl(template_);
  std::string html = tmpl.render(data);
  // Asked after rendering, so that errors met while rendering are reported along with parse
  // errors.
  if (!tmpl.is_valid()) return std::unexpected(PageError{tmpl.error_message()});
  return html;
}

}  // namespace portal
