// The build-time settings of a herdscan program: fixed when it is built, changed by nothing.
#pragma once

#include <string_view>

namespace herdscan {

struct Settings {
  std::string_view contact_address;        // carried in the User-Agent value
  std::string_view cc_index_base;          // Common Crawl index server, no trailing slash
  std::string_view cc_data_base;           // Common Crawl data server (WARC files)
  std::string_view wayback_base;           // Wayback Machine (CDX queries and captures)
  std::string_view default_reference_url;  // the operator's own cow.txt
  std::string_view own_site_marker;        // the operator's own site: never fetched
};

// The settings compiled into this program (generated from CMake cache variables).
const Settings& build_settings();

}  // namespace herdscan
