// Building the page models from records and rendering them.
#include "page_models.hpp"

#include "display.hpp"
#include "display_expiry.hpp"
#include "display_languages.hpp"
#include "encoding/percent.hpp"

namespace pastebox {

namespace mustache = kainjow::mustache;

namespace {

std::optional<std::string> optional_time(const std::optional<OffsetDateTime>& t) {
  if (!t) return std::nullopt;
  return format_time(*t);
}

// Only an absent value is replaced; a present but empty string is returned as it is.
std::string or_default(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? *value : std::string(fallback);
}

// An absent optional leaves the key unset, so "{{#expires_at}}" sections are skipped.
void set_optional(mustache::data& d, const std::string& key,
                  const std::optional<std::string>& value) {
  if (value) d.set(key, *value);
}

// The header and the page's title. "Sign in" carries the page's path so that the browser
// comes back to it (the sign-in route checks it again).
mustache::data frame_data(const PageFrame& frame, std::string_view page_title) {
  // Each render_page overload starts from this data and adds its own keys to it, so a page key
  // with one of these names would replace the frame's value.
  mustache::data d;
  d.set("signed_in", frame.signed_in);
  set_optional(d, "user_name", frame.user_name);
  d.set("csrf_token", frame.csrf_token);
  d.set("page_title", std::string(page_title));
  std::string here = web::is_local_return_path(frame.here) ? frame.here : "/";
  // Encoding keeps a "?" or "&" inside the path from being read as part of the sign-in link's own
  // query: "/a?b=1" travels as "/a%3Fb%3D1".
  d.set("sign_in_href",
        "/sign-in?to=" + encoding::percent_encode(here, encoding::Unescaped::unreserved_and_slash));
  // home_url is set in every case, with "/" standing in for a missing portal link, whereas
  // pics_url and portal_url stay unset so that their sections are skipped.
  d.set("home_url", frame.links.portal.empty() ? std::string("/") : frame.links.portal);
  if (!frame.links.pics.empty()) d.set("pics_url", frame.links.pics);
  if (!frame.links.portal.empty()) d.set("portal_url", frame.links.portal);
  return d;
}

}  // namespace

// The fields are filled by position. Most are plain strings, so a changed order in PasteEntry
// would still compile and show values in the wrong places.
PasteEntry make_paste_entry(const PasteListRow& row) {
  return PasteEntry{row.id,
                    or_default(row.title, kDefaultTitle),
                    or_default(row.language, kDefaultLanguage),
                    format_size(row.size_bytes),
                    format_time(row.created_at),
                    optional_time(row.expires_at)};
}

// The lookup ignores case, but the page shows the language as stored: "c++" is displayed
// unchanged, with highlighter "cpp" and a name ending in ".cpp". A label outside the table is also
// shown as stored, but gets no highlighter and the extension "txt". Filled by position, like
// make_paste_entry.
ViewTemplate make_view_template(const Paste& paste, bool is_owner) {
  auto known = paste.language ? find_language(*paste.language) : std::nullopt;
  std::string extension = known ? std::string(known->extension) : std::string("txt");
  return ViewTemplate{paste.id,
                      or_default(paste.title, kDefaultTitle),
                      paste.content,
                      or_default(paste.language, kDefaultLanguage),
                      format_time(paste.created_at),
                      optional_time(paste.expires_at),
                      is_owner,
                      format_size(paste.size_bytes),
                      known ? std::string(known->highlighter) : std::string(),
                      paste.id + "." + extension};
}

std::expected<std::string, TemplateError> render_page(const Templates& t, const MyTemplate& m,
                                                      const PageFrame& frame) {
  mustache::data d = frame_data(frame, "My pastes");
  mustache::data list = mustache::data::type::list;
  for (const auto& e : m.pastes) {
    mustache::data item;
    item.set("id", e.id);
    item.set("title", e.title);
    item.set("language", e.language);
    item.set("size", e.size);
    item.set("created_at", e.created_at);
    // Mustache looks up a key missing from an item in the enclosing data, so the page's own data
    // must not hold an "expires_at", or pastes that never expire would show it.
    set_optional(item, "expires_at", e.expires_at);
    list.push_back(item);
  }
  // A section over the list repeats for each paste; this flag lets the template write something
  // once around the list, or instead of it.
  d.set("has_pastes", !m.pastes.empty());
  d.set("pastes", list);
  return t.render("my", d);
}

std::expected<std::string, TemplateError> render_page(const Templates& t, const ViewTemplate& m,
                                                      const PageFrame& frame) {
  mustache::data d = frame_data(frame, m.title);
  d.set("id", m.id);
  d.set("title", m.title);
  d.set("content", m.content);
  d.set("language", m.language);
  d.set("created_at", m.created_at);
  set_optional(d, "expires_at", m.expires_at);
  d.set("is_owner", m.is_owner);
  d.set("size", m.size);
  if (!m.highlighter.empty()) d.set("highlighter", m.highlighter);
  // make_view_template always gives a name; the fallback serves models built without one, as the
  // field defaults to empty.
  d.set("download_name", m.download_name.empty() ? m.id + ".txt" : m.download_name);
  return t.render("view", d);
}

std::expected<std::string, TemplateError> render_page(const Templates& t, const CreateTemplate& m,
                                                      const PageFrame& frame) {
  mustache::data d = frame_data(frame, "New paste");
  d.set("logged_in", m.logged_in);
  set_optional(d, "email", m.email);
  set_optional(d, "error", m.error);
  d.set("title", m.title);
  d.set("content", m.content);
  mustache::data languages = mustache::data::type::list;
  for (const auto& known : known_languages()) {
    mustache::data item;
    item.set("label", std::string(known.label));
    item.set("selected", known.label == m.language);
    languages.push_back(item);
  }
  d.set("languages", languages);
  // True for an empty label and for one that is not in the table.
  d.set("plain_selected", find_language(m.language) == std::nullopt);
  mustache::data expiries = mustache::data::type::list;
  // chosen_lifetime checks the submitted value against this same function, so the form and the
  // check agree as long as both get the same ceiling.
  for (const auto& choice : expiry_choices(m.lifetime_ceiling)) {
    mustache::data item;
    item.set("value", choice.value);
    item.set("label", choice.label);
    // After a refused try the sent value is selected again, so "3600" marks "1 hour"; with nothing
    // sent, the last and longest choice is marked.
    item.set("selected", m.expires.empty() ? choice.is_default : choice.value == m.expires);
    expiries.push_back(item);
  }
  d.set("expiries", expiries);
  // A ceiling of 604800 reads "Your plan keeps a paste for at most 1 week."
  d.set("lifetime_hint", m.lifetime_ceiling ? "Your plan keeps a paste for at most " +
                                                  format_duration(*m.lifetime_ceiling) + "."
                                            : std::string("Your plan can keep pastes for good."));
  // Both keys stay unset when no limit is stated. Otherwise the template gets the limit twice, as
  // a plain number and as text: 1048576 gives "1048576" and "1 MB".
  if (m.max_bytes > 0) {
    d.set("max_bytes", std::to_string(m.max_bytes));
    d.set("max_size", format_limit(m.max_bytes));
  }
  return t.render("index", d);
}

std::expected<std::string, TemplateError> render_page(const Templates& t, const MessagePage& m,
                                                      const PageFrame& frame) {
  // The heading doubles as the page's title.
  mustache::data d = frame_data(frame, m.heading);
  d.set("heading", m.heading);
  d.set("text", m.text);
  return t.render("message", d);
}

std::expected<std::string, TemplateError> render_page(const Templates& t, const DeleteTemplate& m,
                                                      const PageFrame& frame) {
  // The token that the confirming form has to carry comes from the frame, so this page needs only
  // the paste's id and title.
  mustache::data d = frame_data(frame, "Delete paste");
  d.set("id", m.id);
  d.set("title", m.title);
  return t.render("delete", d);
}

}  // namespace pastebox
