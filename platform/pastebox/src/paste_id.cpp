// Paste identifiers from the web layer's random tokens.
#include "paste_id.hpp"

#include "web/tokens.hpp"

namespace pastebox {

std::string new_paste_id() { return web::random_token(16); }

}  // namespace pastebox
