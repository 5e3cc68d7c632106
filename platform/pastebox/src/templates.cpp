// Template files and thread-safe rendering.
#include "templates.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace pastebox {

namespace mustache = kainjow::mustache;

// A parsed template renders through non-const members, so each render borrows a parsed copy
// from a free list instead of sharing one between threads.
struct Templates::Store {
  // The mutex makes an entry immovable, so the map holds it by pointer. `source` has its partials
  // already expanded and doesn't change after loading; `lock` guards `idle` alone.
  struct Entry {
    std::string source;
    std::mutex lock;
    std::vector<std::unique_ptr<mustache::mustache>> idle;
  };
  // Filled by load and not changed afterwards, so render looks names up without a lock.
  // std::less<> lets it search by string_view without building a string.
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;
};

namespace {

// Replaces every "{{> name}}" with the source of template `name`, so that a render never
// parses a partial again. Nesting is followed to a small depth.
std::expected<std::string, TemplateError> expand_partials(
    const std::string& source, const std::map<std::string, std::string, std::less<>>& sources,
    int depth) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = source.find("{{>", pos);
    if (open == std::string::npos) break;
    std::size_t close = source.find("}}", open);
    if (close == std::string::npos) return std::unexpected(TemplateError{"unclosed partial tag"});
    // For "{{> head}}" the three characters of "{{>" are skipped, leaving " head", and trimming
    // the spaces gives "head". A tag holding nothing but spaces ends up as an empty name.
    std::string name = source.substr(open + 3, close - open - 3);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    auto found = sources.find(name);
    if (found == sources.end())
      return std::unexpected(TemplateError{fmt::format("unknown partial '{}'", name)});
    // The limit also ends cycles, such as a template that includes itself. Templates start at
    // depth 0, so partials may nest four deep and a fifth level is an error.
    if (depth >= 4) return std::unexpected(TemplateError{"partials nested too deeply"});
    auto inner = expand_partials(found->second, sources, depth + 1);
    if (!inner) return inner;
    // Copies the text before the tag, then the expanded partial, and continues after the closing
    // braces. The inserted text is not scanned again, as the recursive call has already expanded
    // it.
    out.append(source, pos, open - pos);
    out += *inner;
    pos = close + 2;
  }
  out.append(source, pos);
  return out;
}

}  // namespace

Templates::Templates(std::shared_ptr<Store> store) : store_(std::move(store)) {}

std::expected<Templates, TemplateError> Templates::load(const std::filesystem::path& folder) {
  // All files are read before any is expanded, because a partial may name a file that the
  // directory lists later.
  std::map<std::string, std::string, std::less<>> sources;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec)
    return std::unexpected(TemplateError{
        fmt::format("cannot read template folder '{}': {}", folder.string(), ec.message())});
  for (const auto& entry : it) {
    if (entry.path().extension() != ".mustache") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in)
      return std::unexpected(
          TemplateError{fmt::format("cannot read template '{}'", entry.path().string())});
    sources.emplace(entry.path().stem().string(), text.str());
  }
  if (sources.empty())
    return std::unexpected(
        TemplateError{fmt::format("no .mustache files in '{}'", folder.string())});
  auto store = std::make_shared<Store>();
  for (const auto& [name, source] : sources) {
    auto expanded = expand_partials(source, sources, 0);
    if (!expanded)
      return std::unexpected(
          TemplateError{fmt::format("template '{}': {}", name, expanded.error().message)});
    auto e = std::make_unique<Store::Entry>();
    e->source = std::move(*expanded);
    // Parsed here just to refuse a malformed template at start-up. This copy is thrown away; the
    // first render parses its own.
    mustache::mustache parsed(e->source);
    if (!parsed.is_valid())
      return std::unexpected(
          TemplateError{fmt::format("template '{}': {}", name, parsed.error_message())});
    store->entries.emplace(name, std::move(e));
  }
  return Templates(std::move(store));
}

std::expected<std::string, TemplateError> Templates::render(std::string_view name,
                                                            const mustache::data& data) const {
  auto found = store_->entries.find(name);
  if (found == store_->entries.end())
    return std::unexpected(TemplateError{fmt::format("no template named '{}'", name)});
  Store::Entry& entry = *found->second;
  std::unique_ptr<mustache::mustache> tmpl;
  {
    // The lock covers only the list, not the parsing or rendering, so renders of one template run
    // in parallel. The list grows to the largest number of renders that were under way at once.
    std::lock_guard lock(entry.lock);
    if (!entry.idle.empty()) {
      tmpl = std::move(entry.idle.back());
      entry.idle.pop_back();
    }
  }
  if (!tmpl) tmpl = std::make_unique<mustache::mustache>(entry.source);
  std::string html = tmpl->render(data);
  bool ok = tmpl->is_valid();
  // The message has to be copied now, since the template is given back or destroyed before it is
  // used.
  std::string error = ok ? std::string() : tmpl->error_message();
  {
    std::lock_guard lock(entry.lock);
    // A copy that failed is not put back, so its error state cannot reach a later render; it is
    // destroyed on return.
    if (ok) entry.idle.push_back(std::move(tmpl));
  }
  if (!ok) return std::unexpected(TemplateError{fmt::format("template '{}': {}", name, error)});
  return html;
}

}  // namespace pastebox
