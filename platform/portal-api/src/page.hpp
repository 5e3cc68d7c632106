// The page for people at "/": a Mustache template (HTML-escaped values) and the script and
// style sheet it loads, which call the JSON API.
#pragma once

#include <expected>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <string>

namespace portal {

struct PageError {
  std::string message;  // names the file
};

class Page {
 public:
  // index.mustache, portal.js and portal.css from `folder`.
  static std::expected<Page, PageError> load(const std::filesystem::path& folder);

  // The page; values are HTML-escaped. Thread-safe.
  std::expected<std::string, PageError> render(const kainjow::mustache::data& data) const;

  const std::string& script() const { return script_; }
  const std::string& style() const { return style_; }

 private:
  std::string template_;
  std::string script_;
  std::string style_;
};

}  // namespace portal
