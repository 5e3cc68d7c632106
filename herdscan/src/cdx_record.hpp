// The records every archive operation shares: one capture (CdxRecord), the archive that
// reported it (RecordSource) and one Common Crawl collection (CcIndex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <strict_json/strict_json.hpp>

namespace herdscan {

enum class RecordSource : std::uint8_t { CommonCrawl = 0, Wayback = 1 };

// One capture as an archive's CDX index reported it. Texts are exactly as the archive sent
// them: no trimming, no case change, no conversion to numbers.
struct CdxRecord {
  std::optional<std::string> url;
  std::optional<std::string> status;
  std::optional<std::string> timestamp;
  std::optional<std::string> mime;
  std::optional<std::string> filename;  // WARC file path on the data server (Common Crawl)
  std::optional<std::string> offset;    // record's first byte in that file, decimal
  std::optional<std::string> length;    // record's stored (compressed) length, decimal
  std::optional<RecordSource> source;   // never read from the archive's answer

  friend bool operator==(const CdxRecord&, const CdxRecord&) = default;
};

struct CcIndex {
  std::string id;  // collection identifier, e.g. "CC-MAIN-2024-10"

  friend bool operator==(const CcIndex&, const CcIndex&) = default;
};

}  // namespace herdscan

template <>
struct strict_json::Shape<herdscan::CdxRecord> {
  static constexpr std::string_view name = "struct CdxRecord";
  using R = herdscan::CdxRecord;
  static constexpr auto fields = std::tuple{
      field("url", &R::url),           field("status", &R::status),
      field("timestamp", &R::timestamp), field("mime", &R::mime),
      field("filename", &R::filename), field("offset", &R::offset),
      field("length", &R::length),
  };
};

template <>
struct strict_json::Shape<herdscan::CcIndex> {
  static constexpr std::string_view name = "struct CcIndex";
  static constexpr auto fields = std::tuple{field("id", &herdscan::CcIndex::id)};
};
