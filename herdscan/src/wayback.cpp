// Wayback Machine CDX search and capture retrieval.
#include "wayback.hpp"

#include <fmt/format.h>

#include <array>

#include "report.hpp"

namespace herdscan {

std::string wayback_cdx_url(std::string_view wayback_base) {
  return fmt::format(
      "{}/cdx/search/cdx?url=*.*/cow.txt&output=json&fl=original,timestamp,statuscode,mimetype,"
      "digest&collapse=urlkey&limit=1000",
      wayback_base);
}

namespace {

using strict_json::Json;

// Reads the answer from parser events, row by row, without building the document: only the
// first four cells of the current row and the records made so far are held. Errors read as
// strict_json's reading of the whole document as an array of arrays of strings would give
// them: a syntax error anywhere first, else the first value of the wrong kind.
class RowReader {
 public:
  explicit RowReader(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return value("null"); }
  bool boolean(bool) { return value("boolean"); }
  bool number_integer(Json::number_integer_t) { return value("integer"); }
  bool number_unsigned(Json::number_unsigned_t) { return value("integer"); }
  bool number_float(Json::number_float_t, const std::string&) { return value("number"); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool string(std::string& text) {
    if (depth_ == 2 && !kind_error_) {
      if (cells_ < 4) row_[cells_] = std::move(text);
      ++cells_;
      return true;
    }
    return value("string");
  }
  bool start_object(std::size_t) { return open("object", false); }
  bool start_array(std::size_t) { return open("array", true); }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool end_array() {
    if (depth_ == 2 && !kind_error_) finish_row();
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  const std::string& syntax_error() const { return syntax_error_; }
  const std::optional<strict_json::Error>& kind_error() const { return kind_error_; }
  std::vector<CdxRecord>& records() { return records_; }

 private:
  // A value other than a string where the reading expects one kind; its contents, if any, are
  // skipped. The first such value is the error (the parse still runs to find syntax errors).
  bool value(std::string_view kind) {
    if (depth_ == 1) ++rows_;  // a row that is not an array
    if (kind_error_ || depth_ > 2) return true;
    std::string path;
    if (depth_ >= 1) path = "[" + std::to_string(rows_ - 1) + "]";
    if (depth_ == 2) path += "[" + std::to_string(cells_) + "]";
    kind_error_ =
        strict_json::Error{path, "expected " + std::string(depth_ == 2 ? "string" : "array") +
                                     ", found " + std::string(kind)};
    return true;
  }
  bool open(std::string_view kind, bool is_array) {
    if (depth_ >= max_depth_)
      return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    if (depth_ == 2 || !is_array) {
      value(kind);  // counts a row at depth 1 too
    } else if (depth_ == 1) {
      ++rows_;  // a row begins
      cells_ = 0;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  void finish_row() {
    // The first row names the columns and is skipped whatever it holds; short rows are dropped;
    // rows past the number of captures the query asked for are checked but not kept.
    if (rows_ == 1 || cells_ < 4 || records_.size() >= kWaybackMaxCaptures) return;
    CdxRecord record;
    record.url = std::move(row_[0]);
    record.timestamp = std::move(row_[1]);
    record.status = std::move(row_[2]);
    record.mime = std::move(row_[3]);
    record.source = RecordSource::Wayback;
    records_.push_back(std::move(record));
  }
  bool fail(std::string message) {
    if (syntax_error_.empty()) syntax_error_ = std::move(message);
    return false;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::size_t rows_ = 0;   // elements of the outer array begun so far, the header included
  std::size_t cells_ = 0;  // cells of the current row so far
  std::array<std::string, 4> row_;
  std::optional<strict_json::Error> kind_error_;
  std::string syntax_error_;
  std::vector<CdxRecord> records_;
};

}  // namespace

std::expected<std::vector<CdxRecord>, strict_json::Error> read_wayback_answer(
    std::string_view body) {
  const strict_json::Limits limits;
  if (body.size() > limits.max_bytes)
    return std::unexpected(strict_json::Error{"", "document of " + std::to_string(body.size()) +
                                                      " bytes exceeds the limit of " +
                                                      std::to_string(limits.max_bytes)});
  RowReader reader(limits.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const std::exception& e) {  // the parser reports through parse_error; be safe
    return std::unexpected(strict_json::Error{"", e.what()});
  }
  if (!ok) {
    return std::unexpected(strict_json::Error{
        "", reader.syntax_error().empty() ? "invalid JSON" : reader.syntax_error()});
  }
  if (reader.kind_error()) return std::unexpected(*reader.kind_error());
  return std::move(reader.records());
}

std::vector<CdxRecord> search_wayback_cdx(HttpClient& client, std::string_view wayback_base,
                                          std::ostream& out) {
  RequestOptions options;
  options.timeout = kWaybackCdxTimeout;
  options.body_only_on_success = true;
  options.max_body_bytes = kMaxIndexAnswerBytes;
  auto response = client.get(wayback_cdx_url(wayback_base), options);
  if (!response) {
    if (response.error().kind == HttpError::Kind::request)
      out << "    [!] Error querying Wayback Machine: "
          << report::shown(response.error().description) << "\n";
    return {};
  }
  if (!is_success(response->status)) {
    out << "    [!] Wayback Machine returned status " << response->status << "\n";
    return {};
  }
  std::string text = body_text(*response);
  std::string().swap(response->body);
  auto records = read_wayback_answer(text);
  if (!records) {
    out << "    [!] Failed to parse Wayback response: " << report::shown(records.error().message())
        << "\n";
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
