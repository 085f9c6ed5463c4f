#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "service/context.hpp"

namespace tvx::service {

struct PipeServerOptions {
  std::string path;
  std::chrono::steady_clock::duration read_deadline = std::chrono::seconds(10);
  std::size_t read_limit = 262144;  // bytes of one connection, the line feed included
  std::size_t read_buffer = 8192;
};

// Accepts clients until the stop signal is set or the pipe fails (logged as
// "pipe server stopped: {}"), then tears the tunnel down. Client tasks are not awaited.
async::Task<void> run_pipe_server(std::shared_ptr<async::Event> stop_signal, std::shared_ptr<ServiceContext> ctx,
                                  PipeServerOptions options);

}  // namespace tvx::service
