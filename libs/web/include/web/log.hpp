// Structured log events: one JSON object per line on standard error, with the time, the
// level, the event name and its fields. Callers never pass secrets (passwords, client
// secret, session identifiers, tokens) as fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::log {

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Sets up the logger named after the service; call once before the first event (events
// before it still print).
void init(std::string_view service);

void info(std::string_view event, Fields fields = {});
void error(std::string_view event, Fields fields = {});
// Fields put together at run time.
using FieldList = std::vector<std::pair<std::string, std::string>>;
void info(std::string_view event, const FieldList& fields);

// Decides which repeats of an event are written: the first, then at most one per `period`
// for each event name. Thread-safe.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration period) : period_(period) {}

  // When the event should be written now, the number of its repeats left out since the
  // last one written; otherwise nothing (and the repeat is counted).
  std::optional<std::uint64_t> admit(std::string_view event, Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point written;
    std::uint64_t left_out = 0;
  };
  Clock::duration period_;
  std::mutex lock_;
  std::map<std::string, Seen, std::less<>> seen_;  // guarded by lock_
};

// An error event that may repeat at a high rate (every request while the database is down):
// written at most once a second per event name, with a field "repeats_left_out" counting the
// ones left out in between.
void repeated_error(std::string_view event, Fields fields = {});

}  // namespace web::log
