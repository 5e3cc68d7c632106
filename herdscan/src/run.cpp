// The run driver: the order of the steps, what each prints and the pacing between requests.
#include "run.hpp"

#include <string>
#include <vector>

#include "body_digest.hpp"
#include "cc_warc.hpp"
#include "dedupe.hpp"
#include "herdscan/compare.hpp"
#include "reference.hpp"
#include "report.hpp"
#include "text.hpp"
#include "wayback.hpp"

namespace herdscan {
namespace {

// What was retrieved of a candidate: its body's digest, never the body itself, so that an
// archive's answer of any size is compared in bounded memory.
struct Retrieval {
  // Empty when nothing was looked up or the lookup gave nothing.
  std::optional<BodyDigest> content;
  // Keeps this value only when no lookup was tried; content is then empty, so judge never prints
  // it.
  std::string fetch_method = "unknown";
};

std::string_view source_name(const CdxRecord& record) {
  if (!record.source) return "??";
  return *record.source == RecordSource::CommonCrawl ? "CC" : "WB";
}

// The archived body is good enough to skip a live request when it holds more than white space.
bool accepted(const std::optional<BodyDigest>& content) { return content && !content->blank; }

// Tries the archive that supplied the record, then the live site if allowed and still needed. The
// method name is set along with each attempt, so it names the last one made.
Retrieval retrieve(const Args& args, const Settings& settings, HttpClient& client,
                   const std::string& url, const CdxRecord& record) {
  Retrieval r;
  if (record.source == RecordSource::CommonCrawl) {
    r.content = digest_from_cc_warc(client, settings.cc_data_base, record);
    r.fetch_method = "CC WARC";
  } else if (record.source == RecordSource::Wayback && record.timestamp) {
    // A capture is addressed by its timestamp, so a Wayback record without one skips this step and
    // can only be retrieved live.
    r.content = digest_from_wayback(client, settings.wayback_base, url, *record.timestamp);
    r.fetch_method = "Wayback";
  }
  if (args.fetch_live && !accepted(r.content)) {
    // Replaces the archived result even when the live request yields nothing. No usable body is
    // lost, since this point is reached only with a missing or blank one.
    r.content = digest_live(client, url);
    r.fetch_method = "live fetch";
  }
  return r;
}

// Prints one verdict and records the match, if any. The reference's hash is passed in ready-made,
// so it is not computed again for each candidate.
void judge(const std::string& reference, std::string_view reference_sha256, const std::string& url,
           const Retrieval& r, double threshold, std::vector<Match>& matches, std::ostream& out) {
  // Also guards the dereference of the optional below.
  if (!accepted(r.content)) {
    out << report::no_content();
    return;
  }
  const CowComparison verdict = compare_digest(reference, reference_sha256, *r.content);
  // Tested before the threshold, so an exact match counts however high the threshold is set. For
  // the others the threshold is inclusive: a similarity of 0.8 passes a threshold of 0.8.
  if (verdict.exact) {
    out << report::exact_match(r.fetch_method);
    matches.push_back({url, verdict.similarity, true});
  } else if (verdict.similarity >= threshold) {
    out << report::close_match(verdict.similarity, r.fetch_method);
    matches.push_back({url, verdict.similarity, false});
  } else {
    out << report::different_cow(verdict.similarity);
  }
}

}  // namespace

std::expected<void, FatalError> run(const Args& args, const Settings& settings, HttpClient& client,
                                    std::ostream& out, const Pause& pause) {
  out << report::banner();
  const bool use_cc = args.sources == "cc" || args.sources == "all";
  const bool use_wayback = args.sources == "wayback" || args.sources == "all";
  // Ends before any request is made. This counts as success, as do the early returns for an empty
  // result and for listing only.
  if (!use_cc && !use_wayback) {
    out << report::invalid_sources();
    return {};
  }
  out << report::sources(args.sources);

  std::string reference;
  std::string reference_sha256;  // of the normalised reference
  // Listing compares nothing, so an unavailable reference cannot stop it. Both strings then stay
  // empty, which is why the list-only return must come before the comparison loop.
  if (!args.list_only) {
    auto loaded = get_reference_cow(client, settings.default_reference_url, args.reference, out);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    reference = std::move(*loaded);
    // The hash covers the normalised text, while the size printed below is that of the reference
    // as loaded, which is also the form handed to the comparison.
    reference_sha256 = sha256_hex(normalize(reference));
    out << report::reference_fingerprint(reference_sha256)
        << report::reference_size(reference.size()) << "\n";
  }

  std::vector<CdxRecord> all_results;
  if (use_cc) {
    // Failing to get the collection list ends the run. A search of one collection returns only
    // records, with no error to check, so the loop goes on to the next.
    auto indices = get_cc_indices(client, settings.cc_index_base, args.latest, out);
    if (!indices) return std::unexpected(std::move(indices.error()));
    out << "\n";
    for (std::size_t i = 0; i < indices->size(); ++i) {
      const std::string& id = (*indices)[i].id;
      out << report::search_progress(i + 1, indices->size(), id);
      auto records = search_cdx_index(client, settings.cc_index_base, id, out);
      // Tagged before merging, because retrieval later picks the archive by this field.
      for (auto& record : records) record.source = RecordSource::CommonCrawl;
      out << report::found_count(records.size());
      std::move(records.begin(), records.end(), std::back_inserter(all_results));
      // Also follows the last collection, so whatever request comes next is spaced as well: three
      // collections wait 900 ms in total.
      pause(kPauseAfterCollection);
    }
    out << "\n";
  }
  if (use_wayback) {
    out << report::wayback_progress();
    auto records = search_wayback_cdx(client, settings.wayback_base, out);
    out << report::found_count(records.size());
    std::move(records.begin(), records.end(), std::back_inserter(all_results));
    out << "\n";
  }

  const CandidateMap unique = dedupe_results(std::move(all_results));
  out << report::unique_total(unique.size()) << "\n";
  if (unique.empty()) {
    out << report::nothing_found();
    return {};
  }

  // The entries refer to URLs and records held in the map above, so the map must stay alive and
  // unchanged until the last loop ends.
  const std::vector<Candidate> sorted_urls = sorted_candidates(unique);
  out << report::listing_header();
  for (const auto& [url, record] : sorted_urls) {
    const CdxRecord& r = record.get();
    // Passes a pointer into the record, or null for an absent field, which the listing shows as
    // "?".
    out << report::listing_entry(url.get(), r.status ? &*r.status : nullptr,
                                 r.timestamp ? &*r.timestamp : nullptr,
                                 r.mime ? &*r.mime : nullptr);
  }
  out << "\n";
  if (args.list_only) return {};

  out << report::comparison_header();
  std::vector<Match> matches;
  for (const auto& [url_ref, record_ref] : sorted_urls) {
    const std::string& url = url_ref.get();
    const CdxRecord& record = record_ref.get();
    // Matches the marker anywhere in the URL, path and query included, and comes before the status
    // test, so the operator's own pages are reported as such whatever their status.
    if (url.find(settings.own_site_marker) != std::string::npos) {
      out << report::own_site_skip(url);
      continue;
    }
    // A record without a status is treated as "0" and therefore skipped, though the listing shows
    // it as "?".
    const std::string_view status = record.status ? std::string_view(*record.status) : "0";
    // Only the first character counts: "200" and "206" go on, "301" and "404" are skipped.
    if (!status.starts_with('2')) {
      out << report::status_skip(url, status);
      continue;
    }
    out << report::fetch(url, source_name(record));
    const Retrieval retrieval = retrieve(args, settings, client, url, record);
    judge(reference, reference_sha256, url, retrieval, args.threshold, matches, out);
    // Reached only after a retrieval; skipped candidates cause no request and so no wait.
    pause(kPauseAfterCandidate);
  }
  out << report::results(matches);
  return {};
}

}  // namespace herdscan
