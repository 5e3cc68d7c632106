// The pages for people: the front page (sign in, upload, one's pictures, delete) with its
// script and style sheet, which talk to the JSON API; the page of one picture (the picture,
// its share link and embed snippets); and the page for a missing picture. Every outside value
// is HTML-escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "picture_records.hpp"
#include "web/page_chrome.hpp"

namespace pics {

extern const std::string_view kPageStyle;
extern const std::string_view kPageScript;

// What an upload may be, as the front page states it before anything is sent.
struct UploadLimits {
  std::size_t max_bytes = 0;
  std::uint64_t max_pixels = 0;
};

// "10 MB", "512 KB", "1500 bytes": the largest binary unit that divides the size.
std::string size_limit_text(std::uint64_t bytes);

// "JPEG, PNG, GIF or WebP, up to 10 MB and 40 megapixels each."
std::string limits_text(const UploadLimits& limits);

// & < > " ' as character references.
std::string html_escape(std::string_view text);

std::string front_page(const web::PlatformLinks& links, const UploadLimits& limits);

// The picture's page: the picture itself at /i/{id} (unchanged), its size, type and date, its
// original name when it has one, its link and the Markdown, HTML and BBCode that embed it.
std::string picture_page(const web::PlatformLinks& links, const PictureRecord& picture);

// The answer to /p/{id} for an id with no picture (404).
std::string missing_page(const web::PlatformLinks& links);

}  // namespace pics
