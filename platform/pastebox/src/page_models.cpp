// Building the page models from records and rendering them.
#include "page_models.hpp"

#include "display.hpp"

namespace pastebox {

namespace mustache = kainjow::mustache;

namespace {

// Keeps "no expiry" distinct from any text, so that set_optional can leave the key out.
std::optional<std::string> optional_time(const std::optional<OffsetDateTime>& t) {
  if (!t) return std::nullopt;
  return format_time(*t);
}

// Only an absent value gets the fallback; a stored empty string is kept as it is.
std::string or_default(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? *value : std::string(fallback);
}

// An absent optional leaves the key unset, so "{{#expires_at}}" sections are skipped.
void set_optional(mustache::data& d, const std::string& key,
                  const std::optional<std::string>& value) {
  if (value) d.set(key, *value);
}

// Each render_page starts from these keys and adds its own to the same object, so a page model
// should not reuse the names signed_in, user_name or csrf_token.
mustache::data frame_data(const PageFrame& frame) {
  mustache::data d;
  d.set("signed_in", frame.signed_in);
  set_optional(d, "user_name", frame.user_name);
  d.set("csrf_token", frame.csrf_token);
  return d;
}

}  // namespace

PasteEntry make_paste_entry(const PasteListRow& row) {
  return PasteEntry{row.id,
                    or_default(row.title, kDefaultTitle),
                    or_default(row.language, kDefaultLanguage),
                    format_size(row.size_bytes),
                    format_time(row.created_at),
                    optional_time(row.expires_at)};
}

// Ownership is decided by the caller and only passed on. The content is copied without HTML
// escaping, which is left to the template's tags.
ViewTemplate make_view_template(const Paste& paste, bool is_owner) {
  return ViewTemplate{paste.id,
                      or_default(paste.title, kDefaultTitle),
                      paste.content,
                      or_default(paste.language, kDefaultLanguage),
                      format_time(paste.created_at),
                      optional_time(paste.expires_at),
                      is_owner};
}

std::expected<std::string, TemplateError> render_page(const Templates& t, const MyTemplate& m,
                                                      const PageFrame& frame) {
  mustache::data d = frame_data(frame);
  // Typed as a list from the start, so that a user without pastes still yields an empty list.
  mustache::data list = mustache::data::type::list;
  for (const auto& e : m.pastes) {
    // A fresh object for each row keeps one paste's expiry from showing on the next. Mustache
    // looks up a missing key in the enclosing data, so an expires_at set at page level would
    // appear in rows that have none.
    mustache::data item;
    item.set("id", e.id);
    item.set("title", e.title);
    item.set("language", e.language);
    item.set("size", e.size);
    item.set("created_at", e.created_at);
    set_optional(item, "expires_at", e.expires_at);
    list.push_back(item);
  }
  // A section over the list repeats per row; this flag lets the template show something once, or
  // only when there are no pastes.
  d.set("has_pastes", !m.pastes.empty());
  d.set("pastes", list);
  return t.render("my", d);
}

std::expected<std::string, TemplateError> render_page(const Templates& t, const ViewTemplate& m,
                                                      const PageFrame& frame) {
  mustache::data d = frame_data(frame);
  d.set("id", m.id);
  d.set("title", m.title);
  d.set("content", m.content);
  d.set("language", m.language);
  d.set("created_at", m.created_at);
  set_optional(d, "expires_at", m.expires_at);
  d.set("is_owner", m.is_owner);
  return t.render("view", d);
}

// logged_in and email come from the model, signed_in and user_name from the frame; nothing here
// checks that they agree, so the caller must fill both.
std::expected<std::string, TemplateError> render_page(const Templates& t, const CreateTemplate& m,
                                                      const PageFrame& frame) {
  mustache::data d = frame_data(frame);
  d.set("logged_in", m.logged_in);
  set_optional(d, "email", m.email);
  return t.render("index", d);
}

// Also renders the sign-in failure page, with a default frame; there an error returned from here
// leads to a plain text response.
std::expected<std::string, TemplateError> render_page(const Templates& t, const MessagePage& m,
                                                      const PageFrame& frame) {
  mustache::data d = frame_data(frame);
  d.set("heading", m.heading);
  d.set("text", m.text);
  return t.render("message", d);
}

}  // namespace pastebox
