// The models of the pages and how records become them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "templates.hpp"
#include "web/page_chrome.hpp"

namespace pastebox {

// Shown in place of a missing title or language.
inline constexpr std::string_view kDefaultTitle = "Untitled";
inline constexpr std::string_view kDefaultLanguage = "Plain text";

// One line of the list page; every value is a display text.
struct PasteEntry {
  std::string id;
  std::string title;
  std::string language;
  std::string size;                       // format_size
  std::string created_at;                 // format_time
  std::optional<std::string> expires_at;  // absent: never expires
};

// The signed-in user's list of pastes.
struct MyTemplate {
  std::vector<PasteEntry> pastes;
};

// One paste; `is_owner` is set when the viewer owns it.
struct ViewTemplate {
  std::string id;
  std::string title;
  std::string content;
  std::string language;
  std::string created_at;
  std::optional<std::string> expires_at;
  bool is_owner = false;
  std::string size{};           // format_size of the stored bytes
  std::string highlighter{};    // the highlighting library's name; empty for plain text
  std::string download_name{};  // "<id>.<extension>" for the download button
};

// The front page with the creation form.
struct CreateTemplate {
  bool logged_in = false;
  std::optional<std::string> email;
  // Why the last try was refused; the fields below then hold what was sent, so that nothing
  // typed is lost.
  std::optional<std::string> error{};
  std::string title{};
  std::string content{};
  std::string language{};      // a known label; empty: plain text
  std::string expires{};       // an ExpiryChoice value; empty: the default choice
  std::int64_t max_bytes = 0;  // the plan's largest paste; 0: not stated
  std::optional<std::int64_t> lifetime_ceiling{};  // the plan's longest lifetime; absent: none
};

// The page that asks before a paste is deleted (for browsers without scripts, and the list).
struct DeleteTemplate {
  std::string id;
  std::string title;
};

PasteEntry make_paste_entry(const PasteListRow& row);
ViewTemplate make_view_template(const Paste& paste, bool is_owner);

// What every page shows besides its model: the sign-in state for the header and the token
// that the page's data-changing forms (create, delete, sign-out) carry.
struct PageFrame {
  bool signed_in = false;
  std::optional<std::string> user_name;  // display name, else e-mail, else subject
  std::string csrf_token;                // empty when nobody is signed in
  std::string here = "/";                // this page's path, for "Sign in" to come back to
  web::PlatformLinks links{};            // the header's links to the other services
};

// HTML of each page. Fails only when a template is missing or broken.
std::expected<std::string, TemplateError> render_page(const Templates& t, const MyTemplate& m,
                                                      const PageFrame& frame);
std::expected<std::string, TemplateError> render_page(const Templates& t, const ViewTemplate& m,
                                                      const PageFrame& frame);
std::expected<std::string, TemplateError> render_page(const Templates& t, const CreateTemplate& m,
                                                      const PageFrame& frame);

std::expected<std::string, TemplateError> render_page(const Templates& t, const DeleteTemplate& m,
                                                      const PageFrame& frame);

// A page with a heading and one line of text: not found, refused, failures.
struct MessagePage {
  std::string heading;
  std::string text;
};
std::expected<std::string, TemplateError> render_page(const Templates& t, const MessagePage& m,
                                                      const PageFrame& frame);

}  // namespace pastebox
