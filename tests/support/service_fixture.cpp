// The GoogleTest side of service_process: a failed connect is a failed test.
#include <gtest/gtest.h>

#include "support/service_process.hpp"

namespace tvx::testing {

std::string exchange(const std::string& socket_path, const std::string& request, std::chrono::milliseconds read_limit,
                     bool end_data) {
  auto reply = try_exchange(socket_path, request, read_limit, end_data);
  if (!reply) {
    ADD_FAILURE() << reply.error();
    return {};
  }
  return *reply;
}

}  // namespace tvx::testing
