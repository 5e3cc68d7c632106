// Structured log events: one JSON object per line on standard error, with the time, the
// level, the event name and its fields. Callers never pass secrets (passwords, client
// secret, session identifiers, tokens) as fields.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

namespace web::log {

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Sets up the logger named after the service; call once before the first event (events
// before it still print).
void init(std::string_view service);

void info(std::string_view event, Fields fields = {});
void error(std::string_view event, Fields fields = {});

}  // namespace web::log
