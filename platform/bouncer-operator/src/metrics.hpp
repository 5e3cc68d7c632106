// The operator's counters, rendered as Prometheus text for /metrics. Used on the controller's
// executor only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace bouncer {

class Metrics {
 public:
  enum class Result { success, requeue, error };

  void reconciled(Result result, std::chrono::steady_clock::duration took);
  // One write to the API server, by verb ("create", "replace", "patch", "delete").
  void wrote(const std::string& verb) { ++writes_[verb]; }
  void set_leader(bool leader) { leader_ = leader; }
  void set_queue_depth(std::function<std::size_t()> depth) { queue_depth_ = std::move(depth); }
  void set_bouncers(std::function<std::size_t()> count) { bouncers_ = std::move(count); }

  std::uint64_t writes() const;
  std::string render() const;

 private:
  static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10};
  std::map<std::string, std::uint64_t> results_;
  std::uint64_t errors_ = 0;
  std::map<std::string, std::uint64_t> writes_;
  std::array<std::uint64_t, kBuckets.size()> bucket_counts_{};
  std::uint64_t duration_count_ = 0;
  double duration_sum_ = 0;
  bool leader_ = false;
  std::function<std::size_t()> queue_depth_;
  std::function<std::size_t()> bouncers_;
};

}  // namespace bouncer
