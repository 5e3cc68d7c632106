// The page templates: Mustache files read once at start-up, rendered with HTML escaping.
#pragma once

#include <expected>
#include <filesystem>
#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace pastebox {

struct TemplateError {
  std::string message;  // names the file and what was wrong
};

// Every `*.mustache` file of a folder, by file stem ("view" for view.mustache). Partials
// ({{> head}}) name other templates of the same folder and are expanded when loading.
// Rendering is thread-safe.
class Templates {
 public:
  static std::expected<Templates, TemplateError> load(const std::filesystem::path& folder);

  // Renders template `name` with `data`; values are HTML-escaped unless written with triple
  // braces, which our templates never use for outside text. An unknown name is an error.
  std::expected<std::string, TemplateError> render(std::string_view name,
                                                   const kainjow::mustache::data& data) const;

 private:
  struct Store;
  explicit Templates(std::shared_ptr<Store> store);
  std::shared_ptr<Store> store_;
};

}  // namespace pastebox
