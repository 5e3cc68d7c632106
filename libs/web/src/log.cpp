// Log events through spdlog, fields escaped as JSON.
#include "web/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

namespace web::log {
namespace {

std::string body(std::string_view event, Fields fields) {
  nlohmann::ordered_json j;
  j["event"] = std::string(event);
  for (const auto& [k, v] : fields) j[std::string(k)] = std::string(v);
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text.substr(1, text.size() - 2);  // the pattern supplies the braces
}

}  // namespace

void init(std::string_view service) {
  auto logger = spdlog::stderr_logger_mt(std::string(service));
  logger->set_pattern(R"({"time":"%Y-%m-%dT%H:%M:%S.%eZ","level":"%l",%v})",
                      spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

void info(std::string_view event, Fields fields) { spdlog::info("{}", body(event, fields)); }

void error(std::string_view event, Fields fields) { spdlog::error("{}", body(event, fields)); }

}  // namespace web::log
