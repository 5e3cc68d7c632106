// Prometheus text exposition of the operator's counters.
#include "metrics.hpp"

#include <fmt/format.h>

namespace bouncer {

void Metrics::reconciled(Result result, std::chrono::steady_clock::duration took) {
  // Indexed by the value of Result, so the order must match the enum. The same strings are the
  // keys that render() looks up.
  static constexpr std::array<const char*, 3> kNames = {"success", "requeue", "error"};
  ++results_[kNames[static_cast<std::size_t>(result)]];
  if (result == Result::error) ++errors_;
  const double seconds = std::chrono::duration<double>(took).count();
  // Buckets are cumulative: a reconcile adds to each bound it fits under. One of 0.3 s counts in
  // 0.5, 1, 2.5, 5 and 10; one of 12 s counts in none of them and shows only in +Inf.
  for (std::size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) ++bucket_counts_[i];
  ++duration_count_;
  duration_sum_ += seconds;
}

// Sums over every verb passed to wrote(), including one that render() does not list.
std::uint64_t Metrics::writes() const {
  std::uint64_t total = 0;
  for (const auto& [verb, n] : writes_) total += n;
  return total;
}

std::string Metrics::render() const {
  std::string out;
  out += "# HELP bouncer_operator_reconcile_total Reconciles of SojuBouncers by result.\n";
  out += "# TYPE bouncer_operator_reconcile_total counter\n";
  // A fixed list instead of the map's own keys, so each result has a series at 0 before it first
  // occurs.
  for (const char* r : {"success", "requeue", "error"}) {
    auto it = results_.find(r);
    out += fmt::format("bouncer_operator_reconcile_total{{result=\"{}\"}} {}\n", r,
                       it == results_.end() ? 0 : it->second);
  }
  out += "# HELP bouncer_operator_reconcile_errors_total Reconciles that ended in an error.\n";
  out += "# TYPE bouncer_operator_reconcile_errors_total counter\n";
  out += fmt::format("bouncer_operator_reconcile_errors_total {}\n", errors_);
  out += "# HELP bouncer_operator_reconcile_duration_seconds How long reconciles took.\n";
  out += "# TYPE bouncer_operator_reconcile_duration_seconds histogram\n";
  // The counts were made cumulative in reconciled(), so they are printed as they are and must not
  // be summed again.
  for (std::size_t i = 0; i < kBuckets.size(); ++i)
    out += fmt::format("bouncer_operator_reconcile_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                       kBuckets[i], bucket_counts_[i]);
  // Every reconcile fits under +Inf, so this bucket equals the total count.
  out += fmt::format("bouncer_operator_reconcile_duration_seconds_bucket{{le=\"+Inf\"}} {}\n",
                     duration_count_);
  out += fmt::format("bouncer_operator_reconcile_duration_seconds_sum {}\n", duration_sum_);
  out += fmt::format("bouncer_operator_reconcile_duration_seconds_count {}\n", duration_count_);
  out += "# HELP bouncer_operator_workqueue_depth Bouncers waiting to be reconciled.\n";
  out += "# TYPE bouncer_operator_workqueue_depth gauge\n";
  // Asked at each render, so the gauge shows the depth at that moment; 0 until set_queue_depth has
  // been called.
  out += fmt::format("bouncer_operator_workqueue_depth {}\n", queue_depth_ ? queue_depth_() : 0);
  out += "# HELP bouncer_operator_api_writes_total Writes to the Kubernetes API by verb.\n";
  out += "# TYPE bouncer_operator_api_writes_total counter\n";
  // A new verb passed to wrote() needs an entry here to appear in the output.
  for (const char* verb : {"create", "replace", "patch", "delete"}) {
    auto it = writes_.find(verb);
    out += fmt::format("bouncer_operator_api_writes_total{{verb=\"{}\"}} {}\n", verb,
                       it == writes_.end() ? 0 : it->second);
  }
  out += "# HELP bouncer_operator_bouncers SojuBouncers in the cache.\n";
  out += "# TYPE bouncer_operator_bouncers gauge\n";
  // Read through a callback like the queue depth, and 0 while none is set.
  out += fmt::format("bouncer_operator_bouncers {}\n", bouncers_ ? bouncers_() : 0);
  out += "# HELP bouncer_operator_leader 1 while this instance leads.\n";
  out += "# TYPE bouncer_operator_leader gauge\n";
  out += fmt::format("bouncer_operator_leader {}\n", leader_ ? 1 : 0);
  return out;
}

}  // namespace bouncer
