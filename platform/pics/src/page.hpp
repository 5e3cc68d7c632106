// The page at "/" and its script: plain HTML and JavaScript that talk to the JSON API.
#pragma once

#include <string_view>

namespace pics {

extern const std::string_view kPageHtml;
extern const std::string_view kPageStyle;
extern const std::string_view kPageScript;

}  // namespace pics
