// The table of known languages.
#include "display_languages.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace pastebox {
namespace {

// Names of the highlighter's grammars as Debian's highlight.js (9.18) ships them.
constexpr std::array kLanguages{
    KnownLanguage{"Bash", "bash", "sh"},
    KnownLanguage{"C", "c", "c"},
    KnownLanguage{"C#", "csharp", "cs"},
    KnownLanguage{"C++", "cpp", "cpp"},
    KnownLanguage{"CSS", "css", "css"},
    KnownLanguage{"Diff", "diff", "diff"},
    KnownLanguage{"Dockerfile", "dockerfile", "dockerfile"},
    KnownLanguage{"Go", "go", "go"},
    KnownLanguage{"HTML", "xml", "html"},
    KnownLanguage{"INI", "ini", "ini"},
    KnownLanguage{"Java", "java", "java"},
    KnownLanguage{"JavaScript", "javascript", "js"},
    KnownLanguage{"JSON", "json", "json"},
    KnownLanguage{"Kotlin", "kotlin", "kt"},
    KnownLanguage{"Lua", "lua", "lua"},
    KnownLanguage{"Makefile", "makefile", "mk"},
    KnownLanguage{"Markdown", "markdown", "md"},
    KnownLanguage{"nginx", "nginx", "conf"},
    KnownLanguage{"Perl", "perl", "pl"},
    KnownLanguage{"PHP", "php", "php"},
    KnownLanguage{"PowerShell", "powershell", "ps1"},
    KnownLanguage{"Python", "python", "py"},
    KnownLanguage{"Ruby", "ruby", "rb"},
    KnownLanguage{"Rust", "rust", "rs"},
    KnownLanguage{"Shell session", "shell", "txt"},
    KnownLanguage{"SQL", "sql", "sql"},
    KnownLanguage{"Swift", "swift", "swift"},
    KnownLanguage{"TOML", "ini", "toml"},
    KnownLanguage{"TypeScript", "typescript", "ts"},
    KnownLanguage{"XML", "xml", "xml"},
    KnownLanguage{"YAML", "yaml", "yaml"},
};

// Lengths must match as well, so "C" does not equal "C++" although it is a prefix of it.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Where char is signed, bytes of non-ASCII text are negative, and std::tolower is undefined
    // for negative values other than EOF; hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// The span views the constant table itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const KnownLanguage> known_languages() { return kLanguages; }

// Only labels are compared: "c++" finds the C++ entry, while its highlighter name "cpp" finds
// none. The returned copy holds views of string literals, so it may outlive the caller's label.
std::optional<KnownLanguage> find_language(std::string_view label) {
  for (const auto& language : kLanguages)
    if (same_ignoring_case(language.label, label)) return language;
  // An empty label ends up here too, since no entry has an empty one.
  return std::nullopt;
}

}  // namespace pastebox
