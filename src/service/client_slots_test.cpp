/*
 * Checks the client and byte limits with bounds small enough to add up by hand. The first test
 * fills the byte pool to its last byte and then frees part of it; the second lets slots go out of
 * scope and takes their places and bytes again.
 */
#include "service/client_slots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tvx::service {
namespace {

constexpr std::uint32_t kRoot = 0, kAlice = 1000, kBob = 1001, kCarol = 1002;

// Bytes of 10 in all, 4 for each account but root, 2 of them kept for root.
const PipeBounds kBounds{.max_clients = 8, .max_clients_per_uid = 3, .max_buffered = 10, .max_buffered_per_uid = 4,
                         .root_reserve = 2};

TEST(ClientSlots, EachAccountHasItsShareAndRootItsReserve) {
  ClientSlots slots(kBounds);
  auto alice = slots.take(kAlice);
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice.hold(3));
  EXPECT_FALSE(alice.hold(2)) << "past Alice's share";
  EXPECT_TRUE(alice.hold(1));

  auto alice2 = slots.take(kAlice);
  ASSERT_TRUE(alice2);
  EXPECT_FALSE(alice2.hold(1)) << "her share counts all her connections";

  auto bob = slots.take(kBob);
  EXPECT_TRUE(bob.hold(4)) << "Alice's bytes leave Bob his share";
  auto carol = slots.take(kCarol);
  // Alice and Bob hold 8, so one more byte gives 8 + 1 + 2 reserved = 11, past the 10.
  EXPECT_FALSE(carol.hold(1)) << "the others have what root does not keep";

  auto root = slots.take(kRoot);
  EXPECT_TRUE(root.hold(2)) << "root's reserve";
  EXPECT_FALSE(root.hold(1)) << "nothing passes the whole";

  alice.drop_bytes();  // a parsed line holds nothing more
  EXPECT_TRUE(carol.hold(2));
  // After the drop Bob holds 4 and Carol 2; these 2 bring the others to exactly 8.
  EXPECT_TRUE(alice2.hold(2));
}

TEST(ClientSlots, BytesAndPlacesComeBackWithTheSlot) {
  ClientSlots slots(kBounds);
  {
    std::vector<ClientSlots::Slot> held;
    for (int i = 0; i < 3; ++i) held.push_back(slots.take(kAlice));
    EXPECT_TRUE(held[0].hold(4));
    EXPECT_FALSE(slots.take(kAlice)) << "connections per account";
    // The bytes move with the slot and the source forgets its owner, so both are given back just
    // once.
    auto moved = std::move(held[0]);
    EXPECT_FALSE(held[1].hold(1));
  }
  auto again = slots.take(kAlice);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.hold(4));

  std::vector<ClientSlots::Slot> many;
  for (std::uint32_t uid = 1; uid <= 7; ++uid) many.push_back(slots.take(uid));
  // The slot above and these seven fill all 8 places; root's reserve covers bytes, not places.
  EXPECT_FALSE(slots.take(kRoot)) << "connections in all";
}

}  // namespace
}  // namespace tvx::service
