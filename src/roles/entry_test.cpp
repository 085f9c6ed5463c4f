/*
 * Runs is_service_role over a table of argument lists and prints the list whose answer differs
 * from the expected one.
 */
#include "roles/entry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tvx::roles {
namespace {

TEST(RoleChoice, OnlyTheExactWordAnywhereSelectsTheService) {
  struct Case {
    std::vector<const char*> args;
    bool service;
  };
  // The refused words differ in case, dashes, a trailing space, an added value or a missing
  // letter, so a looser comparison fails here.
  const Case cases[] = {
      {{"/opt/tunvexor"}, false},
      {{"/opt/tunvexor", "--service"}, true},
      {{"--service"}, true},  // as the program path
      {{"/opt/tunvexor", "--lang=ru", "x", "--service"}, true},
      {{"/opt/tunvexor", "--Service"}, false},
      {{"/opt/tunvexor", "-service"}, false},
      {{"/opt/tunvexor", "--service "}, false},
      {{"/opt/tunvexor", "--service=1"}, false},
      {{"/opt/tunvexor", "--servic"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_service_role(c.args), c.service) << testing::PrintToString(c.args);
}

}  // namespace
}  // namespace tvx::roles
