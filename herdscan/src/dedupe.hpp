// Merging every discovered capture into one candidate per URL, and the listing order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cdx_record.hpp"

namespace herdscan {

using CandidateMap = std::unordered_map<std::string, CdxRecord>;

// One entry of the listing: refers into a CandidateMap, which must outlive it.
struct Candidate {
  std::reference_wrapper<const std::string> url;
  std::reference_wrapper<const CdxRecord> record;
};

// Whether a later capture of a URL takes the stored one's place: only when its timestamp is
// present and the stored record has none or an older one (bytewise greater wins).
bool replaces(const CdxRecord& stored, const std::optional<std::string>& new_timestamp);

// One record per URL text (exact, case-sensitive). The first record of a URL is stored; a
// later one replaces it when `replaces` says so. Records without a URL are dropped.
CandidateMap dedupe_results(std::vector<CdxRecord> results);

// The candidates sorted by URL text, bytewise ascending.
std::vector<Candidate> sorted_candidates(const CandidateMap& unique);

}  // namespace herdscan
