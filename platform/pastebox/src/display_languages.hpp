// The languages a paste can be shown in: the label the form offers and the page shows, the
// highlighter's name for it, and the file extension a download gets.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace pastebox {

struct KnownLanguage {
  std::string_view label;        // as stored and shown: "C++"
  std::string_view highlighter;  // the highlighting library's name: "cpp"
  std::string_view extension;    // for the downloaded file, without the dot: "cpp"
};

// Every language the form offers, sorted by label. Plain text (no language) is not among
// them: it is the form's empty choice.
std::span<const KnownLanguage> known_languages();

// The known language whose label equals `label` ignoring ASCII case, if any.
std::optional<KnownLanguage> find_language(std::string_view label);

}  // namespace pastebox
