// The models of the pages and how records become them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "templates.hpp"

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
};

// The front page with the creation form.
struct CreateTemplate {
  bool logged_in = false;
  std::optional<std::string> email;
};

PasteEntry make_paste_entry(const PasteListRow& row);
ViewTemplate make_view_template(const Paste& paste, bool is_owner);

// What every page shows besides its model: the sign-in state for the header and the token
// that the page's data-changing forms (create, delete, sign-out) carry.
struct PageFrame {
  bool signed_in = false;
  std::optional<std::string> user_name;  // display name, else e-mail, else subject
  std::string csrf_token;                // empty when nobody is signed in
};

// HTML of each page. Fails only when a template is missing or broken.
std::expected<std::string, TemplateError> render_page(const Templates& t, const MyTemplate& m,
                                                      const PageFrame& frame);
std::expected<std::string, TemplateError> render_page(const Templates& t, const ViewTemplate& m,
                                                      const PageFrame& frame);
std::expected<std::string, TemplateError> render_page(const Templates& t, const CreateTemplate& m,
                                                      const PageFrame& frame);

// A page with a heading and one line of text: not found, refused, failures.
struct MessagePage {
  std::string heading;
  std::string text;
};
std::expected<std::string, TemplateError> render_page(const Templates& t, const MessagePage& m,
                                                      const PageFrame& frame);

}  // namespace pastebox
