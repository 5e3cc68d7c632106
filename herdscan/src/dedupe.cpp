// Candidate merging and the listing order.
#include "dedupe.hpp"

#include <algorithm>

namespace herdscan {

bool replaces(const CdxRecord& stored, const std::optional<std::string>& new_timestamp) {
  if (!new_timestamp) return false;
  return !stored.timestamp || *new_timestamp > *stored.timestamp;
}

CandidateMap dedupe_results(std::vector<CdxRecord> results) {
  CandidateMap by_url;
  by_url.reserve(results.size());
  for (auto& record : results) {
    if (!record.url) continue;
    auto it = by_url.find(*record.url);
    if (it == by_url.end()) {
      std::string key = *record.url;
      by_url.emplace(std::move(key), std::move(record));
    } else if (replaces(it->second, record.timestamp)) {
      it->second = std::move(record);
    }
  }
  return by_url;
}

std::vector<Candidate> sorted_candidates(const CandidateMap& unique) {
  std::vector<Candidate> pairs;
  pairs.reserve(unique.size());
  for (const auto& [url, record] : unique) pairs.push_back(Candidate{url, record});
  // URLs are distinct map keys, so any sort gives the one order a stable sort would.
  std::sort(pairs.begin(), pairs.end(),
            [](const Candidate& a, const Candidate& b) { return a.url.get() < b.url.get(); });
  return pairs;
}

}  // namespace herdscan
