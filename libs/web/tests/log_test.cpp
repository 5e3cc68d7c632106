#include "web/log.hpp"

#include <gtest/gtest.h>

namespace web::log {
namespace {

using namespace std::chrono_literals;

// Regression: while the database was down every request wrote its error event (19,394 lines
// in 10 s); repeats are now written once a period with the count of those left out.
TEST(LogThrottle, RepeatedErrorEventIsRateLimited) {
  Throttle throttle(1s);
  const Throttle::Clock::time_point t0{};
  EXPECT_EQ(throttle.admit("db_failed", t0), 0u);
  for (int i = 1; i <= 500; ++i)
    EXPECT_EQ(throttle.admit("db_failed", t0 + i * 1ms), std::nullopt) << i;
  EXPECT_EQ(throttle.admit("other_event", t0 + 2ms), 0u);  // each event on its own
  EXPECT_EQ(throttle.admit("db_failed", t0 + 1s), 500u);
  EXPECT_EQ(throttle.admit("db_failed", t0 + 1500ms), std::nullopt);
  EXPECT_EQ(throttle.admit("db_failed", t0 + 5s), 1u);
  EXPECT_EQ(throttle.admit("db_failed", t0 + 10s), 0u);
}

}  // namespace
}  // namespace web::log
