#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "service/client_slots.hpp"
#include "service/context.hpp"

namespace tvx::service {

struct PipeServerOptions {
  std::string path;
  std::chrono::steady_clock::duration read_deadline = std::chrono::seconds(10);
  std::size_t read_limit = 262144;  // bytes of one connection, the line feed included
  std::size_t read_buffer = 8192;
  // Bounds that keep local clients from exhausting the service: connections served at once, in
  // all and per uid, and the bytes of request lines held at once, in all and per uid. A
  // connection beyond them is closed unanswered; one whose line would pass its account's share
  // of the bytes is closed as it grows.
  PipeBounds bounds;
  // Threads that accept and answer what needs no wait (a status) themselves; requests that wait
  // go on to the runtime.
  std::size_t accept_threads = 4;
};

// Accepts clients until the stop signal is set or the pipe fails (logged as
// "pipe server stopped: {}"), then tears the tunnel down. The accepting threads are joined
// before; client tasks on the runtime are not awaited.
async::Task<void> run_pipe_server(std::shared_ptr<async::Event> stop_signal, std::shared_ptr<ServiceContext> ctx,
                                  PipeServerOptions options);

}  // namespace tvx::service
