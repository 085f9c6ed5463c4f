/*
 * Makes the shared poll state; polls join only within one such object.
 */
#include "client/polls.hpp"

#include "client/state.hpp"

namespace tvx::client {

std::shared_ptr<PollFlights> make_poll_flights() { return std::make_shared<PollFlights>(); }

}  // namespace tvx::client
