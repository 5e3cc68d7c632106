// What the platform's three web services share on their pages: the links of the header between
// them (public addresses read from settings), the one style sheet every page loads first
// (light and dark colours following the system setting), and the check that keeps a "back to
// where you were" address on our own origin. Header-only: each service renders the header in
// its own templates and serves kPlatformCss at kPlatformCssPath.
#pragma once

#include <string>
#include <string_view>

#include "web/settings.hpp"

namespace web {

// The platform's name as the header shows it.
inline constexpr std::string_view kPlatformName = "tarnwick";

// Public addresses of the three services, for the header's links. An empty address leaves its
// link out; the service that renders the page links to itself with "/".
struct PlatformLinks {
  std::string pastebox;
  std::string pics;
  std::string portal;
};

// <prefix>_PASTEBOX_URL, <prefix>_PICS_URL and <prefix>_PORTAL_URL, each optional (empty: no
// link). Only http:// and https:// addresses are taken; anything else is left out, so that a
// setting can never put a script address in a link.
inline PlatformLinks platform_links_from(const Environment& env, std::string_view prefix) {
  auto read = [&](std::string_view service) {
    std::string name = std::string(prefix) + "_" + std::string(service) + "_URL";
    std::string value = text_setting(env, name, "");
    bool web_address = value.starts_with("https://") || value.starts_with("http://");
    return web_address ? value : std::string();
  };
  return PlatformLinks{read("PASTEBOX"), read("PICS"), read("PORTAL")};
}

// True when `path` is a path on this origin that is safe to send a browser back to: it
// starts with one "/" (never "//" or "/\", which browsers read as another host), holds only
// printable ASCII without backslashes, and is at most 512 bytes. Queries are allowed.
inline bool is_local_return_path(std::string_view path) {
  if (path.empty() || path.size() > 512 || path[0] != '/') return false;
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

// The platform's icon (an SVG), which every page names so that browsers ask for no other.
inline constexpr std::string_view kPlatformIconPath = "/static/tarnwick.svg";
inline constexpr std::string_view kPlatformIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><rect width="32" height="32" rx="7" fill="#0a55c8"/><path d="M8 9h16v4h-6v12h-4V13H8z" fill="#fff"/></svg>
)svg";

// Where every service serves kPlatformCss.
inline constexpr std::string_view kPlatformCssPath = "/static/tarnwick.css";

// The shared look: colours as custom properties (light by default, dark when the system asks
// for it), the header, main column, buttons, form fields, focus ring, error and notice boxes,
// and tables that become stacked cards below 40rem (cells name their column in data-label).
inline constexpr std::string_view kPlatformCss = R"css(:root {
  color-scheme: light dark;
  --bg: #ffffff; --fg: #1b1b1f; --muted: #55555f; --line: #c9c9d2; --panel: #f3f3f6;
  --accent: #0a55c8; --accent-fg: #ffffff; --danger: #b3261e; --danger-fg: #ffffff;
  --ok: #146c2e; --notice-bg: #fff4e0; --error-bg: #fdecea; --focus: #0a55c8;
  --mark: rgba(255, 200, 0, .28);
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #15161a; --fg: #e9e9ef; --muted: #a8a8b6; --line: #3b3c46; --panel: #1f2027;
    --accent: #8ab4f8; --accent-fg: #0b0c10; --danger: #f2b8b5; --danger-fg: #3b0906;
    --ok: #7fd99b; --notice-bg: #3a2f12; --error-bg: #3d1b18; --focus: #8ab4f8;
    --mark: rgba(255, 214, 10, .2);
  }
}
* { box-sizing: border-box; }
html { background: var(--bg); color: var(--fg); }
body { margin: 0; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; line-height: 1.5;
       background: var(--bg); color: var(--fg); }
a { color: var(--accent); }
:focus-visible { outline: 3px solid var(--focus); outline-offset: 2px; }
.skip-link { position: absolute; left: -999px; top: 0; background: var(--bg); padding: .5rem; }
.skip-link:focus { left: .5rem; z-index: 10; }
.platform-header { display: flex; flex-wrap: wrap; align-items: center; gap: .25rem 1.25rem;
                   padding: .5rem 1rem; background: var(--panel); border-bottom: 1px solid var(--line); }
.platform-header .brand { font-weight: 700; font-size: 1.1rem; color: var(--fg); text-decoration: none; }
.platform-header nav ul { display: flex; flex-wrap: wrap; gap: .25rem 1rem; list-style: none; margin: 0; padding: 0; }
.platform-header nav a { text-decoration: none; padding: .25rem 0; }
.platform-header nav a:hover { text-decoration: underline; }
.platform-header nav a[aria-current] { color: var(--fg); font-weight: 600;
                                              border-bottom: 2px solid var(--accent); }
.platform-header .who { margin-left: auto; display: flex; flex-wrap: wrap; align-items: center; gap: .5rem; }
.platform-header form { display: inline; margin: 0; }
main { max-width: 64rem; margin: 0 auto; padding: 1rem; }
h1 { font-size: 1.6rem; margin: .5rem 0 1rem; line-height: 1.25; overflow-wrap: anywhere; }
h2 { font-size: 1.25rem; }
button, .button { font: inherit; display: inline-block; padding: .35rem .9rem; border-radius: .375rem;
                  border: 1px solid var(--line); background: var(--panel); color: var(--fg);
                  cursor: pointer; text-decoration: none; line-height: 1.4; }
button:hover, .button:hover { border-color: var(--muted); }
button.primary, .button.primary { background: var(--accent); border-color: var(--accent); color: var(--accent-fg); }
button.danger, .button.danger { background: var(--danger); border-color: var(--danger); color: var(--danger-fg); }
button:disabled { opacity: .6; cursor: not-allowed; }
input, select, textarea { font: inherit; color: var(--fg); background: var(--bg);
                          border: 1px solid var(--muted); border-radius: .25rem; padding: .3rem .45rem;
                          max-width: 100%; }
label { font-weight: 600; }
.field { margin: 0 0 1rem; }
.field label { display: block; margin-bottom: .2rem; }
.hint, .meta { color: var(--muted); font-size: .925rem; }
.error-box { border: 2px solid var(--danger); background: var(--error-bg); color: var(--fg);
             padding: .6rem 1rem; border-radius: .375rem; margin: 0 0 1rem; }
.notice { background: var(--notice-bg); padding: .5rem 1rem; border-radius: .375rem; }
.status-ok { color: var(--ok); }
.status-bad { color: var(--danger); }
.actions { display: flex; flex-wrap: wrap; gap: .5rem; align-items: center; margin: .5rem 0; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .4rem .5rem; border-bottom: 1px solid var(--line); vertical-align: top; }
dialog { color: var(--fg); background: var(--bg); border: 1px solid var(--line); border-radius: .5rem;
         max-width: min(30rem, calc(100vw - 2rem)); }
dialog::backdrop { background: rgba(0, 0, 0, .45); }
.visually-hidden { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0);
                   white-space: nowrap; }
[hidden] { display: none !important; }
@media (max-width: 40rem) {
  table.cards thead { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
  table.cards, table.cards tbody, table.cards tr, table.cards td { display: block; width: 100%; }
  table.cards tr { border: 1px solid var(--line); border-radius: .5rem; margin: 0 0 .75rem; padding: .25rem .5rem; }
  table.cards td { border: 0; padding: .2rem 0; overflow-wrap: anywhere; }
  table.cards td[data-label]::before { content: attr(data-label) ": "; font-weight: 600; color: var(--muted); }
  .platform-header .who { margin-left: 0; }
}
)css";

}  // namespace web
