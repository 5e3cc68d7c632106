// The upload budgets: bodies reserved from their heads and claimed by their handlers, and
// decodes by count and estimated memory.
#include "admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pics {
namespace {

using namespace std::chrono_literals;
using Clock = UploadBodies::Clock;

const Clock::time_point t0{};

TEST(UploadBodies, ReservesWithinTheTotalAndEachUsersShare) {
  UploadBodies bodies(100, 60, 45s);
  EXPECT_TRUE(bodies.reserve("ann", 40, t0));
  EXPECT_TRUE(bodies.reserve("ann", 20, t0));
  EXPECT_FALSE(bodies.reserve("ann", 1, t0));  // her share is full
  EXPECT_TRUE(bodies.reserve("bob", 40, t0));
  EXPECT_FALSE(bodies.reserve("cat", 1, t0));  // the total is full
  EXPECT_EQ(bodies.counted(t0), 100u);
  // Reservations whose bodies never arrived lapse; then there is room again.
  EXPECT_EQ(bodies.counted(t0 + 45s), 0u);
  EXPECT_TRUE(bodies.reserve("cat", 100 - 40, t0 + 45s));
}

TEST(UploadBodies, ABodyStaysCountedFromItsHeadToTheEndOfItsHandler) {
  UploadBodies bodies(100, 100, 45s);
  ASSERT_TRUE(bodies.reserve("ann", 30, t0));
  Ticket held = bodies.claim("ann", 30, t0 + 10s);
  ASSERT_TRUE(held);
  // Claimed bodies never lapse: the handler may take longer than the reservation would last.
  EXPECT_EQ(bodies.counted(t0 + 10min), 30u);
  held.reset();
  EXPECT_EQ(bodies.counted(t0 + 10min), 0u);
  // Nothing to claim: another user's, another length, or one that lapsed.
  ASSERT_TRUE(bodies.reserve("ann", 30, t0));
  EXPECT_FALSE(bodies.claim("bob", 30, t0));
  EXPECT_FALSE(bodies.claim("ann", 31, t0));
  EXPECT_FALSE(bodies.claim("ann", 30, t0 + 45s));
}

// A user holds one body back (it never completes) and sends another of the same length that
// completes: the claim takes the older reservation, so the held body is still counted until
// its own time could have run out, never less.
TEST(UploadBodies, AClaimNeverUncountsABodyStillArriving) {
  UploadBodies bodies(100, 100, 45s);
  ASSERT_TRUE(bodies.reserve("ann", 50, t0));        // held back
  ASSERT_TRUE(bodies.reserve("ann", 50, t0 + 20s));  // completes at once
  { Ticket done = bodies.claim("ann", 50, t0 + 20s); }
  EXPECT_EQ(bodies.counted(t0 + 44s), 50u);
  EXPECT_FALSE(bodies.reserve("ann", 51, t0 + 44s));
  EXPECT_EQ(bodies.counted(t0 + 65s), 0u);
}

TEST(Decodes, AdmitsByCountAndEstimatedMemory) {
  Decodes decodes(2, 100);
  EXPECT_EQ(decodes.try_start(101).error(), Decodes::Refusal::too_large);
  auto a = decodes.try_start(70);
  ASSERT_TRUE(a);
  EXPECT_EQ(decodes.try_start(31).error(), Decodes::Refusal::busy);  // memory
  auto b = decodes.try_start(30);
  ASSERT_TRUE(b);
  EXPECT_EQ(decodes.try_start(0).error(), Decodes::Refusal::busy);  // count
  a->reset();
  EXPECT_TRUE(decodes.try_start(70));
  std::vector<Ticket> moved;
  moved.push_back(std::move(*b));  // a moved ticket is given back once, by its new owner
  b->reset();
  EXPECT_EQ(decodes.try_start(71).error(), Decodes::Refusal::busy);
  moved.clear();
  EXPECT_TRUE(decodes.try_start(100));
}

}  // namespace
}  // namespace pics
