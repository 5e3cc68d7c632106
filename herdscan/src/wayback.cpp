// Wayback Machine CDX search and capture retrieval.
#include "wayback.hpp"

#include <fmt/format.h>

namespace herdscan {

std::string wayback_cdx_url(std::string_view wayback_base) {
  return fmt::format(
      "{}/cdx/search/cdx?url=*.*/cow.txt&output=json&fl=original,timestamp,statuscode,mimetype,"
      "digest&collapse=urlkey&limit=1000",
      wayback_base);
}

std::expected<std::vector<CdxRecord>, strict_json::Error> read_wayback_answer(
    std::string_view body) {
  auto rows = strict_json::parse_as<std::vector<std::vector<std::string>>>(body);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<CdxRecord> records;
  // The first row names the columns; it is skipped whatever it holds.
  for (std::size_t i = 1; i < rows->size(); ++i) {
    auto& row = (*rows)[i];
    if (row.size() < 4) continue;
    CdxRecord record;
    record.url = std::move(row[0]);
    record.timestamp = std::move(row[1]);
    record.status = std::move(row[2]);
    record.mime = std::move(row[3]);
    record.source = RecordSource::Wayback;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<CdxRecord> search_wayback_cdx(HttpClient& client, std::string_view wayback_base,
                                          std::ostream& out) {
  RequestOptions options;
  options.timeout = kWaybackCdxTimeout;
  options.body_only_on_success = true;
  auto response = client.get(wayback_cdx_url(wayback_base), options);
  if (!response) {
    if (response.error().kind == HttpError::Kind::request)
      out << "    [!] Error querying Wayback Machine: " << response.error().description << "\n";
    return {};
  }
  if (!is_success(response->status)) {
    out << "    [!] Wayback Machine returned status " << response->status << "\n";
    return {};
  }
  auto records = read_wayback_answer(body_text(*response));
  if (!records) {
    out << "    [!] Failed to parse Wayback response: " << records.error().message() << "\n";
    return {};
  }
  return std::move(*records);
}

std::string wayback_capture_url(std::string_view wayback_base, std::string_view url,
                                std::string_view timestamp) {
  return fmt::format("{}/web/{}id_/{}", wayback_base, timestamp, url);
}

std::optional<std::string> fetch_from_wayback(HttpClient& client, std::string_view wayback_base,
                                              std::string_view url, std::string_view timestamp) {
  RequestOptions options;
  options.timeout = kWaybackCaptureTimeout;
  options.body_only_on_success = true;
  auto response = client.get(wayback_capture_url(wayback_base, url, timestamp), options);
  if (!response || !is_success(response->status)) return std::nullopt;
  return body_text(*response);
}

std::optional<BodyDigest> digest_from_wayback(HttpClient& client, std::string_view wayback_base,
                                              std::string_view url, std::string_view timestamp) {
  RequestOptions options;
  options.timeout = kWaybackCaptureTimeout;
  return digest_text_body(client, wayback_capture_url(wayback_base, url, timestamp), options);
}

}  // namespace herdscan
